// The reference server: options, the accept loop with its connection
// registry, and the handling of one connection (session.cpp, synthesis.cpp).
//
// The accept loop takes every connection at once and holds it, without a
// thread, until its first byte shows what it asks for. The short dialogues
// (status and load, and a first byte that names no dialogue) run on a small
// reserve of their own, with a short deadline, so a health check is answered
// however busy the server is. Synthesis and effect requests take one of the
// --max-conn slots; when all are taken they wait, unread, in arrival order
// until one frees. A connection that sends nothing within --timeout is
// closed.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "pool.h"
#include "wake.h"

struct pollfd;

namespace ttsd {

struct Config {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string root;
    std::size_t max_text = 1u << 20;       // bytes of text per request
    int max_conn = 1024;                   // connections served at once
    int timeout = 30;                      // seconds for a request to arrive whole
    std::size_t record = 4096;             // bytes of voice data per record
    int workers = 1;                       // jobs synthesising at once
    int job_timeout = 120;                 // seconds a job may synthesise
    std::size_t job_buffer = 4u << 20;     // audio held for one client
    std::size_t buffer_total = 64u << 20;  // audio held for all clients
};

// Short dialogues served at once beside the --max-conn synthesis slots, and
// the time each may take.
inline constexpr long kShortSlots = 16;
inline constexpr std::chrono::milliseconds kShortBudget{2000};
// Connections held by the accept loop: silent ones (the oldest is closed to
// make room) and ones waiting for a slot (past this, a new one is closed).
inline constexpr std::size_t kMaxSilent = 4096;
inline constexpr std::size_t kMaxWaiting = 4096;

// What a connection asks for, told once by its first byte (which stays
// unread for the session) and carried with it from then on.
enum class Dialogue { Status, Load, Effect, Synthesis, EncryptedSynthesis, Unknown };
Dialogue classify(unsigned char first);
// Synthesis and the effect request (it writes a file) take a synthesis slot;
// the others are short dialogues, answered from a reserve of their own.
inline bool takes_slot(Dialogue d) {
    return d == Dialogue::Synthesis || d == Dialogue::EncryptedSynthesis || d == Dialogue::Effect;
}

class Server {
  public:
    Server(Config config, Pool &pool) : config_(std::move(config)), pool_(pool) {}
    ~Server();

    // Opens the listening socket, then the root directory; the port, or -1
    // with a message.
    int open(std::string &error);
    // The IPv4 address bound, in dotted form.
    const std::string &address() const { return address_; }
    // Serves until SIGINT or SIGTERM arrives on `signal_fd`, then closes every
    // connection and returns.
    void serve(int signal_fd);

    // For the sessions.
    const Config &config() const { return config_; }
    Pool &pool() { return pool_; }
    const Root &root() const { return root_; }
    const std::atomic<bool> &stopping() const { return stopping_; }
    // The time a short dialogue may take.
    std::chrono::milliseconds short_budget() const {
        return std::min<std::chrono::milliseconds>(kShortBudget,
                                                   std::chrono::seconds(config_.timeout));
    }
    long active() const { return open_; }  // connections open, waiting ones included
    long served() const { return served_; }
    void count_served() { ++served_; }

    // Audio held for clients (encoded, not yet sent), server-wide. A job that
    // holds `mine` gets room for `bytes` more while the total stays within
    // --buffer-total; past three quarters of it, only while it holds less
    // than its share (the total over the jobs that hold audio), so that the
    // jobs holding the most pause first. When nothing is held, any job may
    // go on, however large its need.
    bool hold_audio(std::size_t bytes, std::size_t mine) {
        std::size_t now = held_.load();
        do {
            if (!fits(now, bytes, mine)) return false;
        } while (!held_.compare_exchange_weak(now, now + bytes));
        return true;
    }
    bool audio_room(std::size_t bytes, std::size_t mine) const {
        return fits(held_.load(), bytes, mine);
    }
    void add_audio(std::size_t bytes) { held_ += bytes; }  // whatever the total
    void release_audio(std::size_t bytes) { held_ -= bytes; }
    void count_holder(long delta) { holders_ += delta; }  // a job starts or stops holding audio
    // Jobs waiting for room in the total; told when a job holds less.
    Waiters &room_waiters() { return room_waiters_; }

  private:
    using Clock = std::chrono::steady_clock;
    struct Conn {
        int fd = -1;
        Dialogue dialogue = Dialogue::Unknown;
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    struct Silent {
        int fd;
        Clock::time_point deadline;
    };
    struct Spoke {  // a connection whose first byte has come
        int fd;
        Dialogue dialogue;
    };
    void accept_all();
    void classify(std::vector<Silent> &silent, const ::pollfd *fds);
    void dispatch(Spoke c);
    void start_waiting();
    void start_session(Spoke c);
    void close_conn(Conn &c);
    void drop(int fd);
    void reap(bool all);

    Config config_;
    Pool &pool_;
    Root root_;
    std::string address_;
    Fd listen_;
    Wake wake_;  // a session ended
    std::atomic<bool> stopping_{false};
    std::atomic<long> open_{0};            // every connection accepted and not closed
    std::atomic<long> sessions_{0};        // synthesis slots taken
    std::atomic<long> short_sessions_{0};  // short dialogues running
    std::atomic<long> served_{0};
    bool fits(std::size_t now, std::size_t bytes, std::size_t mine) const {
        if (now == 0) return true;
        const std::size_t cap = config_.buffer_total;
        if (now + bytes > cap) return false;
        const auto jobs = static_cast<std::size_t>(std::max(holders_.load(), 1L));
        return now + bytes <= cap - cap / 4 || mine < cap / jobs;
    }

    std::atomic<std::size_t> held_{0};
    std::atomic<long> holders_{0};
    Waiters room_waiters_;
    // Owned by the accept loop.
    std::vector<Silent> silent_;       // no byte yet, in arrival order
    std::deque<Spoke> waiting_;        // synthesis waiting for a slot
    std::deque<Spoke> short_waiting_;  // short dialogues waiting for the reserve
    std::mutex mu_;
    std::list<std::unique_ptr<Conn>> conns_;
};

// Handles one connection to its end (session.cpp); its first byte is still
// unread.
void run_session(Server &server, int fd, Dialogue dialogue);

}  // namespace ttsd
