#include "pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include "audio.h"
#include "result.h"

namespace ttsd {

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t kSpares = 2;             // workers forked ahead of need
constexpr std::size_t kMaxFrame = 16u << 20;   // a frame longer than this is malformed
constexpr std::size_t kHeldPiece = 64 * 1024;  // held voice goes out in frames of this
constexpr std::size_t kBatch = 4096;  // streamed voice: a record's worth, a few engine calls
constexpr std::size_t kMaxJob = std::size_t{2} << 30;
constexpr auto kLongJob = std::chrono::milliseconds(50);  // a short sentence takes a few ms
constexpr int kLongJobNice = 10;

// Control messages between the server and the helper: three 32-bit fields.
enum Msg : std::int32_t { kSpawn = 1, kReady = 2, kSpawned = 3, kExited = 4 };
using Message = std::array<std::int32_t, 3>;

void put32(Bytes &b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put64(Bytes &b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put_string(Bytes &b, const std::string &s) {
    put32(b, static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

// Reads fields from a byte string; any read past the end sets `bad`.
struct Cursor {
    const Bytes &b;
    std::size_t at = 0;
    bool bad = false;
    std::uint64_t get(int n) {
        if (b.size() - at < static_cast<std::size_t>(n)) {
            bad = true;
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = (v << 8) | b[at + static_cast<std::size_t>(i)];
        at += static_cast<std::size_t>(n);
        return v;
    }
    std::int32_t i32() { return static_cast<std::int32_t>(get(4)); }
    std::string string() {
        const std::size_t n = get(4);
        if (bad || b.size() - at < n) {
            bad = true;
            return {};
        }
        std::string s(b.begin() + static_cast<std::ptrdiff_t>(at),
                      b.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return s;
    }
};

bool write_all(int fd, const unsigned char *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool read_all(int fd, unsigned char *p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool send_message(int fd, const Message &m, const int *fds = nullptr, int nfds = 0) {
    iovec iov{const_cast<std::int32_t *>(m.data()), sizeof m};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    if (nfds > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(static_cast<std::size_t>(nfds) * sizeof(int));
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(static_cast<std::size_t>(nfds) * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds, static_cast<std::size_t>(nfds) * sizeof(int));
    }
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(sizeof m);
    }
}

// One message and the descriptors that came with it (owned); false at the
// end of the socket.
bool receive_message(int fd, Message &m, std::vector<Fd> &fds) {
    iovec iov{m.data(), sizeof m};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = 0;
    do {
        n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int d = -1;
            std::memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof d);
            fds.emplace_back(d);
        }
    }
    return n == static_cast<ssize_t>(sizeof m);
}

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

// ---------------------------------------------------------------------------
// The worker: one job, then _exit (no destructors: the engine's state is the
// helper's, and nothing of it needs releasing).

class WorkerSink : public EngineSink {
  public:
    WorkerSink(int fd, const JobSpec &job, const Format &f, int rate)
        : fd_(fd), job_(job), format_(f), enc_(f, rate) {}

    bool too_long() const { return too_long_; }
    bool audio(std::span<const std::int16_t> samples) override {
        yield_if_long();
        enc_.push(samples, buf_);
        return deliver(false);
    }
    void mark(const MarkEvent &m) override {
        deliver(true);  // the audio before the mark goes first
        Frame f;
        f.type = Frame::Mark;
        f.mark = m;
        send(f);
    }
    bool finish() {
        enc_.flush(buf_);
        if (!deliver(true)) return false;
        if (!job_.hold) return true;
        Bytes all = make_header(format_, enc_.rate(), static_cast<std::uint32_t>(held_.size()));
        all.insert(all.end(), held_.begin(), held_.end());
        Bytes().swap(held_);
        for (std::size_t at = 0; at < all.size(); at += kHeldPiece) {
            Frame f;
            f.audio.assign(
                all.begin() + static_cast<std::ptrdiff_t>(at),
                all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + kHeldPiece)));
            send(f);
        }
        return true;
    }
    void send(const Frame &f) {
        const Bytes b = encode_frame(f);
        if (!write_all(fd_, b.data(), b.size())) ::_exit(3);  // the server is gone
    }

  private:
    // A job that has run for a while gives way: short requests then overtake
    // long ones even when every core is busy. The audio is the same.
    void yield_if_long() {
        if (yielded_ || std::chrono::steady_clock::now() - start_ < kLongJob) return;
        yielded_ = true;
        ::setpriority(PRIO_PROCESS, 0, kLongJobNice);
    }

    // Audio goes out in frames of at least kBatch bytes (fewer wake-ups of
    // the server), unless `now`.
    bool deliver(bool now) {
        if (buf_.empty()) return true;
        if (job_.hold) {
            if (held_.size() + buf_.size() > job_.max_hold) {
                too_long_ = true;
                return false;
            }
            held_.insert(held_.end(), buf_.begin(), buf_.end());
            buf_.clear();
            return true;
        }
        if (!now && buf_.size() < kBatch) return true;
        Frame f;
        f.audio.swap(buf_);
        send(f);
        buf_.swap(f.audio);
        buf_.clear();
        return true;
    }

    int fd_;
    const JobSpec &job_;
    const Format &format_;
    Encoder enc_;
    Bytes buf_;
    Bytes held_;
    bool too_long_ = false;
    bool yielded_ = false;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

[[noreturn]] void worker_main(int fd, int rate) {
    ::prctl(PR_SET_NAME, "ttsd-spare");
    unsigned char len[4];
    if (!read_all(fd, len, sizeof len)) ::_exit(0);  // never used: the server ended
    ::prctl(PR_SET_NAME, "ttsd-job");
    const std::size_t n = static_cast<std::size_t>(len[0]) | (std::size_t{len[1]} << 8) |
                          (std::size_t{len[2]} << 16) | (std::size_t{len[3]} << 24);
    if (n > kMaxJob) ::_exit(4);
    Bytes body(n);
    if (!read_all(fd, body.data(), n)) ::_exit(3);
    const auto job = decode_job(body);
    const Format *format = job ? find_format(job->format) : nullptr;
    if (!job || format == nullptr) ::_exit(4);
    Bytes().swap(body);

    WorkerSink sink(fd, *job, *format, rate);
    const bool ok = engine_synthesise(job->text, job->kind, job->voice, sink) && sink.finish();
    Frame end;
    end.type = Frame::End;
    end.code = ok ? kOk : kJobFailed;
    if (!ok) end.detail = sink.too_long() ? Frame::kTooLong : Frame::kEngine;
    sink.send(end);
    ::_exit(0);
}

// ---------------------------------------------------------------------------
// The helper: the engine initialised once; forks workers, reaps them.

// Dies with the process that forked it.
void die_with_parent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
}

[[noreturn]] void helper_main(int control, pid_t server) {
    die_with_parent(server);
    ::prctl(PR_SET_NAME, "ttsd-engine");
    // The server ends the helper and the workers; a terminal's SIGINT or a
    // SIGTERM to the process group goes to the server, which then does so.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigset_t old;
    sigprocmask(SIG_BLOCK, &chld, &old);
    const int sigfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);

    const int rate = engine_start();
    if (!send_message(control, {kReady, rate, 0}) || rate <= 0 || sigfd < 0) ::_exit(1);

    std::set<pid_t> children;
    const pid_t self = ::getpid();
    for (;;) {
        pollfd p[2] = {{control, POLLIN, 0}, {sigfd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[1].revents & POLLIN) {
            signalfd_siginfo info;
            while (::read(sigfd, &info, sizeof info) > 0) {
            }
            int status = 0;
            pid_t pid = 0;
            while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
                children.erase(pid);
                send_message(control, {kExited, pid, status});
            }
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            Message m{};
            std::vector<Fd> none;
            if (!receive_message(control, m, none)) break;  // the server closed: end
            if (m[0] != kSpawn) continue;
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
                send_message(control, {kSpawned, -1, errno});
                continue;
            }
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(control);
                ::close(sigfd);
                ::close(pair[0]);
                sigprocmask(SIG_SETMASK, &old, nullptr);
                die_with_parent(self);
                worker_main(pair[1], rate);
            }
            ::close(pair[1]);
            const int pidfd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
            if (pid > 0) children.insert(pid);
            const int fds[2] = {pair[0], pidfd};
            if (pid < 0 || pidfd < 0)
                send_message(control, {kSpawned, -1, errno});
            else
                send_message(control, {kSpawned, pid, 0}, fds, 2);
            ::close(pair[0]);
            if (pidfd >= 0) ::close(pidfd);
        }
    }
    for (const pid_t pid : children)
        ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    ::_exit(0);
}

}  // namespace

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Bytes encode_job(const JobSpec &job) {
    Bytes b;
    put32(b, 0);  // length, filled in below
    b.push_back(static_cast<unsigned char>(job.kind));
    b.push_back(job.hold ? 1 : 0);
    put32(b, static_cast<std::uint32_t>(job.format));
    put32(b, static_cast<std::uint32_t>(job.voice.rate));
    put32(b, static_cast<std::uint32_t>(job.voice.volume));
    put32(b, static_cast<std::uint32_t>(job.voice.pitch));
    put64(b, job.max_hold);
    put_string(b, job.voice.name);
    put_string(b, job.text);
    const auto n = static_cast<std::uint32_t>(b.size() - 4);
    for (int i = 0; i < 4; ++i)
        b[static_cast<std::size_t>(i)] = static_cast<unsigned char>(n >> (8 * i));
    return b;
}

std::optional<JobSpec> decode_job(const Bytes &bytes) {
    Cursor c{bytes};
    JobSpec job;
    const auto kind = c.get(1);
    job.hold = c.get(1) != 0;
    job.format = c.i32();
    job.voice.rate = c.i32();
    job.voice.volume = c.i32();
    job.voice.pitch = c.i32();
    job.max_hold = c.get(8);
    job.voice.name = c.string();
    job.text = c.string();
    if (c.bad || kind > static_cast<std::uint64_t>(TextKind::Ssml)) return std::nullopt;
    job.kind = static_cast<TextKind>(kind);
    return job;
}

Bytes encode_frame(const Frame &f) {
    Bytes b;
    b.push_back(f.type);
    put32(b, 0);
    switch (f.type) {
        case Frame::Audio:
            b.insert(b.end(), f.audio.begin(), f.audio.end());
            break;
        case Frame::Mark:
            put32(b, static_cast<std::uint32_t>(f.mark.ms));
            put32(b, static_cast<std::uint32_t>(f.mark.position));
            b.insert(b.end(), f.mark.name.begin(), f.mark.name.end());
            break;
        case Frame::End:
            put32(b, static_cast<std::uint32_t>(f.code));
            put32(b, static_cast<std::uint32_t>(f.detail));
            break;
    }
    const auto n = static_cast<std::uint32_t>(b.size() - 5);
    for (int i = 0; i < 4; ++i)
        b[static_cast<std::size_t>(i) + 1] = static_cast<unsigned char>(n >> (8 * i));
    return b;
}

FrameReader::Fill FrameReader::fill(int fd) {
    if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    if (scratch_.empty()) scratch_.resize(64 * 1024);
    const ssize_t n = ::recv(fd, scratch_.data(), scratch_.size(), MSG_DONTWAIT);
    if (n > 0) {
        buf_.insert(buf_.end(), scratch_.data(), scratch_.data() + n);
        return Fill::Data;
    }
    if (n == 0) return Fill::End;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Fill::Again : Fill::Error;
}

std::optional<Frame> FrameReader::next() {
    const std::size_t avail = buf_.size() - pos_;
    if (bad_ || avail < 5) return std::nullopt;
    const unsigned char *p = buf_.data() + pos_;
    const std::size_t n = static_cast<std::size_t>(p[1]) | (std::size_t{p[2]} << 8) |
                          (std::size_t{p[3]} << 16) | (std::size_t{p[4]} << 24);
    if (n > kMaxFrame) {
        bad_ = true;
        return std::nullopt;
    }
    if (avail - 5 < n) return std::nullopt;
    Frame f;
    // Audio goes straight into its frame; the other frames are parsed.
    const Bytes body = p[0] == Frame::Audio ? Bytes() : Bytes(p + 5, p + 5 + n);
    Cursor c{body};
    switch (p[0]) {
        case Frame::Audio:
            f.type = Frame::Audio;
            f.audio.assign(p + 5, p + 5 + n);
            break;
        case Frame::Mark:
            f.type = Frame::Mark;
            f.mark.ms = c.i32();
            f.mark.position = c.i32();
            f.mark.name.assign(
                body.begin() + std::min<std::ptrdiff_t>(8, static_cast<std::ptrdiff_t>(n)),
                body.end());
            break;
        case Frame::End:
            f.type = Frame::End;
            f.code = c.i32();
            f.detail = c.i32();
            break;
        default:
            c.bad = true;
    }
    if (c.bad) {
        bad_ = true;
        return std::nullopt;
    }
    pos_ += 5 + n;
    return f;
}

void Worker::kill() {
    if (pidfd) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    pidfd.reset();
    channel.reset();
}

bool Pool::start(int workers, std::string &error) {
    workers_ = std::max(workers, 1);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    const pid_t server = ::getpid();
    helper_ = ::fork();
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
    if (!receive_message(control_.get(), m, none) || m[0] != kReady || m[1] <= 0) {
        error = "the speech engine did not start (is espeak-ng-data installed?)";
        stop();
        return false;
    }
    rate_ = m[1];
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
        const bool got = receive_message(control_.get(), m, fds);
        std::lock_guard lock(mu_);
        if (!got) {
            if (!helper_gone_ && !stopping_)
                std::fprintf(stderr, "ttsd: the engine helper ended; no synthesis from now on\n");
            helper_gone_ = true;
            spares_.clear();
            cv_.notify_all();
            return;
        }
        if (m[0] == kSpawned) {
            if (spawning_ > 0) --spawning_;
            if (m[1] > 0 && fds.size() == 2) {
                Worker w;
                w.pid = m[1];
                w.channel = std::move(fds[0]);
                w.pidfd = std::move(fds[1]);
                spares_.push_back(std::move(w));
            } else {
                std::fprintf(stderr, "ttsd: cannot start a worker: %s\n", std::strerror(m[2]));
            }
        } else if (m[0] == kExited) {
            const pid_t pid = m[1];
            auto it = tracked_.find(pid);
            if (it != tracked_.end()) {
                if (it->second.wanted)
                    it->second.status = m[2];
                else
                    tracked_.erase(it);
            } else {
                // A spare that ended before it had a job.
                std::erase_if(spares_, [pid](const Worker &w) { return w.pid == pid; });
                request_spares();
            }
        }
        cv_.notify_all();
    }
}

bool Pool::alive() const {
    std::lock_guard lock(mu_);
    return !helper_gone_;
}

void Pool::stop() {
    if (helper_ <= 0) return;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    if (control_) ::shutdown(control_.get(), SHUT_RDWR);  // the helper ends its workers and itself
    if (reader_.joinable()) reader_.join();
    {
        std::lock_guard lock(mu_);
        spares_.clear();
    }
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(helper_, &status, WNOHANG) == 0; ++i)
        ::usleep(10000);
    if (::waitpid(helper_, &status, WNOHANG) == 0) {
        ::kill(helper_, SIGKILL);
        ::waitpid(helper_, &status, 0);
    }
    helper_ = -1;
    control_.reset();
}

Pool::Turn Pool::enter() {
    std::lock_guard lock(mu_);
    Turn t(*this, next_id_++);
    waiting_.push_back(t.id_);
    return t;
}

bool Pool::Turn::wait(std::chrono::milliseconds bound) {
    if (pool_ == nullptr) return false;
    if (state_ == State::Running) return true;
    if (state_ == State::Left) return false;
    Pool &p = *pool_;
    std::unique_lock lock(p.mu_);
    const bool mine = p.cv_.wait_for(lock, bound, [&] {
        return p.running_ < static_cast<std::size_t>(p.workers_) && !p.waiting_.empty() &&
               p.waiting_.front() == id_;
    });
    if (!mine) return false;
    p.waiting_.pop_front();
    ++p.running_;
    state_ = State::Running;
    p.cv_.notify_all();  // the next in line may run too
    return true;
}

void Pool::Turn::leave() {
    if (pool_ == nullptr || state_ == State::Left) return;
    Pool &p = *pool_;
    std::lock_guard lock(p.mu_);
    if (state_ == State::Running)
        --p.running_;
    else
        p.waiting_.remove(id_);
    state_ = State::Left;
    p.cv_.notify_all();
}

std::optional<Worker> Pool::take(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, bound, [&] { return helper_gone_ || !spares_.empty(); });
    if (spares_.empty()) return std::nullopt;
    Worker w = std::move(spares_.front());
    spares_.pop_front();
    tracked_[w.pid] = Track{};
    request_spares();
    return w;
}

std::string Pool::exit_reason(pid_t pid, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, bound, [&] {
        auto it = tracked_.find(pid);
        return helper_gone_ || it == tracked_.end() || it->second.status.has_value();
    });
    auto it = tracked_.find(pid);
    std::string reason = "worker ended (no status)";
    if (it != tracked_.end() && it->second.status) reason = describe_exit(*it->second.status);
    if (it != tracked_.end()) {
        if (it->second.status)
            tracked_.erase(it);
        else
            it->second.wanted = false;
    }
    return reason;
}

void Pool::forget(pid_t pid) {
    std::lock_guard lock(mu_);
    auto it = tracked_.find(pid);
    if (it == tracked_.end()) return;
    if (it->second.status)
        tracked_.erase(it);
    else
        it->second.wanted = false;
}

std::size_t Pool::running() const {
    std::lock_guard lock(mu_);
    return running_;
}

std::size_t Pool::queued() const {
    std::lock_guard lock(mu_);
    return waiting_.size();
}

}  // namespace ttsd
