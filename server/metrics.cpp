#include "metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "channel.h"  // Fd
#include "net.h"

namespace ttsd::metrics {

namespace {

using Clock = std::chrono::steady_clock;

bool name_char(char c, bool first, bool colon) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    return alpha || (colon && c == ':') || (!first && c >= '0' && c <= '9');
}

bool valid_name(std::string_view s, bool colon) {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (!name_char(s[i], i == 0, colon)) return false;
    return true;
}

const char *type_name(Type t) {
    switch (t) {
        case Type::Counter:
            return "counter";
        case Type::Gauge:
            return "gauge";
        case Type::Histogram:
            return "histogram";
    }
    return "untyped";
}

}  // namespace

// ---- values and names ----

std::string format_value(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string escape_label(std::string_view s) {
    std::string out;
    for (const char c : s) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string escape_help(std::string_view s) {
    std::string out;
    for (const char c : s) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// ---- histogram ----

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(bounds_.size() + 1, 0) {
    if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
        std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end())
        throw std::logic_error("histogram bounds must ascend");
}

void Histogram::observe(double v) {
    // The first bucket whose upper bound is not below v (bounds are inclusive).
    const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
    std::lock_guard lock(mu_);
    ++counts_[static_cast<std::size_t>(at)];
    sum_ += v;
}

Histogram::Snapshot Histogram::snapshot() const {
    Snapshot s;
    s.bounds = bounds_;
    std::lock_guard lock(mu_);
    unsigned long long run = 0;
    for (const auto c : counts_) {
        run += c;
        s.cumulative.push_back(run);
    }
    s.count = run;
    s.sum = sum_;
    return s;
}

// ---- families ----

FamilyBase::FamilyBase(std::string name, std::string help, std::vector<std::string> labels,
                       Type type)
    : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)), type_(type) {}

void FamilyBase::render(std::string &out) const {
    out += "# HELP " + name_ + " " + escape_help(help_) + "\n";
    out += "# TYPE " + name_ + " " + type_name(type_) + "\n";
    std::lock_guard lock(mu_);
    render_children(out);
}

std::string FamilyBase::series(std::string_view suffix, const Values &values,
                               std::string_view extra) const {
    std::string s = name_;
    s += suffix;
    if (labels_.empty() && extra.empty()) return s;
    s += '{';
    for (std::size_t i = 0; i < labels_.size(); ++i) {
        if (i > 0) s += ',';
        s += labels_[i] + "=\"" + escape_label(values[i]) + "\"";
    }
    if (!extra.empty()) {
        if (!labels_.empty()) s += ',';
        s += extra;
    }
    s += '}';
    return s;
}

template <class M>
M &Family<M>::with(const Values &values) {
    if (values.size() != labels_.size()) throw std::logic_error(name_ + ": wrong label count");
    std::lock_guard lock(mu_);
    auto &slot = children_[values];
    if (!slot) slot = make_();
    return *slot;
}

template <>
void Family<Counter>::render_children(std::string &out) const {
    for (const auto &[values, c] : children_)
        out += series("", values) + " " + format_value(c->value()) + "\n";
}

template <>
void Family<Gauge>::render_children(std::string &out) const {
    for (const auto &[values, g] : children_)
        out += series("", values) + " " + format_value(g->value()) + "\n";
}

template <>
void Family<Histogram>::render_children(std::string &out) const {
    for (const auto &[values, h] : children_) {
        const auto s = h->snapshot();
        for (std::size_t i = 0; i <= s.bounds.size(); ++i) {
            const std::string le = i < s.bounds.size() ? format_value(s.bounds[i]) : "+Inf";
            out += series("_bucket", values, "le=\"" + le + "\"") + " " +
                   std::to_string(s.cumulative[i]) + "\n";
        }
        out += series("_sum", values) + " " + format_value(s.sum) + "\n";
        out += series("_count", values) + " " + std::to_string(s.count) + "\n";
    }
}

template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// ---- registry ----

void Registry::admit(const std::string &name, const std::vector<std::string> &labels, Type type) {
    if (!valid_name(name, true)) throw std::logic_error("bad metric name: " + name);
    for (const auto &l : labels) {
        if (!valid_name(l, false) || l.rfind("__", 0) == 0 ||
            (type == Type::Histogram && l == "le"))
            throw std::logic_error(name + ": bad label name: " + l);
    }
    std::vector<std::string> sorted = labels;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        throw std::logic_error(name + ": repeated label");
    if (std::find(names_.begin(), names_.end(), name) != names_.end())
        throw std::logic_error("repeated metric: " + name);
    names_.push_back(name);
}

template <class M>
Family<M> &Registry::add(std::string name, std::string help, std::vector<std::string> labels,
                         Type type, std::function<std::unique_ptr<M>()> make) {
    admit(name, labels, type);
    const bool plain = labels.empty();
    auto f = std::make_unique<Family<M>>(std::move(name), std::move(help), std::move(labels), type,
                                         std::move(make));
    auto &ref = *f;
    if (plain) ref.with({});  // a metric without labels shows from the start
    families_.push_back(std::move(f));
    return ref;
}

Family<Counter> &Registry::counter(std::string name, std::string help,
                                   std::vector<std::string> labels) {
    std::lock_guard lock(mu_);
    return add<Counter>(std::move(name), std::move(help), std::move(labels), Type::Counter,
                        [] { return std::make_unique<Counter>(); });
}

Family<Gauge> &Registry::gauge(std::string name, std::string help,
                               std::vector<std::string> labels) {
    std::lock_guard lock(mu_);
    return add<Gauge>(std::move(name), std::move(help), std::move(labels), Type::Gauge,
                      [] { return std::make_unique<Gauge>(); });
}

Family<Histogram> &Registry::histogram(std::string name, std::string help,
                                       std::vector<double> bounds,
                                       std::vector<std::string> labels) {
    std::lock_guard lock(mu_);
    Histogram check(bounds);  // throws on bad bounds before anything is registered
    return add<Histogram>(std::move(name), std::move(help), std::move(labels), Type::Histogram,
                          [bounds] { return std::make_unique<Histogram>(bounds); });
}

std::string Registry::render() const {
    std::string out;
    std::lock_guard lock(mu_);
    for (const auto &f : families_)
        f->render(out);
    return out;
}

// ---- the server's metrics ----

ServerMetrics::ServerMetrics()
    : requests(registry.counter("ttsd_requests_total",
                                "Requests served, by kind and result code (status dialogues are "
                                "counted as health checks instead).",
                                {"kind", "result"})),
      checks(registry.counter("ttsd_health_checks_total",
                              "Status dialogues (SMON), the balancer's health checks among them.",
                              {"result"})),
      sent_bytes(registry.counter("ttsd_sent_bytes_total",
                                  "Voice bytes sent to clients (before encryption), by kind.",
                                  {"kind"})),
      file_bytes(registry
                     .counter("ttsd_file_bytes_total",
                              "Bytes written into files by file and effect requests.")
                     .with({})),
      synthesis_seconds(registry
                            .counter("ttsd_synthesis_seconds_total",
                                     "Time the engine's workers spent synthesising.")
                            .with({})),
      audio_seconds(
          registry.counter("ttsd_audio_seconds_total", "Seconds of audio synthesised.").with({})),
      first_audio(registry
                      .histogram("ttsd_first_audio_seconds",
                                 "Time from a synthesis request being accepted to its first "
                                 "audio from the engine.",
                                 {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10})
                      .with({})),
      connections_total(
          registry.counter("ttsd_connections_total", "Client connections accepted.").with({})),
      connections_open(
          registry.gauge("ttsd_connections_open", "Client connections open now.").with({})),
      jobs_queued(
          registry.gauge("ttsd_jobs_queued", "Synthesis jobs waiting for a worker.").with({})),
      jobs_running(
          registry.gauge("ttsd_jobs_running", "Synthesis jobs being synthesised.").with({})),
      jobs_paused(registry
                      .gauge("ttsd_jobs_paused",
                             "Synthesis jobs paused until their clients read what they hold.")
                      .with({})),
      workers(registry.gauge("ttsd_workers", "Synthesis workers.").with({})),
      workers_busy(
          registry.gauge("ttsd_workers_busy", "Synthesis workers busy with a job.").with({})) {
    checks.with({"ok"});
    checks.with({"failed"});
}

ServerMetrics &server() {
    static ServerMetrics m;
    return m;
}

void count_request(const RequestOutcome &r) {
    ServerMetrics &m = server();
    m.requests.with({std::string(r.kind), std::to_string(r.result)}).inc();
    if (r.kind == "file" || r.kind == "effect")
        m.file_bytes.add(static_cast<double>(r.bytes));
    else if (r.bytes > 0)
        m.sent_bytes.with({std::string(r.kind)}).add(static_cast<double>(r.bytes));
    if (r.audio_seconds > 0) m.audio_seconds.add(r.audio_seconds);
    if (r.first_audio >= 0) m.first_audio.observe(r.first_audio);
}

void count_health_check(bool ok) {
    server().checks.with({ok ? "ok" : "failed"}).inc();
}

void count_connection() {
    server().connections_total.inc();
}

void count_synthesis(double seconds) {
    server().synthesis_seconds.add(seconds);
}

std::string render(const Live &live) {
    ServerMetrics &m = server();
    m.connections_open.set(static_cast<double>(live.connections));
    m.jobs_running.set(static_cast<double>(live.running));
    m.workers_busy.set(static_cast<double>(live.running));
    m.jobs_queued.set(static_cast<double>(live.queued));
    m.jobs_paused.set(static_cast<double>(live.paused));
    m.workers.set(live.workers);
    return m.registry.render();
}

// ---- HTTP ----

HeadState head_state(std::string_view received, std::size_t cap) {
    std::size_t end = std::string_view::npos;
    if (const auto a = received.find("\r\n\r\n"); a != std::string_view::npos) end = a + 4;
    if (const auto b = received.find("\n\n"); b != std::string_view::npos)
        end = std::min(end, b + 2);
    if (end != std::string_view::npos)
        return end <= cap ? HeadState::Complete : HeadState::TooLarge;
    return received.size() >= cap ? HeadState::TooLarge : HeadState::Incomplete;
}

namespace {

const char *reason(int code) {
    switch (code) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Error";
    }
}

std::string reply(int code, std::string_view type, const std::string &body, bool with_body,
                  std::string_view extra = {}) {
    std::string r = "HTTP/1.1 " + std::to_string(code) + " " + reason(code) + "\r\n";
    r += "Content-Type: ";
    r += type;
    r += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    r += extra;
    r += "Connection: close\r\n\r\n";
    if (with_body) r += body;
    return r;
}

bool token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

}  // namespace

std::string http_status(int code) {
    return reply(code, "text/plain; charset=utf-8", std::string(reason(code)) + "\n", true);
}

std::string http_reply(std::string_view head, const std::function<std::string()> &page) {
    auto eol = head.find('\n');
    if (eol == std::string_view::npos) return http_status(400);
    std::string_view line = head.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const auto sp1 = line.find(' ');
    const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return http_status(400);
    const std::string_view method = line.substr(0, sp1);
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (method.empty() || !std::all_of(method.begin(), method.end(), token_char))
        return http_status(400);
    if (target.empty() || target[0] != '/' || std::any_of(target.begin(), target.end(), [](char c) {
            return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
        }))
        return http_status(400);
    if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' ||
        version[7] > '9')
        return http_status(400);

    const std::string_view path = target.substr(0, target.find('?'));
    if (path != "/metrics") return http_status(404);
    if (method != "GET" && method != "HEAD")
        return reply(405, "text/plain; charset=utf-8", "Method Not Allowed\n", true,
                     "Allow: GET, HEAD\r\n");
    return reply(200, "text/plain; version=0.0.4; charset=utf-8", page(), method == "GET");
}

Endpoint::~Endpoint() {
    stop();
}

int Endpoint::open(const std::string &host, int port, std::string &error) {
    stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop_fd_ < 0) {
        error = std::string("metrics eventfd: ") + std::strerror(errno);
        return -1;
    }
    const Listening l = listen_ipv4(host, port, 16, "serve metrics on", error);
    if (l.fd < 0) return -1;
    listen_fd_ = l.fd;
    address_ = l.address;
    return l.port;
}

void Endpoint::start() {
    thread_ = std::thread([this] { run(); });
}

void Endpoint::stop() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    listen_fd_ = stop_fd_ = -1;
}

void Endpoint::run() {
    for (;;) {
        pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        if ((fds[1].revents & POLLIN) == 0) continue;
        const Fd conn(::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (conn.get() < 0) {
            if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 100);  // back off
            continue;
        }
        serve(conn.get());
    }
}

Endpoint::Wait Endpoint::wait(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Wait::Late;
        pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {fd, events, 0}};
        const int r = ::poll(fds, 2, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || fds[0].revents != 0) return Wait::Fail;
        if (r == 0) continue;  // the deadline is checked above
        return Wait::Ready;
    }
}

void Endpoint::serve(int fd) {
    std::string got;
    auto deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
    HeadState state = HeadState::Incomplete;
    char buf[2048];
    while ((state = head_state(got)) == HeadState::Incomplete) {
        const Wait w = wait(fd, POLLIN, deadline);
        if (w == Wait::Late) {
            const std::string r = http_status(408);
            [[maybe_unused]] const auto n =
                ::send(fd, r.data(), r.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        if (w != Wait::Ready) return;
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, kMaxRequestBytes - got.size()), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return;
        got.append(buf, static_cast<std::size_t>(n));
    }
    const std::string out =
        state == HeadState::TooLarge ? http_status(431) : http_reply(got, page_);

    deadline = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
    std::size_t sent = 0;
    while (sent < out.size()) {
        if (wait(fd, POLLOUT, deadline) != Wait::Ready) return;
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
    // The reply is complete: say so, and read what the client still sends
    // for a moment, so that closing does not reset the connection under a
    // reply it has not read yet.
    ::shutdown(fd, SHUT_WR);
    deadline = Clock::now() + std::chrono::milliseconds(200);
    std::size_t drained = 0;
    while (drained < std::size_t{64} * 1024 && wait(fd, POLLIN, deadline) == Wait::Ready) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return;
        drained += static_cast<std::size_t>(n);
    }
}

}  // namespace ttsd::metrics
