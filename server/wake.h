// Wake-ups between threads as descriptors, so that one poll() waits for them
// beside the sockets it watches: a job waiting for its turn or for room in the
// server's audio total sleeps until it is told, instead of looking again every
// few milliseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "channel.h"
#include "net.h"

namespace ttsd {

// An eventfd: signal() makes it readable until clear(). Without one (out of
// descriptors) fd() is -1 and its waiters fall back to a bounded poll.
class Wake {
  public:
    // How often a waiter without a descriptor looks again.
    static constexpr std::chrono::milliseconds kWithout = kTick;

    Wake();
    int fd() const { return fd_.get(); }
    explicit operator bool() const { return static_cast<bool>(fd_); }
    void signal() const { signal(fd_.get()); }
    static void signal(int fd);
    void clear() const;  // reads what signals came (non-blocking)

  private:
    Fd fd_;
};

// Descriptors waiting for one event (room freed). Each wait is signalled
// once, at the next wake_all(), and is then forgotten: a waiter that still
// lacks what it wants adds itself again, and checks once more after adding
// (a wake-up between its check and its add is then not lost).
class Waiters {
  public:
    class Entry {
      public:
        Entry() = default;
        Entry(Entry &&o) noexcept : owner_(o.owner_), id_(o.id_) { o.owner_ = nullptr; }
        Entry &operator=(Entry &&o) noexcept;
        Entry(const Entry &) = delete;
        Entry &operator=(const Entry &) = delete;
        ~Entry() { reset(); }
        void reset();  // no longer waits

      private:
        friend class Waiters;
        Entry(Waiters &w, std::uint64_t id) : owner_(&w), id_(id) {}
        Waiters *owner_ = nullptr;
        std::uint64_t id_ = 0;
    };
    Entry add(int fd);
    // Signals every descriptor waiting now; costs one atomic load when none is.
    void wake_all();

  private:
    struct Waiter {
        std::uint64_t id;
        int fd;
    };
    std::mutex mu_;
    std::list<Waiter> waiting_;
    std::atomic<std::size_t> count_{0};
    std::uint64_t next_id_ = 0;
};

}  // namespace ttsd
