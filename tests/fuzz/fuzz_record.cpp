// The record reader fed through a socket pair: a response record, voice data
// (plain or enciphered) and a mark block, from whatever bytes the peer sends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "exchange.h"
#include "ttsapi.h"

namespace {

const char kKey[33] = "0123456789abcdef0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 60000) return 0;  // the whole input must fit the socket buffer
    const uint8_t flags = data[0];
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    const ssize_t w = ::write(sv[1], data + 1, size - 1);
    ::close(sv[1]);  // the reader sees the end of the stream after the input
    if (w == static_cast<ssize_t>(size - 1)) {
        g_nSendReceiveTimeout = 1;
        tts::RecordOptions opt;
        opt.session_key = (flags & 1) ? kKey : nullptr;
        opt.with_marks = (flags & 2) != 0;
        tts::Record rec;
        const int rc = tts::read_record(sv[0], opt, rec);
        if (rc == 0 && rec.voice) {
            // Touch every byte handed over, and the terminating zero.
            unsigned sum = 0;
            for (int i = 0; i <= rec.voice_len; ++i) {
                sum += static_cast<unsigned char>(rec.voice.get()[i]);
            }
            if (rec.voice.get()[rec.voice_len] != 0 || sum == 0xFFFFFFFFu) std::abort();
        }
        if (rc == 0 && rec.mark_count > 0) {
            for (int i = 0; i < rec.mark_count; ++i) {
                if (rec.marks.get()[i].mark_name[511] != 0) std::abort();
            }
        }
    }
    ::close(sv[0]);
    return 0;
}
