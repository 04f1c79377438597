// The status line: whatever a server answers to the status query, read with
// the bounded line reader through a socket pair, then parsed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "stream_io.h"
#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The parser alone, on exactly the input's bytes.
    const auto direct = tts::wire::status_value({reinterpret_cast<const char *>(data), size});
    if (direct && size < 3) std::abort();

    if (size > 60000) return 0;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    if (::write(sv[1], data, size) == static_cast<ssize_t>(size)) {
        ::close(sv[1]);
        sv[1] = -1;
        char line[10];
        std::memset(line, 0x7f, sizeof line);
        const int got = tts::readline_timed(sv[0], line, sizeof line, 1);
        if (got > static_cast<int>(sizeof line)) std::abort();
        if (got > 0) {
            const auto n = static_cast<std::size_t>(got);
            // The reader always terminates what it stored inside the buffer.
            if (std::memchr(line, 0, sizeof line) == nullptr) std::abort();
            (void)tts::wire::status_value({line, std::min(n, std::strlen(line))});
        }
    }
    if (sv[1] >= 0) ::close(sv[1]);
    ::close(sv[0]);
    return 0;
}
