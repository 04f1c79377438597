// The reference server: options, the accept loop with its connection
// registry, and the handling of one connection (session.cpp, synthesis.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pool.h"

namespace ttsd {

struct Config {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string root;
    std::size_t max_text = 1u << 20;       // bytes of text per request
    int max_conn = 1024;                   // connections served at once
    int timeout = 30;                      // seconds a client may stay silent
    std::size_t record = 4096;             // bytes of voice data per record
    int workers = 1;                       // jobs synthesising at once
    int job_timeout = 120;                 // seconds a job may synthesise
    std::size_t job_buffer = 4u << 20;     // audio held for one client
    std::size_t buffer_total = 64u << 20;  // audio held for all clients
};

class Server {
  public:
    Server(Config config, Pool &pool) : config_(std::move(config)), pool_(pool) {}
    ~Server();

    // Opens the root directory and the listening socket; the port, or -1
    // with a message.
    int open(std::string &error);
    // Serves until SIGINT or SIGTERM arrives on `signal_fd`, then closes every
    // connection and returns.
    void serve(int signal_fd);

    // For the sessions.
    const Config &config() const { return config_; }
    Pool &pool() { return pool_; }
    int root_fd() const { return root_fd_; }
    const std::atomic<bool> &stopping() const { return stopping_; }
    long active() const { return active_; }
    long served() const { return served_; }
    void count_served() { ++served_; }

    // Audio held for clients (encoded, not yet sent), server-wide: adds
    // `bytes` unless that would pass --buffer-total.
    bool hold_audio(std::size_t bytes) {
        std::size_t now = held_.load();
        do {
            if (now + bytes > config_.buffer_total) return false;
        } while (!held_.compare_exchange_weak(now, now + bytes));
        return true;
    }
    void release_audio(std::size_t bytes) { held_ -= bytes; }
    std::size_t held_audio() const { return held_; }

  private:
    struct Conn {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> finished{false};
    };
    void start_session(int fd);
    void close_conn(Conn &c);
    void reap(bool all);

    Config config_;
    Pool &pool_;
    int root_fd_ = -1;
    int listen_fd_ = -1;
    int wake_fd_ = -1;  // eventfd: a session ended
    std::atomic<bool> stopping_{false};
    std::atomic<long> active_{0};
    std::atomic<long> served_{0};
    std::atomic<std::size_t> held_{0};
    std::mutex mu_;
    std::list<std::unique_ptr<Conn>> conns_;
};

// Handles one connection to its end (session.cpp).
void run_session(Server &server, int fd);

}  // namespace ttsd
