// The decimal-field reader against a reference built on strtoll: the same
// value, clamped to the range of int, and never a byte past the field.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Exactly `size` bytes, in their own allocation: a read past the end is
    // caught by the address sanitizer.
    const int got = tts::wire::parse_decimal({data, size});

    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0'));
    errno = 0;
    long long want = std::strtoll(text.c_str(), nullptr, 10);
    if (want > INT_MAX) want = INT_MAX;
    if (want < INT_MIN) want = INT_MIN;
    if (got != static_cast<int>(want)) std::abort();
    return 0;
}
