// The HTTP side of ttsweb: a libmicrohttpd daemon (a thread per connection)
// serving the page, the speech endpoints, the voices, the health check and
// the gateway's metrics, with caps on body size, text length, open streams
// and time per request.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "backend.h"
#include "speech.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace ttsweb {

struct Config {
    Upstream upstream;
    std::string listen_host = "127.0.0.1";
    int listen_port = 8080;
    std::string cors;                  // empty: no CORS headers
    std::size_t max_body = 64 * 1024;  // bytes of a request body
    Limits limits;                     // text length
    int max_streams = 32;              // syntheses running at once
    int timeout = 60;                  // seconds per request, to the end of its audio
    int max_connections = 256;         // HTTP connections at once
    int idle_timeout = 30;             // seconds a connection may stay silent
};

// Counts for /metrics.
class Counters {
  public:
    void answered(const std::string &route, int status);
    std::atomic<long> streams_open{0};
    std::atomic<long long> audio_bytes{0};
    std::atomic<long long> hangups{0};
    std::atomic<long long> late{0};
    std::string render(int max_streams) const;

  private:
    mutable std::mutex mu_;
    std::map<std::pair<std::string, int>, long long> answered_;
};

class Gateway {
  public:
    explicit Gateway(Config config);
    ~Gateway();
    Gateway(const Gateway &) = delete;
    Gateway &operator=(const Gateway &) = delete;

    // Binds, listens and starts serving. Returns the port (the chosen one for
    // port 0), or -1 with `error` set.
    int start(std::string &error);
    void stop();

    const Config &config() const { return config_; }
    Counters &counters() { return counters_; }

    // A stream slot: false when all are taken.
    bool take_slot();
    void give_slot();

  private:
    Config config_;
    Counters counters_;
    std::atomic<int> slots_{0};
    MHD_Daemon *daemon_ = nullptr;
};

}  // namespace ttsweb
