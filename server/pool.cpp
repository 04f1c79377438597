/*
 * Server side of the engine pool: forks the helper over a SOCK_SEQPACKET socket pair, keeps spare
 * workers requested, and orders jobs through turns and leases. A reader thread receives the
 * helper's kSpawned and kExited messages, updates spares_ and tracked_ under mu_, and notifies cv_
 * for take() and exit_reason(). Turns wait in waiting_ in increasing id order. wake_next signals
 * the front turn's descriptor while running_ is below workers_, and the woken turn claims its slot
 * in try_run. start comes before run, and stop joins the reader before it reaps the helper.
 */
#include "pool.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "helper.h"

namespace ttsd {

namespace {

// The spare-worker policy: this many pristine workers forked ahead of need.
// A spare is asked for as soon as one is taken or ends unused, so a job
// normally finds one at once.
constexpr std::size_t kSpares = 2;
// The helper's time to end its workers and itself once the server goes.
constexpr int kHelperExitMs = 1000;

// The name comes from sigdescr_np, with "unknown" when it has none: a SIGKILL status gives "worker
// killed by signal 9 (Killed)".
std::string describe_exit(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char *name = ::sigdescr_np(sig);
        return "worker killed by signal " + std::to_string(sig) + " (" +
               (name != nullptr ? name : "unknown") + ")";
    }
    if (WIFEXITED(status))
        return "worker exited with status " + std::to_string(WEXITSTATUS(status));
    return "worker ended (status " + std::to_string(status) + ")";
}

}  // namespace

void Worker::kill() {
    // Both descriptors are reset, so a later call (the destructor after an explicit kill) sends
    // nothing.
    if (pidfd) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    pidfd.reset();
    channel.reset();
}

bool Pool::start(int workers, std::string &error) {
    // Values below 1 become 1.
    workers_ = std::max(workers, 1);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    const pid_t server = ::getpid();
    helper_ = ::fork();
    // In the child, the server's end is closed and helper_main gets the other end and the server's
    // pid.
    if (helper_ == 0) {
        ::close(pair[0]);
        helper_main(pair[1], server);
    }
    ::close(pair[1]);
    control_.reset(pair[0]);
    if (helper_ < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    Message m{};
    std::vector<Fd> none;
    // The first message must be kReady with a positive value. Anything else counts as an engine
    // that did not start, and stop() closes the control socket and reaps the helper.
    if (!receive_message(control_.get(), m, none) || m.type != kReady || m.value <= 0) {
        error = "the speech engine did not start (is espeak-ng-data installed?)";
        stop();
        return false;
    }
    return true;
}

void Pool::run() {
    {
        std::lock_guard lock(mu_);
        request_spares();
    }
    reader_ = std::thread([this] { read_messages(); });
}

void Pool::request_spares() {
    // spawning_ counts requests still in flight, so repeated calls do not over-ask: with 1 spare
    // and 1 spawning, nothing is sent. A failed send marks the helper as gone.
    while (!helper_gone_ && spares_.size() + spawning_ < kSpares) {
        if (!send_message(control_.get(), {kSpawn, 0, 0})) {
            helper_gone_ = true;
            break;
        }
        ++spawning_;
    }
}

void Pool::read_messages() {
    for (;;) {
        Message m{};
        std::vector<Fd> fds;
        // Received outside the lock, so a blocked receive never holds mu_.
        const bool got = receive_message(control_.get(), m, fds);
        std::lock_guard lock(mu_);
        if (!got) {
            // Printed only for an unexpected end, not during stop. Clearing spares_ kills the
            // spare workers through ~Worker.
            if (!helper_gone_ && !stopping_)
                std::fprintf(stderr, "ttsd: the engine helper ended; no synthesis from now on\n");
            helper_gone_ = true;
            spares_.clear();
            cv_.notify_all();
            return;
        }
        if (m.type == kSpawned)
            on_spawned(m, fds);
        else if (m.type == kExited)
            on_exited(m.pid, m.value);
        cv_.notify_all();
    }
}

void Pool::on_spawned(const Message &m, std::vector<Fd> &fds) {
    // A failed fork still ends one request; the count is not asked again here, but take() calls
    // request_spares anew. m.value carries the errno.
    if (spawning_ > 0) --spawning_;
    if (m.pid <= 0 || fds.size() != 2) {
        std::fprintf(stderr, "ttsd: cannot start a worker: %s\n", std::strerror(m.value));
        return;
    }
    Worker w;
    w.pid = m.pid;
    w.channel = std::move(fds[0]);
    w.pidfd = std::move(fds[1]);
    spares_.push_back(std::move(w));
}

void Pool::on_exited(pid_t pid, int status) {
    auto it = tracked_.find(pid);
    if (it == tracked_.end()) {
        // A spare that ended before it had a job.
        std::erase_if(spares_, [pid](const Worker &w) { return w.pid == pid; });
        request_spares();
    } else if (it->second.wanted) {
        it->second.status = status;
    } else {
        // Nobody wants the reason any more, so the entry goes.
        tracked_.erase(it);
    }
}

bool Pool::alive() const {
    std::lock_guard lock(mu_);
    return !helper_gone_;
}

void Pool::stop() {
    // Nothing was started, or stop already ran.
    if (helper_ <= 0) return;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    if (control_) ::shutdown(control_.get(), SHUT_RDWR);  // the helper ends its workers and itself
    // After the shutdown the reader's receive fails, and with stopping_ set it ends without a
    // message.
    if (reader_.joinable()) reader_.join();
    {
        std::lock_guard lock(mu_);
        spares_.clear();
    }
    // The helper's pidfd turns readable when it ends (it is not reaped yet,
    // so its pid is still its own); without one it is killed at once (its
    // workers die with it).
    if (const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, helper_, 0))); pidfd) {
        pollfd p{pidfd.get(), POLLIN, 0};
        // Waits up to kHelperExitMs for the helper to end; an interrupted poll starts the full
        // wait again.
        while (::poll(&p, 1, kHelperExitMs) < 0 && errno == EINTR) {
        }
    }
    int status = 0;
    // A helper still running after the wait is killed and then reaped with a blocking wait.
    if (::waitpid(helper_, &status, WNOHANG) == 0) {
        ::kill(helper_, SIGKILL);
        ::waitpid(helper_, &status, 0);
    }
    helper_ = -1;
    control_.reset();
}

Pool::Turn Pool::enter() {
    std::lock_guard lock(mu_);
    // Ids grow with each call, so appending keeps waiting_ in arrival order. wake_next signals the
    // newcomer at once when a slot is free and it is first.
    Turn t(*this, next_id_++);
    waiting_.push_back({t.id_, t.wake_fd()});
    wake_next();
    return t;
}

bool Pool::Turn::wait(std::chrono::milliseconds bound) {
    if (pool_ == nullptr) return false;
    // A Paused or Left turn gets false without waiting; a paused one must resume() first.
    if (state_ == State::Running) return true;
    if (state_ != State::Waiting) return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        {
            std::lock_guard lock(pool_->mu_);
            if (try_run()) return true;
        }
        // Rounded up, so 0.3 ms left still polls for 1 ms instead of ending early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{wake_fd(), POLLIN, 0};
        // Without an eventfd the descriptor is negative, which poll ignores, so the turn sleeps at
        // most Wake::kWithout and then looks again.
        const auto most = wake_fd() >= 0 ? left : std::min(left, Wake::kWithout);
        ::poll(&p, 1, static_cast<int>(most.count()));
        // The signal is cleared before the next look; try_run under the lock decides whether it
        // was this turn's.
        clear_wake();
    }
}

bool Pool::Turn::try_run() {
    Pool &p = *pool_;
    // Only the front of the line may run, and only while a slot is free.
    if (p.running_ >= static_cast<std::size_t>(p.workers_) || p.waiting_.empty() ||
        p.waiting_.front().id != id_)
        return false;
    p.waiting_.pop_front();
    ++p.running_;
    // A paused turn that runs again stops counting as paused and as resuming.
    if (paused_) {
        paused_ = false;
        --p.paused_;
        --p.resuming_;
    }
    state_ = State::Running;
    // With workers 3 and this now the second running job, the new front is signalled too.
    p.wake_next();  // the next in line may run too
    return true;
}

void Pool::Turn::pause() {
    if (pool_ == nullptr || state_ != State::Running) return;
    Pool &p = *pool_;
    std::lock_guard lock(p.mu_);
    // The slot is freed while the turn stays counted as paused; it is not in waiting_ until
    // resume().
    --p.running_;
    ++p.paused_;
    paused_ = true;
    state_ = State::Paused;
    p.wake_next();
}

void Pool::Turn::resume() {
    if (pool_ == nullptr || state_ != State::Paused) return;
    Pool &p = *pool_;
    std::lock_guard lock(p.mu_);
    // Turn ids grow with arrival: the first waiting job that came later.
    const auto later = std::find_if(p.waiting_.begin(), p.waiting_.end(),
                                    [this](const Waiting &w) { return w.id > id_; });
    // With ids 7 and 9 waiting, a resuming 8 goes before 9. resuming_ keeps it out of queued().
    p.waiting_.insert(later, {id_, wake_fd()});
    ++p.resuming_;
    state_ = State::Waiting;
    p.wake_next();
}

void Pool::Turn::leave() {
    if (pool_ == nullptr || state_ == State::Left) return;
    Pool &p = *pool_;
    std::lock_guard lock(p.mu_);
    // A running turn frees its slot and a waiting one leaves the line; a paused one holds neither.
    if (state_ == State::Running)
        --p.running_;
    else if (state_ == State::Waiting)
        p.waiting_.remove_if([this](const Waiting &w) { return w.id == id_; });
    if (paused_) {
        --p.paused_;
        if (state_ == State::Waiting) --p.resuming_;
        paused_ = false;
    }
    state_ = State::Left;
    p.wake_next();
}

void Pool::wake_next() {
    // Only the front is signalled; each turn that starts running signals the next in turn.
    if (running_ < static_cast<std::size_t>(workers_) && !waiting_.empty())
        Wake::signal(waiting_.front().wake);
}

std::optional<Pool::Lease> Pool::take(Turn turn, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    request_spares();  // again, in case the last forks failed
    // Waits up to `bound` for a spare or for the helper's end.
    cv_.wait_for(lock, bound, [&] { return helper_gone_ || !spares_.empty(); });
    // On failure the moved-in turn is destroyed here, which gives its place up.
    if (spares_.empty()) return std::nullopt;
    Worker w = std::move(spares_.front());
    spares_.pop_front();
    // From now on the worker's end is kept for exit_reason until forget.
    tracked_[w.pid] = Track{};
    request_spares();
    return Lease(*this, std::move(turn), std::move(w));
}

std::string Pool::exit_reason(pid_t pid, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    // Stops waiting once the status is known, the entry is gone, or the helper has gone.
    cv_.wait_for(lock, bound, [&] {
        auto it = tracked_.find(pid);
        return helper_gone_ || it == tracked_.end() || it->second.status.has_value();
    });
    auto it = tracked_.find(pid);
    std::string reason = "worker ended (no status)";
    if (it != tracked_.end() && it->second.status) reason = describe_exit(*it->second.status);
    // The entry goes now if the status is known; otherwise it is marked unwanted, and on_exited
    // erases it when the end comes.
    forget(pid);
    return reason;
}

// A worker's entry goes once both its end is known and nobody wants it.
void Pool::forget(pid_t pid) {
    auto it = tracked_.find(pid);
    if (it == tracked_.end()) return;
    if (it->second.status)
        tracked_.erase(it);
    else
        it->second.wanted = false;
}

Pool::Lease::~Lease() {
    if (pool_ == nullptr) return;
    const pid_t pid = worker_.pid;
    worker_.kill();  // no CPU for audio nobody reads
    if (pid > 0) {
        std::lock_guard lock(pool_->mu_);
        // forget needs mu_; the pid is read before kill(), which leaves it in worker_.
        pool_->forget(pid);
    }
    // Last, so the slot is freed only after the worker is killed.
    turn_.leave();
}

std::string Pool::Lease::exit_reason(std::chrono::milliseconds bound) {
    if (pool_ == nullptr || worker_.pid <= 0) return "worker ended (no status)";
    std::string reason = pool_->exit_reason(worker_.pid, bound);
    // Killed only after the reason is read, so a worker still running does not delay the wait
    // beyond `bound`.
    worker_.kill();
    worker_.pid = -1;  // forgotten
    return reason;
}

std::size_t Pool::running() const {
    std::lock_guard lock(mu_);
    return running_;
}

std::size_t Pool::queued() const {
    std::lock_guard lock(mu_);
    // Paused turns waiting to go on are left out here; paused() counts them.
    return waiting_.size() - resuming_;
}

std::size_t Pool::paused() const {
    std::lock_guard lock(mu_);
    return paused_;
}

}  // namespace ttsd
