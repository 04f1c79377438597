// The channels between the server and its engine processes (pool.h): the
// control messages between the server and the engine helper, and on a job
// channel the job (server to worker) and the framed output (worker to
// server). Bytes only; the processes are in helper.cpp and pool.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine.h"
#include "marks.h"

namespace ttsd {

// A move-only descriptor owner.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// One synthesis as a worker receives it.
struct JobSpec {
    TextKind kind = TextKind::Plain;
    Voice voice;
    int format = 0;  // the wire's voice_format
    // Send the audio only once complete, container header first (a header
    // needs the final sizes).
    bool hold = false;
    std::uint64_t max_hold = 0;  // bytes a held voice may reach before the job fails
    std::string text;
};
std::vector<unsigned char> encode_job(const JobSpec &job);
std::optional<JobSpec> decode_job(const std::vector<unsigned char> &bytes);

// The worker's output on the job channel: frames of a type byte, a 32-bit
// little-endian length and that many bytes.
struct Frame {
    enum Type : std::uint8_t { Audio = 1, Mark = 2, End = 3 };
    Type type = Audio;
    std::vector<unsigned char> audio;  // Audio: encoded voice bytes
    MarkEvent mark;                    // Mark
    int code = 0;                      // End: kOk or kJobFailed
    enum Detail : std::int32_t { kNone = 0, kEngine = 1, kTooLong = 2 };
    std::int32_t detail = kNone;  // End: why it failed
};
std::vector<unsigned char> encode_frame(const Frame &f);

// Collects the bytes of a job channel and cuts them into frames.
class FrameReader {
  public:
    enum class Fill { Data, Again, End, Error };
    static constexpr std::size_t kRead = std::size_t{64} * 1024;  // one read at most
    Fill fill(int fd, std::size_t most = kRead);  // one non-blocking read of at most `most` bytes
    // The next whole frame, if buffered; sets bad() on a malformed one.
    std::optional<Frame> next();
    bool bad() const { return bad_; }
    std::size_t buffered() const { return buf_.size() - pos_; }  // read, not yet taken as frames
    void feed(const unsigned char *p, std::size_t n) { buf_.insert(buf_.end(), p, p + n); }

  private:
    std::vector<unsigned char> buf_;
    std::vector<unsigned char> scratch_;  // one read
    std::size_t pos_ = 0;
    bool bad_ = false;
};

// Control messages between the server and the helper: three 32-bit fields,
// descriptors attached (SCM_RIGHTS) to kSpawned.
enum Msg : std::int32_t {
    kSpawn = 1,    // server: fork a worker
    kReady = 2,    // helper: the engine started; its rate (0: it did not)
    kSpawned = 3,  // helper: a worker's pid, its job channel and pidfd (pid -1, errno: failed)
    kExited = 4,   // helper: a worker's pid and its wait status
};
using Message = std::array<std::int32_t, 3>;
bool send_message(int fd, const Message &m, const int *fds = nullptr, int nfds = 0);
// One message and the descriptors that came with it (owned); false at the
// end of the socket.
bool receive_message(int fd, Message &m, std::vector<Fd> &fds);

// Blocking transfers of exactly n bytes; false on error or end of stream.
bool write_all(int fd, const unsigned char *p, std::size_t n);
bool read_all(int fd, unsigned char *p, std::size_t n);

}  // namespace ttsd
