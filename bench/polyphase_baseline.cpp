/*
 * Converts 16-bit samples between two rates by the reduced ratio up_/down_, with a bank of up_
 * windowed-sinc filters, one per fractional position of an output between two inputs. The
 * constructor builds the bank; push appends input to the history and calls produce, which emits
 * every output whose whole filter window has arrived; flush emits the rest, reading samples past
 * the end as zero. hist_[0] is input sample base_, and produce trims the history after each call.
 * Non-positive or equal rates skip all of this and copy samples through.
 */
#include "polyphase_baseline.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace baseline {

namespace {

constexpr double kPi = 3.14159265358979323846;

// lrint rounds in the current rounding mode, to nearest by default, and the clamp saturates, so
// 40000.4 becomes 32767 rather than wrapping.
std::int16_t clamp16(double v) {
    const long r = std::lrint(v);
    return static_cast<std::int16_t>(std::clamp(r, -32768L, 32767L));
}

}  // namespace

PolyphaseResampler::PolyphaseResampler(int in_rate, int out_rate) {
    if (in_rate <= 0 || out_rate <= 0 || in_rate == out_rate) {
        passthrough_ = true;
        return;
    }
    // For 44100 to 16000: g is 100, up_ 160 and down_ 441, so output n sits at input position
    // n*441/160.
    const int g = std::gcd(in_rate, out_rate);
    up_ = static_cast<std::uint64_t>(out_rate / g);
    down_ = static_cast<std::uint64_t>(in_rate / g);
    // Low-pass just below the lower of the two Nyquist frequencies, in units
    // of the input's Nyquist frequency; a Blackman-Harris window over 16 zero
    // crossings of the sinc on each side.
    const double cutoff = 0.95 * std::min(1.0, static_cast<double>(out_rate) / in_rate);
    // A narrower cutoff stretches the sinc, so the window widens to keep 16 zero crossings per
    // side: for 44100 to 16000, cutoff is about 0.3447, half_ is ceil(46.42) = 47 and each phase
    // has 94 taps.
    half_ = static_cast<int>(std::ceil(16.0 / cutoff));
    const int width = 2 * half_;
    // Flat layout: the taps of phase p start at p * width.
    taps_.assign(up_ * static_cast<std::size_t>(width), 0.0f);
    for (std::uint64_t p = 0; p < up_; ++p) {
        const double frac = static_cast<double>(p) / static_cast<double>(up_);
        double sum = 0;
        std::vector<double> h(static_cast<std::size_t>(width));
        for (int j = 0; j < width; ++j) {
            const double t = (j - half_ + 1) - frac;  // distance from the output instant
            const double x = cutoff * t;
            const double sinc = std::abs(x) < 1e-12 ? 1.0 : std::sin(kPi * x) / (kPi * x);
            // Maps t from -half_ to half_ onto 0 to 1, where the window falls to zero.
            const double u = (t + half_) / (2.0 * half_);
            const double w = u <= 0 || u >= 1 ? 0.0
                                              : 0.35875 - 0.48829 * std::cos(2 * kPi * u) +
                                                    0.14128 * std::cos(4 * kPi * u) -
                                                    0.01168 * std::cos(6 * kPi * u);
            h[static_cast<std::size_t>(j)] = sinc * w;
            sum += sinc * w;
        }
        // Each phase is scaled on its own, so every phase's taps sum to 1.
        for (int j = 0; j < width; ++j)
            taps_[p * static_cast<std::size_t>(width) + static_cast<std::size_t>(j)] =
                static_cast<float>(h[static_cast<std::size_t>(j)] / sum);  // unity gain at DC
    }
}

void PolyphaseResampler::push(std::span<const std::int16_t> in, std::vector<std::int16_t> &out) {
    if (passthrough_) {
        out.insert(out.end(), in.begin(), in.end());
        return;
    }
    hist_.insert(hist_.end(), in.begin(), in.end());
    // Counts every sample ever pushed, so indices in produce are absolute, not offsets into hist_.
    in_count_ += in.size();
    produce(out, false);
}

void PolyphaseResampler::flush(std::vector<std::int16_t> &out) {
    if (!passthrough_) produce(out, true);
}

void PolyphaseResampler::produce(std::vector<std::int16_t> &out, bool final) {
    const auto width = static_cast<std::size_t>(2 * half_);
    const auto count = static_cast<std::int64_t>(in_count_);
    const auto base = static_cast<std::int64_t>(base_);
    for (;;) {
        // With 160/441, output 1 gives num 441: i0 is 2 and phase is 121, so it lies 121/160 of a
        // sample past input 2.
        const std::uint64_t num = next_out_ * down_;
        const auto i0 = static_cast<std::int64_t>(num / up_);
        const std::uint64_t phase = num % up_;
        // The window spans i0-half_+1 to i0+half_. While streaming, an output waits until i0+half_
        // has arrived; on flush, outputs continue until the output instant reaches the end of the
        // input.
        if (final ? num >= in_count_ * up_ : i0 + half_ >= count) break;
        const float *t = &taps_[phase * width];
        double acc = 0;
        for (std::size_t j = 0; j < width; ++j) {
            const std::int64_t idx = i0 + static_cast<std::int64_t>(j) - half_ + 1;
            // Indices below base are trimmed samples; in practice only the negative ones before
            // the stream began reach this.
            if (idx < base || idx >= count) continue;  // zero outside the signal
            acc += t[j] * hist_[static_cast<std::size_t>(idx - base)];
        }
        out.push_back(clamp16(acc));
        ++next_out_;
    }
    // Keep only the input the next output still needs.
    const auto next_i0 = static_cast<std::int64_t>(next_out_ * down_ / up_);
    // The first sample the next output's window reads, never before what is already kept.
    const std::int64_t keep_from = std::max<std::int64_t>(base, next_i0 - half_ + 1);
    const auto drop = static_cast<std::size_t>(
        std::min<std::int64_t>(keep_from - base, static_cast<std::int64_t>(hist_.size())));
    if (drop > 0) {
        hist_.erase(hist_.begin(), hist_.begin() + static_cast<std::ptrdiff_t>(drop));
        base_ += drop;
    }
}

}  // namespace baseline
