// The descriptor owner, for the library and the server alike: one move-only
// class, its closing action chosen by type. A connection is shut down in
// both directions before it is closed (the peer sees the end at once, even
// if a forked child still holds a copy); any other descriptor is just closed.
#pragma once

namespace tts {

// The closing sequence of a connection: shutdown in both directions, then
// close. errno is kept; -1 is ignored.
void close_socket(int fd) noexcept;
// A plain close; errno is kept; -1 is ignored.
void close_fd(int fd) noexcept;
// shutdown then close, reporting close's result; -1 for the descriptor -1
// (CloseKQSocket).
int shutdown_close(int fd);

// A move-only owner of one descriptor; `Close` runs on it unless it was
// released.
template <void (*Close)(int) noexcept>
class Owned {
  public:
    Owned() noexcept = default;
    explicit Owned(int fd) noexcept : fd_(fd) {}
    Owned(Owned &&other) noexcept : fd_(other.release()) {}
    Owned &operator=(Owned &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    ~Owned() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    [[nodiscard]] int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) Close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

using Socket = Owned<close_socket>;  // a connection
using Fd = Owned<close_fd>;          // a pipe, a channel, a file, a pidfd

}  // namespace tts
