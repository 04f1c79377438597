// Byte builders for what a server sends, and a view of what a client sent.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fake_server.h"
#include "sent.h"
#include "session_peer.h"
#include "ttsapi.h"
#include "wire.h"

namespace tts::test {

static_assert(kHeaderBytes == wire::kHeaderSize);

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

// Every header byte outside the listed fields must be zero.
inline void expect_zero_except(const wire::HeaderRecord &h,
                               std::initializer_list<wire::Field> fields) {
    wire::HeaderRecord rest = h;
    for (const auto &f : fields)
        std::memset(&rest[f.offset], 0, f.width);
    for (std::size_t i = 0; i < rest.size(); ++i)
        EXPECT_EQ(rest[i], 0) << "header offset " << i;
}

}  // namespace tts::test
