// A scripted TCP peer on 127.0.0.1 for the request tests.
//
//   FakeServer srv;
//   srv.expect(1 + 366 + 5).send(response(1)).start();
//   TTSRequestFile("127.0.0.1", srv.port(), ...);
//   auto bytes = srv.received();   // every byte the client sent
//
// The server takes one connection and runs the script on it, step by step, on
// its own thread. Once the script has run out it stays silent and records
// whatever else the client sends until the client closes. Every wait is
// bounded, and the destructor stops and joins the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace tts::test {

using ByteVec = std::vector<unsigned char>;
using namespace std::chrono_literals;

class FakeServer {
  public:
    FakeServer();
    ~FakeServer();
    FakeServer(const FakeServer &) = delete;
    FakeServer &operator=(const FakeServer &) = delete;

    // Script steps, run in order once a client connects.
    FakeServer &expect(std::size_t n);  // read exactly n bytes (or until the client closes)
    FakeServer &send(ByteVec bytes);
    FakeServer &send(std::string_view text);
    FakeServer &pause(std::chrono::milliseconds ms);
    FakeServer &close();  // orderly close: the client sees the end of the stream
    FakeServer &reset();  // abortive close: the client sees a reset
    FakeServer &call(std::function<void()> fn);  // run fn on the server thread
    FakeServer &start();

    int port() const { return port_; }

    // Waits (bounded) until the connection is over, then returns every byte
    // the client sent.
    ByteVec received();
    // What has arrived so far, without waiting.
    ByteVec received_so_far();
    // True once a client has connected.
    bool connected() const { return connected_; }
    // Before start(): true when a client's connection waits to be accepted.
    bool pending_connection() const;

  private:
    struct Step {
        enum Kind { Expect, Send, Pause, Close, Reset, Call } kind;
        std::size_t n = 0;
        ByteVec bytes;
        std::chrono::milliseconds ms{0};
        std::function<void()> fn;
    };

    void run();
    bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline);
    std::size_t read_some(int fd, std::size_t max);  // 0 at end of stream, error, stop or timeout

    std::vector<Step> script_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> connected_{false};
    std::mutex mu_;
    ByteVec received_;
};

// Bytes of a ResponseRecord.
ByteVec response(int result_code, int data_len = 0, int last_chunk = 1);
// A port on 127.0.0.1 where nothing listens (connections are refused).
int unused_port();
// A host name that never resolves. Being malformed (empty labels), it is
// refused by the C library without a query, so no test sends anything to a
// name server; `localhost` is the one name the tests really look up.
inline constexpr const char *kUnresolvableHost = "no..such..host";
// Number of open descriptors of this process.
int open_fd_count();
// Concatenation helper.
ByteVec cat(std::initializer_list<ByteVec> parts);
ByteVec bytes_of(std::string_view s);

}  // namespace tts::test
