// The channels between the server and its engine processes (pool.h): the
// control messages between the server and the engine helper, and on a job
// channel the job (server to worker) and the framed output (worker to
// server). Bytes only; the processes are in helper.cpp and pool.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "descriptor.h"
#include "engine.h"
#include "marks.h"

namespace ttsd {

// The channels' descriptors, closed plainly (the library's owner).
using tts::Fd;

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
// The job as it travels: a 32-bit little-endian length, then the body.
std::vector<unsigned char> encode_job(const JobSpec &job);
// Reads one job from a job channel (blocking); `started` runs once its first
// bytes are in. Closed: the channel ended before a job; Cut: it ended within
// one; Bad: the bytes are no job.
enum class JobRead { Ok, Closed, Cut, Bad };
JobRead read_job(int fd, std::optional<JobSpec> &job, const std::function<void()> &started);

// The worker's output on the job channel: frames of a type byte, a 32-bit
// little-endian length and that many bytes.
struct Frame {
    enum Type : std::uint8_t { Audio = 1, Mark = 2, End = 3 };
    Type type = Audio;
    // Audio: encoded voice bytes. A frame from a FrameReader views the
    // reader's buffer: valid until its next fill() or feed().
    std::span<const unsigned char> audio;
    MarkEvent mark;  // Mark
    int code = 0;    // End: kOk or kJobFailed
    enum Detail : std::int32_t { kNone = 0, kEngine = 1, kTooLong = 2 };
    std::int32_t detail = kNone;  // End: why it failed
};
std::vector<unsigned char> encode_frame(const Frame &f);
// One frame on the job channel (blocking); audio is sent from where it lies.
bool send_frame(int fd, const Frame &f);

// Collects the bytes of a job channel and cuts them into frames. The bytes
// are read straight into its buffer, and audio is handed out in place.
class FrameReader {
  public:
    enum class Fill { Data, Again, End, Error };
    static constexpr std::size_t kRead = std::size_t{64} * 1024;  // one read at most
    Fill fill(int fd, std::size_t most = kRead);  // one non-blocking read of at most `most` bytes
    // The next whole frame, if buffered; sets bad() on a malformed one.
    std::optional<Frame> next();
    bool bad() const { return bad_; }
    std::size_t buffered() const { return end_ - pos_; }  // read, not yet taken as frames
    void feed(const unsigned char *p, std::size_t n);

  private:
    unsigned char *room(std::size_t n);  // space for `n` more bytes at end_

    std::unique_ptr<unsigned char[]> buf_;
    std::size_t cap_ = 0;
    std::size_t pos_ = 0;  // the next frame starts here
    std::size_t end_ = 0;  // the bytes read end here
    bool bad_ = false;
};

// Control messages between the server and the helper, descriptors attached
// (SCM_RIGHTS) to kSpawned. Sent as they are in memory: both ends are the
// same program.
enum Msg : std::int32_t {
    kSpawn = 1,  // server: fork a worker
    kReady = 2,  // helper: the engine started; value: its rate (0: it did not)
    kSpawned =
        3,        // helper: a worker's pid, its job channel and pidfd (pid -1, value errno: failed)
    kExited = 4,  // helper: a worker's pid; value: its wait status
};
struct Message {
    Msg type = kSpawn;
    std::int32_t pid = 0;
    std::int32_t value = 0;
};
bool send_message(int fd, const Message &m, const int *fds = nullptr, int nfds = 0);
// One message and the descriptors that came with it (owned); false at the
// end of the socket.
bool receive_message(int fd, Message &m, std::vector<Fd> &fds);

// Blocking transfers of exactly n bytes; false on error or end of stream. A
// send is tried again only after a signal (the channels are blocking).
bool write_all(int fd, const unsigned char *p, std::size_t n);
bool read_all(int fd, unsigned char *p, std::size_t n);

}  // namespace ttsd
