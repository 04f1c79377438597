#include "metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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
    listen_fd_ = l.fd;
    address_ = l.address;
    return l.port;
}

bool Endpoint::start() {
    // One thread serves every connection (poll, no descriptor limit); each
    // has kDeadlineMs of silence at most and kMaxRequestBytes for its head.
    daemon_ = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr, nullptr, &Endpoint::on_request,
        this, MHD_OPTION_LISTEN_SOCKET, listen_fd_, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(kDeadlineMs / 1000),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kMaxRequestBytes, MHD_OPTION_END);
    if (daemon_ == nullptr) return false;
    listen_fd_ = -1;  // the daemon's, closed when it stops
    return true;
}

void Endpoint::stop() {
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

}  // namespace ttsd::metrics
