// Envelope decryption of arbitrary bytes, in both modes and all key sizes;
// whatever decrypts must encrypt back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ttsapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const unsigned char key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                          11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                          21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
    const int mode = (data[0] & 1) + 1;
    const int bits = 128 + 64 * ((data[0] >> 1) % 3);
    const unsigned char *in = data + 1;
    const int len = static_cast<int>(size - 1);
    unsigned char *plain = nullptr;
    const int n = aeskq_Decrypt(in, len, key, 32, bits, mode, &plain);
    if (n > 0) {
        unsigned char *again = nullptr;
        const int m = aeskq_Encrypt(plain, n, key, 32, bits, mode, &again);
        if (m != len || std::memcmp(again, in, static_cast<size_t>(len)) != 0) std::abort();
        aeskq_free(&again);
    }
    aeskq_free(&plain);
    return 0;
}
