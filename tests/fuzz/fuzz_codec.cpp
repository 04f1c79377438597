// The record codec fed bytes directly: no socket, no timeout, no size cap.
// The first byte picks the record kind and where the rest is split; every
// split must give the record (or the failure) of the whole feed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "records.h"

namespace {

// Thirty-two characters plus the literal's terminating NUL fill the 33 bytes. Only kind 3 uses
// this as its session key.
const unsigned char kKey[33] = "0123456789abcdef0123456789abcdef";
// Zero-initialised storage that load records are read into; it is shared by every run of the
// process.
unsigned char g_load[tts::wire::kLoadRecordSize];

void expect(unsigned kind, tts::records::Reader &r) {
    // The low nibble is taken modulo 6, so each expectation is reached by two or three nibble
    // values; 5 and 11 pick the status line.
    switch (kind % 6) {
        case 0:
            r.expect_handshake();
            break;
        case 1:
            r.expect_response({});
            break;
        case 2:
            r.expect_response({.with_marks = true});
            break;
        case 3:
            r.expect_response({.session_key = kKey, .with_marks = true});
            break;
        case 4:
            r.expect_load(g_load);
            break;
        default:
            r.expect_status_line();
            break;
    }
}

// Everything compared between the single feed and the split feed: the outcome, the bytes consumed,
// and the shape and content of any response.
struct Summary {
    int result;
    std::size_t taken;
    int voice_len;
    int mark_count;
    unsigned voice_sum;
};

Summary run(unsigned kind, std::span<const unsigned char> in, std::size_t step) {
    tts::records::Reader r;
    expect(kind, r);
    std::size_t taken = 0;
    // The input is handed over in slices of `step` bytes for as long as the reader asks for more.
    // `taken` adds up what feed reports, so bytes after a finished record are not counted.
    for (std::size_t at = 0; at < in.size() && r.result() == tts::records::kMore; at += step) {
        taken += r.feed(in.subspan(at, std::min(step, in.size() - at)));
    }
    // When the input runs out while the reader still wants more, end_of_stream decides the final
    // result.
    const int result = r.result() == tts::records::kMore ? r.end_of_stream() : r.result();
    Summary s{result, taken, 0, 0, 0};
    if (result != tts::records::kDone) return s;
    auto &resp = r.response();
    s.mark_count = resp.mark_count;
    if (resp.voice) {
        s.voice_len = resp.voice_len;
        // Touch every byte handed over, and the terminating zero.
        for (int i = 0; i < resp.voice_len; ++i)
            s.voice_sum += static_cast<unsigned char>(resp.voice.get()[i]);
        if (resp.voice.get()[resp.voice_len] != 0) std::abort();
    }
    for (int i = 0; i < resp.mark_count; ++i) {
        const unsigned char *e =
            resp.marks.get() + static_cast<std::size_t>(i) * tts::records::kEntrySize;
        // Each mark entry's last name byte must be zero, so the name is terminated inside the
        // entry.
        if (e[tts::records::kEntryName + tts::records::kEntryNameSize - 1] != 0) std::abort();
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const unsigned kind = data[0] & 0x0F;
    // The high nibble gives a slice size from 1 to 16 bytes.
    const std::size_t step = (data[0] >> 4) + 1;
    const std::span<const unsigned char> in(data + 1, size - 1);
    // A step of one past the input size hands over everything in a single feed; an empty input is
    // never fed at all.
    const Summary whole = run(kind, in, in.size() + 1);
    const Summary split = run(kind, in, step);
    // Any difference aborts, so the fuzzer reports the input as a crash.
    if (whole.result != split.result || whole.taken != split.taken ||
        whole.voice_len != split.voice_len || whole.mark_count != split.mark_count ||
        whole.voice_sum != split.voice_sum) {
        std::abort();
    }
    return 0;
}
