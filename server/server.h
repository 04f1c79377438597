// The reference server: options, the accept loop with its connection
// registry, and the handling of one connection (session.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine.h"

namespace ttsd {

struct Config {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string root;
    std::size_t max_text = 1u << 20;  // bytes of text per request
    int max_conn = 1024;              // connections served at once
    int timeout = 30;                 // seconds a client may stay silent
    std::size_t record = 4096;        // bytes of voice data per record
};

// The server's own result codes (beside those of files.h and Engine).
inline constexpr int kOk = 1;
inline constexpr int kBadText = -6;
inline constexpr int kBadFormat = -7;
inline constexpr int kBadSpeaker = -10;
inline constexpr int kTextTooLong = -11;
inline constexpr int kBadCiphertext = -14;
inline constexpr int kBadKind = -16;

class Server {
  public:
    Server(Config config, Engine &engine) : config_(std::move(config)), engine_(engine) {}
    ~Server();

    // Opens the root directory and the listening socket; the port, or -1
    // with a message.
    int open(std::string &error);
    // Serves until SIGINT or SIGTERM arrives on `signal_fd`, then closes every
    // connection and returns.
    void serve(int signal_fd);

    // For the sessions.
    const Config &config() const { return config_; }
    Engine &engine() { return engine_; }
    int root_fd() const { return root_fd_; }
    const std::atomic<bool> &stopping() const { return stopping_; }
    long active() const { return active_; }
    long served() const { return served_; }
    void count_served() { ++served_; }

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
    Engine &engine_;
    int root_fd_ = -1;
    int listen_fd_ = -1;
    int wake_fd_ = -1;  // eventfd: a session ended
    std::atomic<bool> stopping_{false};
    std::atomic<long> active_{0};
    std::atomic<long> served_{0};
    std::mutex mu_;
    std::list<std::unique_ptr<Conn>> conns_;
};

// Handles one connection to its end (session.cpp).
void run_session(Server &server, int fd);

}  // namespace ttsd
