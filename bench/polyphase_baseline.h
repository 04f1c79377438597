// The server's former rate converter (a hand-written polyphase windowed-sinc
// filter), kept here only as the baseline of the resampling figures.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace baseline {

class PolyphaseResampler {
  public:
    PolyphaseResampler(int in_rate, int out_rate);
    void push(std::span<const std::int16_t> in, std::vector<std::int16_t> &out);
    void flush(std::vector<std::int16_t> &out);

  private:
    void produce(std::vector<std::int16_t> &out, bool final);

    bool passthrough_ = false;
    std::uint64_t up_ = 1;
    std::uint64_t down_ = 1;
    int half_ = 0;
    std::vector<float> taps_;
    std::vector<float> hist_;
    std::uint64_t base_ = 0;
    std::uint64_t in_count_ = 0;
    std::uint64_t next_out_ = 0;
};

}  // namespace baseline
