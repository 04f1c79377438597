// Byte builders for what a server sends, and a view of what a client sent.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fake_server.h"
#include "session_peer.h"
#include "ttsapi.h"
#include "wire.h"

namespace tts::test {

inline constexpr std::size_t kRequestSize = 1 + wire::kHeaderSize;  // mode byte and header

// A ResponseRecord followed by its voice data.
inline ByteVec record(int code, const std::string &voice, int last_chunk) {
    return cat({response(code, static_cast<int>(voice.size()), last_chunk), bytes_of(voice)});
}

struct Mark {
    int v1, v2, v3;
    std::string name;
};

// A mark block: the count field and the records.
inline ByteVec mark_block(int count, const std::vector<Mark> &marks) {
    ByteVec out(wire::kMarkCountSize);
    wire::encode_mark_count(count, out);
    for (const auto &m : marks) {
        ByteVec rec(wire::kMarkRecordSize);
        wire::encode_mark(m.v1, m.v2, m.v3, m.name, rec);
        out.insert(out.end(), rec.begin(), rec.end());
    }
    return out;
}

inline ByteVec handshake() {
    ByteVec out(wire::kHandshakeSize);
    wire::encode_handshake(out);
    return out;
}

// The first bytes a synthesis client sends: mode byte, header, payload.
struct Sent {
    unsigned mode = 0;
    wire::HeaderRecord header{};
    ByteVec rest;  // payload and whatever followed it
    explicit Sent(const ByteVec &b, std::size_t skip = 0) {
        if (b.size() < kRequestSize + skip) {
            ADD_FAILURE() << "only " << b.size() << " bytes arrived";
            return;
        }
        mode = b[0];
        std::copy(b.begin() + 1 + skip, b.begin() + kRequestSize + skip, header.begin());
        rest.assign(b.begin() + kRequestSize + skip, b.end());
    }
    std::string str(std::size_t off) const { return reinterpret_cast<const char *>(&header[off]); }
    std::string rest_str() const { return std::string(rest.begin(), rest.end()); }
};

// Every header byte outside the listed fields must be zero.
inline void expect_zero_except(const wire::HeaderRecord &h,
                               std::initializer_list<wire::Field> fields) {
    wire::HeaderRecord rest = h;
    for (const auto &f : fields)
        std::memset(&rest[f.offset], 0, f.width);
    for (std::size_t i = 0; i < rest.size(); ++i)
        EXPECT_EQ(rest[i], 0) << "header offset " << i;
}

// Checks that no descriptor is left open by a test.
class FdCheck : public ::testing::Test {
  protected:
    void SetUp() override { fds_ = open_fd_count(); }
    void TearDown() override { EXPECT_EQ(open_fd_count(), fds_) << "descriptor leaked"; }
    int fds_ = 0;
};

}  // namespace tts::test
