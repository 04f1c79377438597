// The synthesis exchange: the handshake (encrypted mode), the header and the
// text, the checks, then the job: a place in the queue, a worker from the
// engine pool, and the voice delivered as the worker makes it (into a file,
// as records, or as one record).
//
// While the job runs, one loop watches the worker's channel and the client:
// the voice is framed into records as it arrives and sent as the client takes
// it. Flow control, not cut-offs: once the voice held for the client fills
// --job-buffer (or the server's --buffer-total), the worker is no longer read,
// so it blocks on its channel, and the job gives its turn up; once the client
// has taken half of it, the job waits for a turn again and goes on. A client
// that goes away ends the job at once, one that reads nothing for --timeout is
// dropped, and a job whose synthesis runs past --job-timeout ends with -12.
// The records depend only on the worker's output, never on timing, so the
// same request gives the same bytes, however fast the client reads.
//
// Nothing is looked at on a tick: a job that waits (for its turn, for room in
// the server's total) sleeps in one poll() on its client, its worker and its
// wake descriptor, which the pool signals when its turn comes and the server
// when room frees; the server shuts every connection down when it stops. The
// poll's timeout is the nearest deadline (--timeout, --job-timeout).
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "audio.h"
#include "files.h"
#include "marks.h"
#include "metrics.h"
#include "outbox.h"
#include "records.h"
#include "result.h"
#include "rules.h"
#include "session.h"
#include "session_cipher.h"
#include "wire.h"

namespace ttsd {

namespace wire = tts::wire;
namespace records = tts::records;

namespace {

using namespace std::chrono_literals;

constexpr auto kTakeBound = 10s;                       // for a spare worker, when none is there yet
constexpr std::size_t kMaxHeldContainer = 256u << 20;  // a container voice a worker builds whole
constexpr std::size_t kFrameSlack =
    std::size_t{128} * 1024;  // one read from a worker, and then some

// A session key and the envelope under it.
class Cipher {
  public:
    bool derive(const wire::Challenge &challenge) {
        on_ = tts::session::derive_key(challenge.data(), key_) == tts::session::kKeyBytes;
        return on_;
    }
    bool on() const { return on_; }
    std::optional<Bytes> decrypt(Bytes in) const {
        if (!tts::session::decipher(in, key_)) return std::nullopt;
        return in;
    }
    std::optional<Bytes> encrypt(std::span<const unsigned char> in) const {
        Bytes out = tts::session::encipher(in, key_);
        if (out.empty()) return std::nullopt;
        return out;
    }

  private:
    unsigned char key_[tts::session::kKeySlotBytes] = {};
    bool on_ = false;
};

// A fresh challenge: 8 to 15 printable characters, zero-padded.
bool make_challenge(wire::Challenge &c) {
    unsigned char rnd[16];
    if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) return false;
    c.fill(0);
    const std::size_t len = 8 + rnd[0] % 8;
    for (std::size_t i = 0; i < len; ++i)
        c[i] = static_cast<unsigned char>('!' + rnd[i + 1] % 94);
    return true;
}

// The legacy requests leave the prosody bytes at zero, which the current ones
// never send (a given speed or pitch travels as 25 or more, a missing one as
// 255). Such a request gets the voice's defaults, the legacy format rule
// (0 to 20), and its records pushed without continuation bytes, whatever its
// delivery mode says: the legacy client never asks for the next record.
bool legacy_request(const wire::RequestHeader &h) {
    return h.speed == 0 && h.pitch == 0;
}

// The request's checks; on success `format` is the voice format it asks for.
int check(const wire::RequestHeader &h, const Format *&format) {
    namespace rules = tts::rules;
    const auto vf = static_cast<int>(h.voice_format);
    if (h.kind > wire::kKindSsml) return kBadKind;
    // A legacy buffer request follows the legacy stream request's rule.
    const auto kind = h.kind == wire::kKindBuffer && legacy_request(h)
                          ? wire::kKindStream
                          : static_cast<wire::RequestKind>(h.kind);
    const int format_ok = rules::voice_format_for(kind, vf, static_cast<int>(h.b_all));
    if (rules::speaker(h.spk_id) != 0) return kBadSpeaker;
    format = find_format(vf);
    if (format_ok != 0 || format == nullptr) return kBadFormat;
    return 0;
}

// The voice one job holds for its client, counted in the server's total.
class AudioHold {
  public:
    explicit AudioHold(Server &server) : server_(server) {}
    ~AudioHold() { set(0); }
    AudioHold(const AudioHold &) = delete;
    AudioHold &operator=(const AudioHold &) = delete;

    std::size_t bytes() const { return bytes_; }
    // Room for `n` in all, if the server's total allows it.
    bool grow_to(std::size_t n) {
        if (n <= bytes_) return true;
        if (!server_.hold_audio(n - bytes_, bytes_)) return false;
        note(n);
        return true;
    }
    bool could_grow_by(std::size_t n) const { return server_.audio_room(n, bytes_); }
    // Exactly `n`, whatever the total (what is held already is held).
    void set(std::size_t n) {
        const bool less = n < bytes_;
        if (less)
            server_.release_audio(bytes_ - n);
        else
            server_.add_audio(n - bytes_);
        note(n);
        if (less) server_.room_waiters().wake_all();  // room for a job that waits for it
    }

  private:
    void note(std::size_t n) {
        if ((bytes_ == 0) != (n == 0)) server_.count_holder(n == 0 ? -1 : 1);
        bytes_ = n;
    }
    Server &server_;
    std::size_t bytes_ = 0;
};

class Synthesis {
  public:
    Synthesis(Server &server, int fd, Peer &peer, RequestLog &log, bool encrypted)
        : server_(server),
          pool_(server.pool()),
          cfg_(server.config()),
          fd_(fd),
          peer_(peer),
          log_(log),
          encrypted_(encrypted),
          outbox_(voice_),
          held_(server) {}
    ~Synthesis() { release(); }
    Synthesis(const Synthesis &) = delete;
    Synthesis &operator=(const Synthesis &) = delete;

    void run();

  private:
    enum class Mode { File, Records, Stream };

    bool handshake();
    void fail(int code) {
        log_.result = code;
        peer_.write(response(code, 0, true));
    }

    // The job.
    void run_job(const wire::RequestHeader &h, JobSpec job);  // queues the job, then runs it
    bool await_turn(Pool::Turn &turn);
    bool await_room(std::size_t bytes);
    template <class Ready>
    bool wait_until(int wake, Ready ready);
    bool may_wait();
    void release();
    void stop_clock();
    Clock::duration ran(Clock::time_point now) const;
    bool client_gone();  // a look without consuming anything
    void relay();        // the voice from the worker to the client, until the end
    bool relay_step();   // one poll and what it brings; false once the exchange ended
    int poll_timeout(Clock::time_point now) const;
    bool check_times(Clock::time_point now);
    std::size_t next_read();
    bool room_to_resume();
    void read_client();
    bool read_worker(std::size_t most);
    bool on_frame(Frame &f);
    void worker_finished();
    void form();
    void append_record(std::uint64_t at, std::size_t n, bool last);
    void append_marks(const std::vector<MarkQueue::Entry> &marks);
    bool send_some();
    void flush(Clock::time_point deadline);
    std::size_t unsent() const;
    void account();
    bool finish_file();
    void end(int code, std::string reason, bool reply);

    Server &server_;
    Pool &pool_;
    const Config &cfg_;
    int fd_;
    Peer &peer_;
    RequestLog &log_;
    bool encrypted_;
    Cipher cipher_;

    Mode mode_ = Mode::Records;
    const Format *format_ = nullptr;  // of the voice delivered, once the request is checked
    std::size_t record_ = 4096;
    std::size_t job_cap_ = 0;

    std::optional<Pool::Lease> lease_;                // the turn and the worker, while it runs
    std::optional<Clock::time_point> running_since_;  // the turn came: a worker's time
    Clock::duration ran_{};                           // a worker's time before that
    // Running: the worker is read; Paused: its client has enough, the turn is
    // given up; Resuming: waiting for a turn again.
    enum class Flow { Running, Paused, Resuming };
    Flow flow_ = Flow::Running;
    FrameReader frames_;
    bool worker_done_ = false;
    bool finished_ = false;  // the exchange has ended (logged)
    bool ssml_ = false;
    bool ask_ = false;  // delivery mode 0: a continuation byte before each further record

    VoiceStore voice_;  // the voice from the worker; not yet in a record from ppos_ on
    std::uint64_t ppos_ = 0;
    long long arrived_ = 0;        // voice bytes from the worker so far
    std::size_t header_left_ = 0;  // container header bytes still to come (not audio)
    Outbox outbox_;                // records not yet sent
    Bytes scratch_;                // a record's voice in one piece, to encipher
    // Where each record ends in the bytes queued, with the voice bytes up to
    // its end: what the log counts as sent.
    std::deque<std::pair<std::uint64_t, long long>> record_ends_;
    long long sent_voice_ = 0;
    long long formed_ = 0;  // voice bytes put into records
    bool last_formed_ = false;
    long credits_ = 1;
    MarkQueue marks_;
    AudioHold held_;  // counted in the server's total
    std::optional<Clock::time_point> stalled_since_;
    Waiters::Entry room_wait_;  // a paused job waiting for room in the server's total
    bool client_closed_ = false;

    OutputFile file_;
    long long file_bytes_ = 0;
};

void Synthesis::run() {
    log_.kind = "synthesis";
    if (encrypted_ && !handshake()) {
        log_.result = kConnectionLost;
        return;
    }
    wire::HeaderRecord raw{};
    if (!peer_.read(raw)) {
        log_.result = kConnectionLost;
        return;
    }
    const wire::RequestHeader h = wire::decode_header(raw);
    // (The names are literals: their data ends with a NUL.)
    log_.kind = h.kind < wire::kKindNames.size() ? wire::kKindNames[h.kind].data() : "synthesis";
    log_.speaker = h.spk_id;
    log_.format = static_cast<int>(h.voice_format);

    // The length is checked before a byte of the payload is read.
    const std::size_t limit = cfg_.max_text + (encrypted_ ? tts::session::kMaxPadding : 0);
    if (h.text_len < 0) {
        fail(kBadLength);
        return peer_.drain();
    }
    if (static_cast<std::size_t>(h.text_len) > limit) {
        fail(kTextTooLong);
        return peer_.drain();
    }
    Bytes payload;
    if (!read_payload(peer_, static_cast<std::size_t>(h.text_len), payload)) {
        log_.result = kConnectionLost;
        return;
    }
    if (const int bad = check(h, format_); bad != 0) return fail(bad);
    if (encrypted_) {
        auto plain = cipher_.decrypt(std::move(payload));
        if (!plain) return fail(kBadCiphertext);
        payload = std::move(*plain);
    }
    JobSpec job;
    // The text ends at its first NUL, if any.
    job.text.assign(payload.begin(), std::find(payload.begin(), payload.end(), 0));
    Bytes().swap(payload);
    if (h.kind == wire::kKindSsml || h.text_format == 1) job.kind = TextKind::Ssml;
    if (h.kind != wire::kKindSsml && h.text_format == 2) job.kind = TextKind::Phonemes;
    job.voice = legacy_request(h) ? make_voice(h.spk_id, 255, 255, 255)
                                  : make_voice(h.spk_id, h.volume, h.speed, h.pitch);
    job.format = static_cast<int>(h.voice_format);
    run_job(h, std::move(job));
}

bool Synthesis::handshake() {
    wire::HandshakeRecord hs{};
    wire::encode_handshake(hs, "ttsd");
    wire::Challenge challenge{};
    return make_challenge(challenge) && cipher_.derive(challenge) && peer_.write(hs) &&
           peer_.write(challenge);
}

void Synthesis::run_job(const wire::RequestHeader &h, JobSpec job) {
    mode_ = h.kind == wire::kKindFile     ? Mode::File
            : h.kind == wire::kKindStream ? Mode::Stream
                                          : Mode::Records;
    ssml_ = h.kind == wire::kKindSsml;
    ask_ = h.kind == wire::kKindBuffer && h.b_all == 0 && !legacy_request(h);
    record_ = std::max<std::size_t>(cfg_.record, 1);
    // A record must fit, with what one read from the worker brings.
    job_cap_ = std::max(cfg_.job_buffer, 2 * record_ + kFrameSlack);
    const bool container = format_->container != Container::None;
    job.hold = mode_ == Mode::Stream || (mode_ == Mode::Records && container);
    job.max_hold = mode_ == Mode::Stream ? job_cap_ : kMaxHeldContainer;
    // A held voice comes with its container header in front.
    header_left_ = job.hold ? header_size(format_->container) : 0;

    log_.to_file = mode_ == Mode::File;
    if (mode_ == Mode::File) {
        if (const int opened = file_.open(server_.root(), h.dir_name, h.file_name); opened != 0)
            return fail(opened);
        // The header is written once the sizes are known.
        if (!file_.write(Bytes(header_size(format_->container), 0))) return fail(kWriteFailed);
    }

    log_.job_submitted();
    // The legacy stream request's voice is sent whole: room for all of it
    // first, so that jobs waiting for room never hold each other up.
    if (mode_ == Mode::Stream && !await_room(job_cap_ + header_left_)) return;
    {
        Pool::Turn turn = pool_.enter();
        if (!await_turn(turn)) return;
        running_since_ = Clock::now();
        // A spare is normally there already; the helper forks the next at once.
        if (auto lease = pool_.take(std::move(turn), kTakeBound)) lease_.emplace(std::move(*lease));
    }
    if (!lease_) return end(kJobFailed, "no engine worker could be started", true);
    const Bytes message = encode_job(job);
    const auto deadline = Clock::now() + std::chrono::seconds(cfg_.job_timeout);
    if (!send_until(lease_->channel(), message, deadline))
        return end(kJobFailed, "the job could not be handed to its worker", true);
    relay();
}

// Waits in the queue of jobs; false (logged) when the client or the server
// goes first.
bool Synthesis::await_turn(Pool::Turn &turn) {
    return wait_until(turn.wake_fd(), [&] {
        turn.clear_wake();
        return turn.wait(0ms);
    });
}

// Waits until the server's total has room for `bytes` for this job; false
// (logged) when the client or the server goes first.
bool Synthesis::await_room(std::size_t bytes) {
    if (held_.grow_to(bytes)) return true;
    const Wake wake;
    Waiters::Entry waiting;
    return wait_until(wake.fd(), [&] {
        wake.clear();
        // Added before the look, so that room freed in between still wakes it.
        waiting = server_.room_waiters().add(wake.fd());
        return held_.grow_to(bytes);
    });
}

// Sleeps until `ready()` (which clears `wake` before it looks) holds, waking
// when `wake` is signalled or the client's connection ends; false (logged)
// when the client or the server goes first. Without a wake descriptor it
// looks every so often.
template <class Ready>
bool Synthesis::wait_until(int wake, Ready ready) {
    pollfd p[2] = {{fd_, POLLRDHUP, 0}, {wake, POLLIN, 0}};
    const int timeout = wake >= 0 ? -1 : static_cast<int>(Wake::kWithout.count());
    while (!ready()) {
        if (!may_wait()) return false;
        if (::poll(p, 2, timeout) <= 0 || p[0].revents == 0 || client_gone()) continue;
        // The client half-closed behind bytes it sent: nothing more to learn
        // from its socket until the job runs (a hang-up still wakes it).
        if ((p[0].revents & (POLLHUP | POLLERR)) != 0)
            p[0].fd = -1;
        else
            p[0].events = 0;
    }
    return true;
}

// False (logged) once the server stops or the client has gone, while the job
// waits before it runs.
bool Synthesis::may_wait() {
    if (server_.stopping()) {
        end(kConnectionLost, "server stopping", false);
        return false;
    }
    if (client_gone()) {
        end(kConnectionLost, "client went away while queued", false);
        return false;
    }
    return true;
}

// Ends the worker (if still running) and gives the job's turn up.
void Synthesis::release() {
    room_wait_.reset();  // it names the turn's wake descriptor, closed with the lease
    lease_.reset();
    stop_clock();
}

// The time the job held its turn counts as synthesis time.
void Synthesis::stop_clock() {
    if (!running_since_) return;
    const auto d = Clock::now() - *running_since_;
    ran_ += d;
    metrics::count_synthesis(std::chrono::duration<double>(d).count());
    running_since_.reset();
}

Clock::duration Synthesis::ran(Clock::time_point now) const {
    return ran_ + (running_since_ ? now - *running_since_ : Clock::duration{});
}

bool Synthesis::client_gone() {
    if (client_closed_) return true;
    // One non-blocking peek: nothing to read is EAGAIN, the end reads 0.
    unsigned char b = 0;
    const ssize_t n = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    client_closed_ = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    return client_closed_;
}

void Synthesis::relay() {
    while (!finished_) {
        form();
        account();
        if (finished_) return;
        if (mode_ == Mode::File && worker_done_) {
            finish_file();
            return;
        }
        if (last_formed_ && outbox_.empty()) return end(kOk, "", false);
        if (server_.stopping()) return end(kConnectionLost, "server stopping", false);
        if (!relay_step()) return;
    }
}

// One wait on the client, the worker and the job's wake descriptor (its turn
// came, or room freed), and what it brought.
bool Synthesis::relay_step() {
    const std::size_t most = next_read();
    pollfd p[3] = {{fd_, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    if (!outbox_.empty()) p[0].events |= POLLOUT;
    if (most > 0) p[1].fd = lease_->channel();
    if (lease_) p[2].fd = lease_->turn().wake_fd();
    ::poll(p, 3, poll_timeout(Clock::now()));
    if ((p[2].revents & POLLIN) != 0) lease_->turn().clear_wake();  // looked at by next_read
    if (server_.stopping()) {  // it shut the client's connection down
        end(kConnectionLost, "server stopping", false);
        return false;
    }
    if (p[0].revents & POLLIN) read_client();
    if (finished_) return false;
    if ((p[0].revents & (POLLERR | POLLHUP)) || client_closed_ ||
        (!outbox_.empty() && !send_some())) {
        end(kConnectionLost, "client went away", false);
        return false;
    }
    if (p[1].revents != 0 && !read_worker(most)) return false;
    return check_times(Clock::now());
}

// The nearest deadline: the job's --job-timeout while it runs, the client's
// --timeout while it is waited on; none, and the poll waits for an event.
int Synthesis::poll_timeout(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    if (lease_ && running_since_)
        next = *running_since_ + (std::chrono::seconds(cfg_.job_timeout) - ran_);
    if (stalled_since_) {
        const auto t = *stalled_since_ + std::chrono::seconds(cfg_.timeout);
        next = next ? std::min(*next, t) : t;
    }
    long long ms = -1;
    if (next)
        ms = std::clamp<long long>(
            std::chrono::ceil<std::chrono::milliseconds>(*next - now).count(), 0, INT_MAX);
    // A job without a wake descriptor looks for its turn or room now and then.
    if (lease_ && lease_->turn().wake_fd() < 0 && flow_ != Flow::Running)
        ms = ms < 0 ? Wake::kWithout.count() : std::min<long long>(ms, Wake::kWithout.count());
    return static_cast<int>(ms);
}

// False (logged) once the job ran past --job-timeout or its client kept it
// waiting for --timeout.
bool Synthesis::check_times(Clock::time_point now) {
    if (lease_ && ran(now) >= std::chrono::seconds(cfg_.job_timeout)) {
        end(kJobFailed, "job ran past --job-timeout", true);
        return false;
    }
    // Waiting on the client: records to send, or (delivery mode 0) a record
    // ready and no continuation byte yet.
    const bool unread = !outbox_.empty();
    const bool unasked =
        ask_ && credits_ <= 0 && !last_formed_ && (voice_.end() - ppos_ > record_ || worker_done_);
    if (!unread && !unasked) {
        stalled_since_.reset();
    } else if (!stalled_since_) {
        stalled_since_ = now;
    } else if (now - *stalled_since_ >= std::chrono::seconds(cfg_.timeout)) {
        const std::string secs = std::to_string(cfg_.timeout);
        end(kConnectionLost,
            unread ? "client read nothing for " + secs + " s"
                   : "client asked for nothing for " + secs + " s",
            false);
        return false;
    }
    return true;
}

// How much to read from the worker now (0: not at all). The voice held for
// the client, with what is read, stays within --job-buffer and the server's
// total: past either, the job pauses and gives its turn up, so its worker
// blocks on its channel; once the client has taken half of the buffer (or
// all that was sent) and the total has room, the job waits for a turn
// again, in its place by arrival. A file request holds nothing, and the
// stream request's room is held whole from the start.
std::size_t Synthesis::next_read() {
    if (!lease_) return 0;
    if (mode_ != Mode::Records) return FrameReader::kRead;
    const std::size_t held = unsent();
    if (flow_ == Flow::Paused) {
        // Half taken, or all that was sent (what is left may be a record not
        // yet full and a frame half read).
        const bool taken = held <= job_cap_ / 2 || outbox_.empty();
        if (!taken || held > job_cap_ - job_cap_ / 4 || !room_to_resume()) return 0;
        lease_->turn().resume();
        flow_ = Flow::Resuming;
    }
    if (flow_ == Flow::Resuming) {
        if (!lease_->turn().wait(0ms)) return 0;
        running_since_ = Clock::now();
        flow_ = Flow::Running;
    }
    // Reads smaller than a quarter of the buffer would pause and resume the
    // job for every few records.
    const std::size_t room = job_cap_ > held ? job_cap_ - held : 0;
    const std::size_t most = std::min(room, FrameReader::kRead);
    if (room >= job_cap_ / 4 && held_.grow_to(held + most)) return most;
    lease_->turn().pause();
    stop_clock();
    flow_ = Flow::Paused;
    return 0;
}

// Room in the server's total to read again. Without it, the job is told
// (its wake descriptor) once a job holds less.
bool Synthesis::room_to_resume() {
    if (!held_.could_grow_by(FrameReader::kRead)) {
        // Waiting first, then a look: room freed in between still wakes it.
        room_wait_ = server_.room_waiters().add(lease_->turn().wake_fd());
        if (!held_.could_grow_by(FrameReader::kRead)) return false;
    }
    room_wait_.reset();
    return true;
}

void Synthesis::read_client() {
    unsigned char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        client_closed_ = true;
        return;
    }
    if (n < 0 || !ask_) return;  // nothing is asked in the pushed modes: ignored
    for (ssize_t i = 0; i < n && !finished_; ++i) {
        if (buf[i] == wire::kContinueNext) {
            ++credits_;
            stalled_since_.reset();
        } else if (buf[i] == wire::kContinueStop) {
            end(kOk, "", false);  // the client has what it wants
        } else {
            end(kConnectionLost, "not a continuation byte", false);
        }
    }
}

bool Synthesis::read_worker(std::size_t most) {
    const FrameReader::Fill got = frames_.fill(lease_->channel(), most);
    while (auto f = frames_.next()) {
        if (!on_frame(*f)) return false;
        if (!lease_) return true;  // the end came
    }
    if (frames_.bad()) {
        end(kJobFailed, "malformed output from the worker", true);
        return false;
    }
    if (got == FrameReader::Fill::End || got == FrameReader::Fill::Error) {
        // The worker ended without its end frame: it crashed or was killed.
        std::string reason = lease_->exit_reason(2s);
        end(kJobFailed, std::move(reason), true);
        return false;
    }
    return true;
}

bool Synthesis::on_frame(Frame &f) {
    switch (f.type) {
        case Frame::Audio: {
            const std::size_t header = std::min(header_left_, f.audio.size());
            header_left_ -= header;
            if (f.audio.size() > header)
                log_.audio(
                    static_cast<double>(f.audio.size() - header) /
                    (static_cast<double>(format_->rate) * bytes_per_sample(format_->encoding)));
            if (mode_ == Mode::File) {
                if (!file_.write(f.audio)) {
                    end(kWriteFailed, "", true);
                    return false;
                }
                file_bytes_ += static_cast<long long>(f.audio.size());
                return true;
            }
            voice_.append(f.audio);  // the one copy of the voice in the server
            arrived_ += static_cast<long long>(f.audio.size());
            marks_.audio(arrived_);
            return true;
        }
        case Frame::Mark: {
            const long long at = static_cast<long long>(f.mark.ms) * format_->rate / 1000 *
                                 bytes_per_sample(format_->encoding);
            marks_.add(std::move(f.mark), at, arrived_);
            return true;
        }
        case Frame::End:
            if (f.code != kOk) {
                end(kJobFailed,
                    f.detail == Frame::kTooLong ? "the voice is too long to hold whole"
                                                : "the engine failed",
                    true);
                return false;
            }
            worker_finished();
            return true;
    }
    return true;
}

// The worker is done: its slot goes to the next job at once, while this
// exchange may still be sending.
void Synthesis::worker_finished() {
    worker_done_ = true;
    release();
}

// Cuts the voice into records. A record goes out once more voice than fits
// it has arrived, or at the end, so the last record carries data when there
// is any.
void Synthesis::form() {
    if (mode_ == Mode::Stream && worker_done_ && !last_formed_) {
        const auto n = static_cast<std::size_t>(voice_.end() - ppos_);
        append_record(ppos_, n, true);
        ppos_ += n;
        last_formed_ = true;
    }
    while (mode_ == Mode::Records && !last_formed_ && (!ask_ || credits_ > 0)) {
        const auto cut =
            next_cut(static_cast<std::size_t>(voice_.end() - ppos_), record_, worker_done_);
        if (!cut) break;
        const std::size_t n = cut->bytes;
        const bool last = cut->last;
        append_record(ppos_, n, last);
        ppos_ += n;
        formed_ += static_cast<long long>(n);
        if (ssml_ && n > 0) append_marks(marks_.take(formed_, last));
        if (ask_) --credits_;
        last_formed_ = last;
    }
    if (cipher_.on()) voice_.drop_to(ppos_);  // the records carry enciphered copies
}

// A record of the `n` voice bytes at `at`: plain, its head and the voice in
// place in the store; enciphered, its head and the envelope.
void Synthesis::append_record(std::uint64_t at, std::size_t n, bool last) {
    if (n == 0) return outbox_.add_record(response_head(kOk, 0, last), {});
    if (!cipher_.on()) {
        outbox_.add_record(response_head(kOk, static_cast<int>(n), last), {}, at, n);
    } else {
        auto enc = cipher_.encrypt(voice_.contiguous(at, n, scratch_));
        if (!enc) return end(kJobFailed, "encryption failed", false);
        // The head first: the envelope is moved into the piece.
        const auto head = response_head(kOk, static_cast<int>(enc->size()), last);
        outbox_.add_record(head, std::move(*enc));
    }
    const long long before = record_ends_.empty() ? sent_voice_ : record_ends_.back().second;
    record_ends_.emplace_back(outbox_.queued(), before + static_cast<long long>(n));
}

// The mark block after a record.
void Synthesis::append_marks(const std::vector<MarkQueue::Entry> &marks) {
    std::vector<records::MarkOut> block;
    block.reserve(marks.size());
    for (const auto &m : marks) {
        block.push_back({m.mark.ms, static_cast<int>(std::min<long long>(m.offset, INT_MAX)),
                         m.mark.position, m.mark.name});
    }
    Bytes out;
    records::append_marks(out, block);
    outbox_.add(std::move(out));
}

// Sends what the client takes now; false when the connection failed.
bool Synthesis::send_some() {
    const std::uint64_t before = outbox_.sent();
    if (!outbox_.send_some(fd_)) return false;
    const std::uint64_t sent = outbox_.sent();
    if (sent != before) stalled_since_.reset();
    while (!record_ends_.empty() && record_ends_.front().first <= sent) {
        sent_voice_ = record_ends_.front().second;
        record_ends_.pop_front();
    }
    return true;
}

// Sends what is queued, as far as the client takes it by `deadline`.
void Synthesis::flush(Clock::time_point deadline) {
    while (!outbox_.empty() && send_some() && !outbox_.empty())
        if (wait_tick(fd_, POLLOUT, deadline) == Wait::Fail) break;
}

// The voice held for the client: not yet in a record, in records not yet
// sent, and read from the worker but not yet taken as frames.
std::size_t Synthesis::unsent() const {
    return static_cast<std::size_t>(voice_.end() - ppos_) + outbox_.unsent() + frames_.buffered();
}

// Counts what a buffer exchange holds for its client now. (A file holds
// nothing; the stream request holds its room from the start to the end.)
void Synthesis::account() {
    if (mode_ == Mode::Records) held_.set(unsent());
}

bool Synthesis::finish_file() {
    const std::size_t head = header_size(format_->container);
    const long long data = file_bytes_;
    log_.bytes = data;
    if (head > 0) {
        const auto hdr =
            make_header(*format_, static_cast<std::uint32_t>(std::min(data, 0xFFFFFFFFLL)));
        if (!file_.write_at(0, hdr)) {
            end(kWriteFailed, "", true);
            return false;
        }
    }
    if (!file_.commit()) {
        end(kWriteFailed, "", true);
        return false;
    }
    end(kOk, "", true);
    return true;
}

// Ends the exchange: logs `code`, stops the worker, and (when `reply`) sends
// the records still queued and a last record with the code, as far as the
// client takes them within a second.
void Synthesis::end(int code, std::string reason, bool reply) {
    if (finished_) return;
    finished_ = true;
    log_.result = code;
    log_.reason = std::move(reason);
    release();  // a worker still running is killed: no CPU for audio nobody reads
    if (reply && !client_closed_) {
        outbox_.add_record(response_head(code, 0, true), {});
        flush(Clock::now() + 1s);
    }
    // The voice that went out, whether the exchange succeeded or not.
    if (mode_ != Mode::File) log_.bytes = sent_voice_;
}

}  // namespace

void run_synthesis(Server &server, int fd, Peer &peer, RequestLog &log, bool encrypted) {
    Synthesis s(server, fd, peer, log, encrypted);
    s.run();
}

}  // namespace ttsd
