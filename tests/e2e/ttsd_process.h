// The reference server as a child process for the end-to-end tests, and a raw
// loopback client for the exchanges the library would never send.
//
//   Ttsd srv;                       // ttsd on 127.0.0.1, a free port, a fresh root
//   TTSRequestFile("127.0.0.1", srv.port(), ...);
//   srv.read_file("dir/a.wav");     // what the server wrote
//
// The destructor stops the server (SIGTERM, then SIGKILL after a bounded wait),
// reaps it and removes the temporary directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "wire.h"

namespace tts::e2e {

using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

class Ttsd {
  public:
    explicit Ttsd(std::vector<std::string> extra_args = {"--timeout", "10", "--record", "4096"});
    ~Ttsd();
    Ttsd(const Ttsd &) = delete;
    Ttsd &operator=(const Ttsd &) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    int metrics_port() const { return metrics_port_; }  // with --metrics in the arguments
    const std::string &root() const { return root_; }
    const std::string &base() const { return base_; }  // the root's parent, outside the root

    // SIGTERM and a wait of at most `bound`: the exit status, -1 when the
    // process had to be killed, or -2 when it did not end normally.
    int stop(std::chrono::milliseconds bound = 10s);
    std::string log() const;                             // everything the server wrote on stderr
    Bytes read_file(const std::string &relative) const;  // below the root; empty if none

  private:
    pid_t pid_ = -1;
    int port_ = 0;
    int metrics_port_ = 0;
    std::string base_;
    std::string root_;
};

bool file_exists(const std::string &path);

// A blocking loopback connection whose every receive is bounded.
class RawClient {
  public:
    explicit RawClient(int port);
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const Bytes &bytes);
    bool send(const std::string &text);
    // Exactly n bytes within `bound`, or what arrived before the end or the
    // bound (shorter).
    Bytes recv(std::size_t n, std::chrono::milliseconds bound = 10s);
    // Everything until the server closes (or the bound passes).
    Bytes recv_all(std::chrono::milliseconds bound = 10s);
    // True when the server closed the connection within `bound`.
    bool closed_by_server(std::chrono::milliseconds bound);
    bool readable_within(std::chrono::milliseconds bound);
    void shutdown_write();
    void reset();  // abortive close: the server sees a reset
    void close();

  private:
    // Reads until the server closes (true) or `bound` passes (false), adding
    // what arrives to `out` when given.
    bool read_to_end(std::chrono::milliseconds bound, Bytes *out);
    int fd_ = -1;
};

// A synthesis request as the client library would build it.
struct Request {
    unsigned mode = wire::kModePlain;
    wire::RequestHeader header;
    std::string text;
};
// A current client's header: the given kind, length, format and delivery
// mode, the prosody left to the server (255).
wire::RequestHeader header(unsigned kind, int text_len, unsigned format = 0, unsigned b_all = 1);
Bytes header_bytes(const wire::RequestHeader &h);
// Mode byte, header and text of a plain request.
Bytes plain_request(const wire::RequestHeader &h, const std::string &text);
// Reads one ResponseRecord (result code -1000 when it came short).
wire::Response read_response(RawClient &c);

// 16-bit little-endian samples of a byte string.
std::vector<short> pcm16(const Bytes &bytes, std::size_t from = 0);
double rms(const std::vector<short> &samples);

}  // namespace tts::e2e
