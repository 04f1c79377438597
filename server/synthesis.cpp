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
constexpr auto kResumeTick = 5ms;                      // a paused job looks for its turn this often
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

// The older requests leave the prosody bytes at zero, which the current ones
// never send (a given speed or pitch travels as 25 or more, a missing one as
// 255). Such a request gets the voice's defaults, the older format rule
// (0 to 20), and its records pushed without continuation bytes, whatever its
// delivery mode says: the older client never asks for the next record.
bool older_request(const wire::RequestHeader &h) {
    return h.speed == 0 && h.pitch == 0;
}

// The request's checks; on success `format` is the voice format it asks for.
int check(const wire::RequestHeader &h, const Format *&format) {
    namespace rules = tts::rules;
    const auto vf = static_cast<int>(h.voice_format);
    if (h.kind > wire::kKindSsml) return kBadKind;
    // An older buffer request follows the older stream request's rule.
    const auto kind = h.kind == wire::kKindBuffer && older_request(h)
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
        if (n < bytes_)
            server_.release_audio(bytes_ - n);
        else
            server_.add_audio(n - bytes_);
        note(n);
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
    bool may_wait();
    void release();
    void stop_clock();
    Clock::duration ran(Clock::time_point now) const;
    bool client_gone();  // a look without consuming anything
    void relay();        // the voice from the worker to the client, until the end
    std::size_t next_read();
    void read_client();
    bool read_worker(std::size_t most);
    bool on_frame(Frame &f);
    void worker_finished();
    void form();
    void append_record(int code, const unsigned char *data, std::size_t n, bool last);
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

    Bytes pend_;  // voice not yet in a record, from ppos_ on
    std::size_t ppos_ = 0;
    long long arrived_ = 0;        // voice bytes from the worker so far
    std::size_t header_left_ = 0;  // container header bytes still to come (not audio)
    Bytes out_;                    // records not yet sent, from opos_ on
    std::size_t opos_ = 0;
    long long out_base_ = 0;  // bytes of records sent and dropped from out_
    // Where each record ends in the records sent so far, with the voice bytes
    // up to its end: what the log counts as sent.
    std::deque<std::pair<long long, long long>> record_ends_;
    long long sent_voice_ = 0;
    long long formed_ = 0;  // voice bytes put into records
    bool last_formed_ = false;
    long credits_ = 1;
    MarkQueue marks_;
    AudioHold held_;  // counted in the server's total
    std::optional<Clock::time_point> stalled_since_;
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
    job.voice = older_request(h) ? make_voice(h.spk_id, 255, 255, 255)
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
    ask_ = h.kind == wire::kKindBuffer && h.b_all == 0 && !older_request(h);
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
    // The older stream request's voice is sent whole: room for all of it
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
    while (!turn.wait(kTick))
        if (!may_wait()) return false;
    return true;
}

// Waits until the server's total has room for `bytes` for this job; false
// (logged) when the client or the server goes first.
bool Synthesis::await_room(std::size_t bytes) {
    while (!held_.grow_to(bytes)) {
        if (!may_wait()) return false;
        ::poll(nullptr, 0, static_cast<int>(kTick.count()));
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
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    unsigned char b = 0;
    const ssize_t n = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    client_closed_ = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    return client_closed_;
}

void Synthesis::relay() {
    const auto job_timeout = std::chrono::seconds(cfg_.job_timeout);
    const auto client_timeout = std::chrono::seconds(cfg_.timeout);
    while (!finished_) {
        form();
        account();
        if (finished_) return;
        if (mode_ == Mode::File && worker_done_) {
            finish_file();
            return;
        }
        if (last_formed_ && opos_ == out_.size()) return end(kOk, "", false);
        if (server_.stopping()) return end(kConnectionLost, "server stopping", false);
        const std::size_t most = next_read();
        pollfd p[2] = {{fd_, POLLIN, 0}, {-1, POLLIN, 0}};
        if (opos_ < out_.size()) p[0].events |= POLLOUT;
        if (most > 0) p[1].fd = lease_->channel();
        const auto tick = flow_ == Flow::Resuming ? kResumeTick : kTick;
        ::poll(p, 2, static_cast<int>(tick.count()));
        if (p[0].revents & POLLIN) read_client();
        if (finished_) return;
        if ((p[0].revents & (POLLERR | POLLHUP)) || client_closed_)
            return end(kConnectionLost, "client went away", false);
        if (opos_ < out_.size() && !send_some())
            return end(kConnectionLost, "client went away", false);
        if (p[1].revents != 0 && !read_worker(most)) return;

        const auto now = Clock::now();
        if (lease_ && ran(now) >= job_timeout)
            return end(kJobFailed, "job ran past --job-timeout", true);
        // Waiting on the client: records to send, or (delivery mode 0) a
        // record ready and no continuation byte yet.
        const bool unread = opos_ < out_.size();
        const bool unasked = ask_ && credits_ <= 0 && !last_formed_ &&
                             (pend_.size() - ppos_ > record_ || worker_done_);
        if (!unread && !unasked) {
            stalled_since_.reset();
        } else if (!stalled_since_) {
            stalled_since_ = now;
        } else if (now - *stalled_since_ >= client_timeout) {
            const std::string secs = std::to_string(cfg_.timeout);
            return end(kConnectionLost,
                       unread ? "client read nothing for " + secs + " s"
                              : "client asked for nothing for " + secs + " s",
                       false);
        }
    }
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
        const bool taken = held <= job_cap_ / 2 || opos_ == out_.size();
        if (!taken || held > job_cap_ - job_cap_ / 4 || !held_.could_grow_by(FrameReader::kRead))
            return 0;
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
            pend_.insert(pend_.end(), f.audio.begin(), f.audio.end());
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
        append_record(kOk, pend_.data() + ppos_, pend_.size() - ppos_, true);
        ppos_ = pend_.size();
        last_formed_ = true;
    }
    while (mode_ == Mode::Records && !last_formed_ && (!ask_ || credits_ > 0)) {
        const auto cut = next_cut(pend_.size() - ppos_, record_, worker_done_);
        if (!cut) break;
        const std::size_t n = cut->bytes;
        const bool last = cut->last;
        append_record(kOk, pend_.data() + ppos_, n, last);
        ppos_ += n;
        formed_ += static_cast<long long>(n);
        if (ssml_ && n > 0) append_marks(marks_.take(formed_, last));
        if (ask_) --credits_;
        last_formed_ = last;
    }
    if (ppos_ > 0 && ppos_ * 2 >= pend_.size()) {
        pend_.erase(pend_.begin(), pend_.begin() + static_cast<std::ptrdiff_t>(ppos_));
        ppos_ = 0;
    }
}

void Synthesis::append_record(int code, const unsigned char *data, std::size_t n, bool last) {
    if (n == 0) return records::append_record(out_, code, {}, last);
    if (!cipher_.on()) {
        records::append_record(out_, code, {data, n}, last);
    } else {
        auto enc = cipher_.encrypt({data, n});
        if (!enc) return end(kJobFailed, "encryption failed", false);
        records::append_record(out_, code, *enc, last);
    }
    const long long before = record_ends_.empty() ? sent_voice_ : record_ends_.back().second;
    record_ends_.emplace_back(out_base_ + static_cast<long long>(out_.size()),
                              before + static_cast<long long>(n));
}

// The mark block after a record.
void Synthesis::append_marks(const std::vector<MarkQueue::Entry> &marks) {
    std::vector<records::MarkOut> block;
    block.reserve(marks.size());
    for (const auto &m : marks) {
        block.push_back({m.mark.ms, static_cast<int>(std::min<long long>(m.offset, INT_MAX)),
                         m.mark.position, m.mark.name});
    }
    records::append_marks(out_, block);
}

// Sends what the client takes now; false when the connection failed.
bool Synthesis::send_some() {
    while (opos_ < out_.size()) {
        const ssize_t n =
            ::send(fd_, out_.data() + opos_, out_.size() - opos_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            opos_ += static_cast<std::size_t>(n);
            stalled_since_.reset();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        return false;
    }
    const long long sent = out_base_ + static_cast<long long>(opos_);
    while (!record_ends_.empty() && record_ends_.front().first <= sent) {
        sent_voice_ = record_ends_.front().second;
        record_ends_.pop_front();
    }
    if (opos_ == out_.size() || (opos_ > std::size_t{64} * 1024 && opos_ * 2 >= out_.size())) {
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(opos_));
        out_base_ += static_cast<long long>(opos_);
        opos_ = 0;
    }
    return true;
}

// Sends what is queued, as far as the client takes it by `deadline`.
void Synthesis::flush(Clock::time_point deadline) {
    while (opos_ < out_.size() && send_some() && opos_ < out_.size())
        if (wait_tick(fd_, POLLOUT, deadline) == Wait::Fail) break;
}

// The voice held for the client: not yet in a record, in records not yet
// sent, and read from the worker but not yet taken as frames.
std::size_t Synthesis::unsent() const {
    return (pend_.size() - ppos_) + (out_.size() - opos_) + frames_.buffered();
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
        const Bytes r = response(code, 0, true);
        out_.insert(out_.end(), r.begin(), r.end());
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
