/*
 * Implements the metric registry: the checks on metric and label names, number formatting and
 * escaping for the text format, histogram bucketing, and the rendering of every family. A Registry
 * checks each name and label set in admit, then add builds a Family that holds a factory for its
 * children. Family::with makes one child per distinct vector of label values, on its first call.
 * Registry::render walks the families in registration order; each writes its HELP and TYPE lines
 * and then its children under its own lock, and a histogram is rendered from a snapshot taken
 * under the histogram's lock.
 */
#include "metric_registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace ttsd::metrics {

namespace {


// Letters and '_' are allowed anywhere, digits only after the first character, and ':' only when
// `colon` is set (metric names, never label names).
bool name_char(char c, bool first, bool colon) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    return alpha || (colon && c == ':') || (!first && c >= '0' && c <= '9');
}

bool valid_name(std::string_view s, bool colon) {
    // An empty name is rejected; `i == 0` marks the first character, so "9x" fails while "x9"
    // passes.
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
    // Reached only for a value outside the enumerators, since every case returns.
    return "untyped";
}

}  // namespace

// ---- values and names ----

std::string format_value(double v) {
    // NaN and the infinities are handled first, because the steps below would not give the text
    // format's spellings.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // Whole numbers below 1e15 in magnitude print through long long with no fraction, e.g. 3.0 ->
    // "3"; larger ones fall through to to_chars.
    if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    char buf[32];
    // to_chars with no format gives the shortest text that reads back to the same double, e.g. 0.1
    // -> "0.1".
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string escape_label(std::string_view s) {
    std::string out;
    for (const char c : s) {
        // A backslash or quote gets a backslash in front, so a"b becomes a\"b; a line feed becomes
        // the two characters \n.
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
        // Unlike label values, quotes are left as they are in help text.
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
    // The bounds must strictly ascend: is_sorted accepts equal neighbours and adjacent_find
    // rejects them, so {1, 1, 2} throws. counts_ has one slot more than the bounds, for +Inf;
    // empty bounds leave only that slot.
    if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
        std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end())
        throw std::logic_error("histogram bounds must ascend");
}

void Histogram::observe(double v) {
    // The first bucket whose upper bound is not below v (bounds are inclusive).
    const auto at = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
    // The bucket and the sum change under one lock, so a snapshot never sees one without the
    // other.
    std::lock_guard lock(mu_);
    ++counts_[static_cast<std::size_t>(at)];
    sum_ += v;
}

Histogram::Snapshot Histogram::snapshot() const {
    Snapshot s;
    s.bounds = bounds_;
    std::lock_guard lock(mu_);
    // A running sum turns the per-bucket counts into cumulative ones, so the last equals the
    // total, e.g. {2, 0, 3} -> {2, 2, 5} with a count of 5.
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
    // The children are rendered under the family lock, so with() cannot insert a child in the
    // middle of the iteration.
    std::lock_guard lock(mu_);
    render_children(out);
}

std::string FamilyBase::series(std::string_view suffix, const Values &values,
                               std::string_view extra) const {
    // Values are read by label position, so they need labels_.size() entries (with() checks this).
    // `extra` comes last, e.g. name_bucket{kind="a",le="1"}; with no labels and no extra, the bare
    // name is returned.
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
    // A wrong count throws before the lock is taken and before any child is made.
    if (values.size() != labels_.size()) throw std::logic_error(name_ + ": wrong label count");
    std::lock_guard lock(mu_);
    // operator[] inserts an empty pointer on first use, which make_ then fills; the map never
    // erases, so the reference returned stays valid.
    auto &slot = children_[values];
    if (!slot) slot = make_();
    return *slot;
}

template <>
void Family<Counter>::render_children(std::string &out) const {
    // One line per child, in map order, that is, sorted by label values.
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
        // One snapshot per child keeps its bucket, sum and count lines consistent with each other.
        const auto s = h->snapshot();
        // The loop runs one step past the bounds to write the +Inf bucket.
        for (std::size_t i = 0; i <= s.bounds.size(); ++i) {
            const std::string le = i < s.bounds.size() ? format_value(s.bounds[i]) : "+Inf";
            out += series("_bucket", values, "le=\"" + le + "\"") + " " +
                   std::to_string(s.cumulative[i]) + "\n";
        }
        out += series("_sum", values) + " " + format_value(s.sum) + "\n";
        out += series("_count", values) + " " + std::to_string(s.count) + "\n";
    }
}

// Explicit instantiations, because the template members are defined in this file only.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// ---- registry ----

void Registry::admit(const std::string &name, const std::vector<std::string> &labels, Type type) {
    // Metric names may contain ':' and label names may not. A label starting with "__" is refused,
    // and so is "le" on a histogram, which would clash with the bucket label.
    if (!valid_name(name, true)) throw std::logic_error("bad metric name: " + name);
    for (const auto &l : labels) {
        if (!valid_name(l, false) || l.rfind("__", 0) == 0 ||
            (type == Type::Histogram && l == "le"))
            throw std::logic_error(name + ": bad label name: " + l);
    }
    // Duplicates are found by sorting a copy, which leaves the caller's label order intact for
    // rendering.
    std::vector<std::string> sorted = labels;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        throw std::logic_error(name + ": repeated label");
    // The name is recorded only after every check passes, so a rejected call leaves the registry
    // as it was.
    if (std::find(names_.begin(), names_.end(), name) != names_.end())
        throw std::logic_error("repeated metric: " + name);
    names_.push_back(name);
}

template <class M>
Family<M> &Registry::add(std::string name, std::string help, std::vector<std::string> labels,
                         Type type, std::function<std::unique_ptr<M>()> make) {
    admit(name, labels, type);
    // This is read before `labels` is moved into the family.
    const bool plain = labels.empty();
    auto f = std::make_unique<Family<M>>(std::move(name), std::move(help), std::move(labels), type,
                                         std::move(make));
    auto &ref = *f;
    if (plain) ref.with({});  // a metric without labels shows from the start
    // families_ owns each family through a unique_ptr, so `ref` stays valid when the vector grows.
    families_.push_back(std::move(f));
    return ref;
}

Family<Counter> &Registry::counter(std::string name, std::string help,
                                   std::vector<std::string> labels) {
    // The registry lock covers both admit and add, so the check of a name and its registration
    // happen together.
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
    // Bad bounds throw here, before admit records the name; the lambda keeps its own copy of the
    // bounds for every child it makes.
    Histogram check(bounds);  // throws on bad bounds before anything is registered
    return add<Histogram>(std::move(name), std::move(help), std::move(labels), Type::Histogram,
                          [bounds] { return std::make_unique<Histogram>(bounds); });
}

std::string Registry::render() const {
    std::string out;
    // Holding the registry lock keeps families from being added during a render; each family also
    // takes its own lock.
    std::lock_guard lock(mu_);
    for (const auto &f : families_)
        f->render(out);
    return out;
}

}  // namespace ttsd::metrics
