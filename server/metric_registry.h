// Metric types (counters, gauges, histograms), their families by label
// values, and the registry that renders them all in the Prometheus text
// format (version 0.0.4).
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

}  // namespace ttsd::metrics
