// The metrics' HTTP endpoint, on libmicrohttpd: it serves one page,
// `GET /metrics`.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <microhttpd.h>

#include "descriptor.h"

namespace ttsd::metrics {

inline constexpr std::size_t kMaxRequestBytes = 8192;  // a connection's memory for its request
inline constexpr int kDeadlineMs = 2000;               // a connection's silence, in whole seconds
inline constexpr unsigned kMaxConnections = 16;        // connections served at once

// Serves `page()` at GET (and HEAD) /metrics on libmicrohttpd, one thread for
// every connection: 404 for any other path, 405 for another method there,
// each reply closing its connection. A connection silent for kDeadlineMs is
// closed; one whose request outgrows kMaxRequestBytes is refused.
class Endpoint {
  public:
    explicit Endpoint(std::function<std::string()> page) : page_(std::move(page)) {}
    ~Endpoint();
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;

    // Binds and listens on `host` (an IPv4 address or a host name) and
    // `port`; the port (the one chosen when `port` is 0), or -1 with a
    // message.
    int open(const std::string &host, int port, std::string &error);
    // The IPv4 address bound, in dotted form (after open).
    const std::string &address() const { return address_; }
    // Starts serving (after open); false when the daemon cannot start.
    bool start();
    // Stops serving and closes every descriptor; idempotent.
    void stop();

  private:
    static MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method,
                                 const char *version, const char *upload, size_t *upload_size,
                                 void **con_cls);

    std::function<std::string()> page_;
    std::string address_;
    tts::Fd listen_;
    MHD_Daemon *daemon_ = nullptr;
};

}  // namespace ttsd::metrics
