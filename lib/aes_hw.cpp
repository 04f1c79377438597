// The envelope's block loops on the processor's AES instructions. Which path
// runs is decided in aes_envelope.cpp.
//
// The round keys come from the table cipher's key set-ups: its words, written
// out top byte first, are the standard's round keys, and its decryption
// schedule is already the equivalent inverse cipher's (reversed, with
// InvMixColumns applied to the inner round keys), which is what AESDEC wants.
// So both paths share one key schedule and cannot disagree on it.
//
// The instructions are enabled per function with a target attribute, so the
// rest of the library is built for the baseline processor and this code only
// runs after a run-time check.
#include <cstdint>
#include <cstdlib>

#include "aes.h"

#if defined(__x86_64__) || defined(__i386__)
#include <smmintrin.h>
#include <wmmintrin.h>
#define TTSAPI_AES_HW 1
#else
#define TTSAPI_AES_HW 0
#endif

namespace tts::aes {

namespace {

bool processor_has_aes() {
#if TTSAPI_AES_HW
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
#else
    return false;
#endif
}

}  // namespace

bool hardware_available() {
    static const bool has = processor_has_aes();
    return has;
}

}  // namespace tts::aes

#if TTSAPI_AES_HW

namespace tts::aes::hw {

namespace {

#define TTSAPI_AES_TARGET __attribute__((target("aes,sse4.1")))
#define TTSAPI_AES_INLINE __attribute__((target("aes,sse4.1"), always_inline)) inline

// Round keys as the instructions take them.
struct Keys {
    __m128i k[15];
};

TTSAPI_AES_INLINE void load_keys(const std::uint32_t *schedule, int nr, Keys &out) {
    alignas(16) unsigned char bytes[16];
    const auto rounds = static_cast<std::size_t>(nr);
    for (std::size_t r = 0; r <= rounds; ++r) {
        for (std::size_t w = 0; w < 4; ++w) {
            const std::uint32_t v = schedule[4 * r + w];
            bytes[4 * w] = static_cast<unsigned char>(v >> 24);
            bytes[4 * w + 1] = static_cast<unsigned char>(v >> 16);
            bytes[4 * w + 2] = static_cast<unsigned char>(v >> 8);
            bytes[4 * w + 3] = static_cast<unsigned char>(v);
        }
        out.k[r] = _mm_load_si128(reinterpret_cast<const __m128i *>(bytes));
    }
}

TTSAPI_AES_INLINE __m128i load(const unsigned char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

TTSAPI_AES_INLINE void store(unsigned char *p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// One inner round and the last round, in either direction: the direction is
// a template argument, so each instantiation holds one instruction.
template <bool kDecrypt>
TTSAPI_AES_INLINE __m128i round(__m128i b, __m128i key) {
    return kDecrypt ? _mm_aesdec_si128(b, key) : _mm_aesenc_si128(b, key);
}

template <bool kDecrypt>
TTSAPI_AES_INLINE __m128i last_round(__m128i b, __m128i key) {
    return kDecrypt ? _mm_aesdeclast_si128(b, key) : _mm_aesenclast_si128(b, key);
}

template <int kNr, bool kDecrypt>
TTSAPI_AES_INLINE __m128i cipher1(const Keys &k, __m128i b) {
    b = _mm_xor_si128(b, k.k[0]);
#pragma GCC unroll 14
    for (int r = 1; r < kNr; ++r)
        b = round<kDecrypt>(b, k.k[r]);
    return last_round<kDecrypt>(b, k.k[kNr]);
}

// Eight independent blocks side by side: the instructions are pipelined, so
// eight in flight cost about as much as one.
constexpr std::size_t kLanes = 8;

template <int kNr, bool kDecrypt>
TTSAPI_AES_INLINE void rounds8(const Keys &k, __m128i (&b)[kLanes]) {
#pragma GCC unroll 8
    for (std::size_t l = 0; l < kLanes; ++l)
        b[l] = _mm_xor_si128(b[l], k.k[0]);
#pragma GCC unroll 14
    for (int r = 1; r < kNr; ++r) {
        const __m128i key = k.k[r];
#pragma GCC unroll 8
        for (std::size_t l = 0; l < kLanes; ++l)
            b[l] = round<kDecrypt>(b[l], key);
    }
#pragma GCC unroll 8
    for (std::size_t l = 0; l < kLanes; ++l)
        b[l] = last_round<kDecrypt>(b[l], k.k[kNr]);
}

template <int kNr, bool kDecrypt>
TTSAPI_AES_TARGET void ecb_rounds(const std::uint32_t *schedule, const unsigned char *in,
                                  std::size_t blocks, unsigned char *out) {
    Keys k;
    load_keys(schedule, kNr, k);
    std::size_t i = 0;
    for (; i + kLanes <= blocks; i += kLanes) {
        __m128i b[kLanes];
#pragma GCC unroll 8
        for (std::size_t l = 0; l < kLanes; ++l)
            b[l] = load(in + 16 * (i + l));
        rounds8<kNr, kDecrypt>(k, b);
#pragma GCC unroll 8
        for (std::size_t l = 0; l < kLanes; ++l)
            store(out + 16 * (i + l), b[l]);
    }
    for (; i < blocks; ++i) {
        const __m128i b = load(in + 16 * i);
        store(out + 16 * i, cipher1<kNr, kDecrypt>(k, b));
    }
}

template <int kNr>
TTSAPI_AES_TARGET void cbc_encrypt_rounds(const std::uint32_t *schedule, unsigned char *chain,
                                          const unsigned char *in, std::size_t blocks,
                                          unsigned char *out) {
    Keys k;
    load_keys(schedule, kNr, k);
    __m128i c = load(chain);
    for (std::size_t i = 0; i < blocks; ++i) {
        c = cipher1<kNr, false>(k, _mm_xor_si128(load(in + 16 * i), c));
        store(out + 16 * i, c);
    }
    store(chain, c);
}

// Every ciphertext block of a group is loaded before any plaintext block is
// stored, so the output may be the input itself.
template <int kNr>
TTSAPI_AES_TARGET void cbc_decrypt_rounds(const std::uint32_t *schedule, unsigned char *chain,
                                          const unsigned char *in, std::size_t blocks,
                                          unsigned char *out) {
    Keys k;
    load_keys(schedule, kNr, k);
    __m128i prev = load(chain);
    std::size_t i = 0;
    for (; i + kLanes <= blocks; i += kLanes) {
        __m128i c[kLanes], b[kLanes];
#pragma GCC unroll 8
        for (std::size_t l = 0; l < kLanes; ++l)
            b[l] = c[l] = load(in + 16 * (i + l));
        rounds8<kNr, true>(k, b);
        store(out + 16 * i, _mm_xor_si128(b[0], prev));
#pragma GCC unroll 8
        for (std::size_t l = 1; l < kLanes; ++l)
            store(out + 16 * (i + l), _mm_xor_si128(b[l], c[l - 1]));
        prev = c[kLanes - 1];
    }
    for (; i < blocks; ++i) {
        const __m128i c = load(in + 16 * i);
        store(out + 16 * i, _mm_xor_si128(cipher1<kNr, true>(k, c), prev));
        prev = c;
    }
    store(chain, prev);
}

}  // namespace

void ecb_encrypt(const std::uint32_t *schedule, int nr, const unsigned char *in, std::size_t blocks,
                 unsigned char *out) {
    with_rounds(nr, [&]<int kNr>() { ecb_rounds<kNr, false>(schedule, in, blocks, out); });
}

void ecb_decrypt(const std::uint32_t *schedule, int nr, const unsigned char *in, std::size_t blocks,
                 unsigned char *out) {
    with_rounds(nr, [&]<int kNr>() { ecb_rounds<kNr, true>(schedule, in, blocks, out); });
}

void cbc_encrypt(const std::uint32_t *schedule, int nr, unsigned char *chain,
                 const unsigned char *in, std::size_t blocks, unsigned char *out) {
    with_rounds(nr, [&]<int kNr>() { cbc_encrypt_rounds<kNr>(schedule, chain, in, blocks, out); });
}

void cbc_decrypt(const std::uint32_t *schedule, int nr, unsigned char *chain,
                 const unsigned char *in, std::size_t blocks, unsigned char *out) {
    with_rounds(nr, [&]<int kNr>() { cbc_decrypt_rounds<kNr>(schedule, chain, in, blocks, out); });
}

}  // namespace tts::aes::hw

#else  // no AES instructions on this architecture: never selected

namespace tts::aes::hw {
void ecb_encrypt(const std::uint32_t *, int, const unsigned char *, std::size_t, unsigned char *) {
    std::abort();
}
void ecb_decrypt(const std::uint32_t *, int, const unsigned char *, std::size_t, unsigned char *) {
    std::abort();
}
void cbc_encrypt(const std::uint32_t *, int, unsigned char *, const unsigned char *, std::size_t,
                 unsigned char *) {
    std::abort();
}
void cbc_decrypt(const std::uint32_t *, int, unsigned char *, const unsigned char *, std::size_t,
                 unsigned char *) {
    std::abort();
}
}  // namespace tts::aes::hw

#endif
