#include "metrics_endpoint.h"

#include <unistd.h>

#include <string_view>

#include "net.h"

namespace ttsd::metrics {

namespace {

constexpr const char *kPageType = "text/plain; version=0.0.4; charset=utf-8";

// One reply, closing the connection: a scrape is one request.
MHD_Result reply(MHD_Connection *c, unsigned code, const std::string &body, const char *type,
                 const char *allow = nullptr) {
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    if (allow != nullptr) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, allow);
    const MHD_Result ok = MHD_queue_response(c, code, r);
    MHD_destroy_response(r);
    return ok;
}

}  // namespace

MHD_Result Endpoint::on_request(void *cls, MHD_Connection *c, const char *url, const char *method,
                                const char *, const char *, size_t *upload_size, void **con_cls) {
    // The first call comes with the head; a body (none is wanted) is skipped.
    static int seen;
    if (*con_cls == nullptr) {
        *con_cls = &seen;
        return MHD_YES;
    }
    if (*upload_size != 0) {
        *upload_size = 0;
        return MHD_YES;
    }
    const std::string_view path(url);
    const std::string_view verb(method);
    try {
        if (path != "/metrics") return reply(c, 404, "Not Found\n", "text/plain; charset=utf-8");
        if (verb != "GET" && verb != "HEAD") {
            return reply(c, 405, "Method Not Allowed\n", "text/plain; charset=utf-8", "GET, HEAD");
        }
        return reply(c, 200, static_cast<Endpoint *>(cls)->page_(), kPageType);
    } catch (...) {
        return MHD_NO;  // out of memory: the connection is closed
    }
}

Endpoint::~Endpoint() {
    stop();
}

int Endpoint::open(const std::string &host, int port, std::string &error) {
    const Listening l = listen_ipv4(host, port, 16, "serve metrics on", error);
    if (l.fd < 0) return -1;
    listen_.reset(l.fd);
    address_ = l.address;
    return l.port;
}

bool Endpoint::start() {
    // One thread serves every connection (poll, no descriptor limit); each
    // has kDeadlineMs of silence at most and kMaxRequestBytes for its head.
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr, nullptr, &Endpoint::on_request,
        this, MHD_OPTION_LISTEN_SOCKET, listen_.get(), MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(kDeadlineMs / 1000),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kMaxRequestBytes, MHD_OPTION_END);
    if (daemon_ == nullptr) return false;
    [[maybe_unused]] const int daemons = listen_.release();  // closed when the daemon stops
    return true;
}

void Endpoint::stop() {
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    listen_.reset();
}

}  // namespace ttsd::metrics
