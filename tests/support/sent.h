// What a synthesis client sent, split into mode byte, header and the rest.
// C++17, so that the C++ layer's test reads requests with it too.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "fake_server.h"

namespace tts::test {

inline constexpr std::size_t kHeaderBytes = 366;               // wire::kHeaderSize
inline constexpr std::size_t kRequestSize = 1 + kHeaderBytes;  // mode byte and header

struct Sent {
    unsigned mode = 0;
    std::array<unsigned char, kHeaderBytes> header{};
    ByteVec rest;  // payload and whatever followed it

    // `skip`: bytes between the mode byte and the header (the handshake's
    // reply is not among them; encrypted tests pass what they must).
    explicit Sent(const ByteVec &b, std::size_t skip = 0) {
        if (b.size() < kRequestSize + skip) {
            ADD_FAILURE() << "only " << b.size() << " bytes arrived";
            return;
        }
        mode = b[0];
        std::copy(b.begin() + 1 + skip, b.begin() + kRequestSize + skip, header.begin());
        rest.assign(b.begin() + kRequestSize + skip, b.end());
    }
    unsigned at(std::size_t off) const { return header.at(off); }
    // The text at a header offset, up to its NUL or the header's end.
    std::string str(std::size_t off) const {
        const auto from = header.begin() + static_cast<std::ptrdiff_t>(off);
        return {from, std::find(from, header.end(), 0)};
    }
    std::string rest_str() const { return {rest.begin(), rest.end()}; }
};

}  // namespace tts::test
