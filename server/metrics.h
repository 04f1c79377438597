// The server's metrics: a small registry of counters, gauges and histograms
// rendered in the Prometheus text format (version 0.0.4), the server's own
// set of them, and an HTTP endpoint (libmicrohttpd) that serves only
// `GET /metrics`.
//
// Every update is a few atomic operations (a histogram takes a short lock),
// so the hooks cost nothing worth measuring and run whether or not the
// endpoint is enabled.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <microhttpd.h>

namespace ttsd::metrics {

class Counter {
  public:
    void add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
    void inc() { add(1); }
    double value() const { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<double> value_{0};
};

class Gauge {
  public:
    void set(double v) { value_.store(v, std::memory_order_relaxed); }
    void add(double v) { value_.fetch_add(v, std::memory_order_relaxed); }
    double value() const { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<double> value_{0};
};

class Histogram {
  public:
    // `bounds`: the upper bounds of the buckets, ascending; +Inf is implied.
    explicit Histogram(std::vector<double> bounds);
    void observe(double v);

    struct Snapshot {
        std::vector<double> bounds;
        std::vector<unsigned long long> cumulative;  // per bound, then +Inf
        double sum = 0;
        unsigned long long count = 0;
    };
    // A consistent view: the +Inf bucket always equals the count.
    Snapshot snapshot() const;

  private:
    const std::vector<double> bounds_;
    mutable std::mutex mu_;
    std::vector<unsigned long long> counts_;  // per bucket, not cumulative
    double sum_ = 0;
};

enum class Type { Counter, Gauge, Histogram };

class FamilyBase {
  public:
    FamilyBase(std::string name, std::string help, std::vector<std::string> labels, Type type);
    virtual ~FamilyBase() = default;
    void render(std::string &out) const;

  protected:
    using Values = std::vector<std::string>;
    virtual void render_children(std::string &out) const = 0;
    std::string series(std::string_view suffix, const Values &values,
                       std::string_view extra = {}) const;

    const std::string name_;
    const std::string help_;
    const std::vector<std::string> labels_;
    const Type type_;
    mutable std::mutex mu_;
};

// A metric and its children, one per combination of label values. Children
// are made on first use and never removed, so a reference to one stays valid.
template <class M>
class Family final : public FamilyBase {
  public:
    Family(std::string name, std::string help, std::vector<std::string> labels, Type type,
           std::function<std::unique_ptr<M>()> make)
        : FamilyBase(std::move(name), std::move(help), std::move(labels), type),
          make_(std::move(make)) {}

    // The child with these label values (as many as the family has labels).
    M &with(const Values &values);

  private:
    void render_children(std::string &out) const override;
    std::function<std::unique_ptr<M>()> make_;
    std::map<Values, std::unique_ptr<M>> children_;
};

class Registry {
  public:
    // Names follow the Prometheus rules ([a-zA-Z_:][a-zA-Z0-9_:]*, labels
    // without ':' and not starting with "__", no "le" on a histogram); a bad
    // or repeated name is a programming error and throws std::logic_error.
    Family<Counter> &counter(std::string name, std::string help,
                             std::vector<std::string> labels = {});
    Family<Gauge> &gauge(std::string name, std::string help, std::vector<std::string> labels = {});
    Family<Histogram> &histogram(std::string name, std::string help, std::vector<double> bounds,
                                 std::vector<std::string> labels = {});

    // The whole registry in the text format, families in registration order.
    std::string render() const;

  private:
    void admit(const std::string &name, const std::vector<std::string> &labels, Type type);
    // Registers a family whose children `make` builds (with mu_ held).
    template <class M>
    Family<M> &add(std::string name, std::string help, std::vector<std::string> labels, Type type,
                   std::function<std::unique_ptr<M>()> make);
    mutable std::mutex mu_;
    std::vector<std::string> names_;
    std::vector<std::unique_ptr<FamilyBase>> families_;
};

// A number as the text format writes it: integers without a fraction,
// otherwise the shortest form that reads back exactly; +Inf, -Inf, NaN.
std::string format_value(double v);
// Label values escape '\\', '"' and line feeds; help texts '\\' and line feeds.
std::string escape_label(std::string_view s);
std::string escape_help(std::string_view s);

// The server's own metrics.
struct ServerMetrics {
    ServerMetrics();
    Registry registry;
    Family<Counter> &requests;    // by kind and result code; health checks apart
    Family<Counter> &checks;      // status dialogues, by result
    Family<Counter> &sent_bytes;  // voice bytes sent to clients, by kind
    Counter &file_bytes;          // bytes written into files (file and effect requests)
    Counter &synthesis_seconds;   // time workers spent synthesising
    Counter &audio_seconds;       // audio the engine produced
    Histogram &first_audio;       // request accepted -> first audio from the engine
    Counter &connections_total;
    Gauge &connections_open;
    Gauge &jobs_queued;
    Gauge &jobs_running;
    Gauge &jobs_paused;
    Gauge &workers;
    Gauge &workers_busy;
};

// The process's metrics, made on first use.
ServerMetrics &server();

// What one finished request contributes; `first_audio` < 0 when the request
// produced no audio.
struct RequestOutcome {
    std::string_view kind;
    int result = 0;
    long long bytes = 0;  // voice bytes sent, or bytes written to a file
    double audio_seconds = 0;
    double first_audio = -1;
};

// The hooks, one call each at the place where the event happens.
void count_request(const RequestOutcome &r);
void count_health_check(bool ok);
void count_connection();               // accepted (the accept loop)
void count_synthesis(double seconds);  // one job's time on a worker

// What the server holds at a moment, read from its own counts when a page is
// rendered: the gauges are never updated anywhere else.
struct Live {
    long connections = 0;     // accepted and not yet closed, whatever they wait for
    std::size_t running = 0;  // jobs with a worker (each busy with one job)
    std::size_t queued = 0;   // jobs waiting for a worker
    int workers = 0;          // --workers
    std::size_t paused = 0;   // jobs paused until their clients read (workers idle)
};
// Sets the gauges from `live` and renders the server's registry.
std::string render(const Live &live);

// ---- the HTTP endpoint ----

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
    int listen_fd_ = -1;
    MHD_Daemon *daemon_ = nullptr;
};

}  // namespace ttsd::metrics
