/*
 * Implements the AES block cipher with 32-bit lookup tables built at compile time, a padded
 * ECB/CBC envelope over it, and a session-key derivation, all exported as C calls at the end. The
 * key set-up functions fill a caller's schedule and return the round count. The block functions
 * need both that count and the schedule, and decryption needs the schedule from key_setup_dec. The
 * envelope checks its arguments, puts one zeroed buffer into the caller's pointer, runs the block
 * loops, then adds or checks p bytes of value p on the last block. The session key is the
 * envelope's CBC encryption of a challenge under a fixed built-in key.
 */
#include "aeskq.h"

#include <array>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>

#include "ttsapi.h"

namespace tts::aes {

namespace {

using Table = std::array<std::uint32_t, 256>;
using ByteBox = std::array<std::uint8_t, 256>;

// ---------------------------------------------------------------------------
// The constant tables, derived at compile time from GF(2^8) arithmetic modulo
// x^8 + x^4 + x^3 + x + 1. Only the word tables end up in the binary.

consteval std::uint8_t xtime(std::uint8_t a) {
    // Multiplies by x: shift left, and when the top bit falls out reduce by 0x1b; e.g. 0x80 gives
    // 0x100 ^ 0x1b, cut to 8 bits, 0x1b.
    return static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1b : 0x00));
}

// Shift-and-add multiplication: for each set bit of b, from the lowest, the matching doubling of a
// is added in; e.g. gmul(3, v) is v ^ xtime(v).
consteval std::uint8_t gmul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t product = 0;
    for (; b != 0; b >>= 1) {
        if ((b & 1) != 0) product ^= a;
        a = xtime(a);
    }
    return product;
}

// a^254 is the multiplicative inverse of a, and maps 0 to 0 as the S-box needs.
consteval std::uint8_t ginv(std::uint8_t a) {
    std::uint8_t result = 1;
    // Square-and-multiply over the bits of 254 (0b11111110): the squarings a^2 through a^128 are
    // multiplied together, giving a^254.
    for (unsigned e = 254; e != 0; e >>= 1) {
        if ((e & 1) != 0) result = gmul(result, a);
        a = gmul(a, a);
    }
    return result;
}

consteval ByteBox make_sbox() {
    ByteBox s{};
    for (unsigned x = 0; x < 256; ++x) {
        const std::uint8_t b = ginv(static_cast<std::uint8_t>(x));
        // The affine step: the inverse XORed with its four left rotations and the constant 0x63.
        s[x] = b ^ std::rotl(b, 1) ^ std::rotl(b, 2) ^ std::rotl(b, 3) ^ std::rotl(b, 4) ^ 0x63;
    }
    return s;
}

consteval ByteBox make_inverse_sbox() {
    const ByteBox s = make_sbox();
    ByteBox inv{};
    // Inverting the permutation works because the S-box is a bijection, so every entry of inv is
    // written exactly once.
    for (unsigned x = 0; x < 256; ++x) inv[s[x]] = static_cast<std::uint8_t>(x);
    return inv;
}

// Entry x is (c0*box[x], c1*box[x], c2*box[x], c3*box[x]), c0 in the top byte.
consteval Table make_column_table(const ByteBox &box, std::array<std::uint8_t, 4> c) {
    Table t{};
    for (unsigned x = 0; x < 256; ++x) {
        const std::uint8_t v = box[x];
        // The four products packed with c[0] highest; for Te0 this is the word (2s, s, s, 3s) with
        // s = box[x].
        t[x] = std::uint32_t{gmul(c[0], v)} << 24 | std::uint32_t{gmul(c[1], v)} << 16 |
               std::uint32_t{gmul(c[2], v)} << 8 | std::uint32_t{gmul(c[3], v)};
    }
    return t;
}

consteval Table rotated(const Table &t, int bits) {
    Table r{};
    // Rotating right by 8 moves each byte one place down, so Te1 holds (3s, 2s, s, s), the
    // contribution of the next row of a column.
    for (unsigned x = 0; x < 256; ++x) r[x] = std::rotr(t[x], bits);
    return r;
}

consteval std::array<std::uint32_t, 10> make_rcon() {
    std::array<std::uint32_t, 10> r{};
    std::uint8_t x = 1;
    // Successive powers of x in each word's top byte: 0x01, 0x02 up to 0x80, then 0x1b and 0x36
    // once xtime reduces.
    for (auto &word : r) {
        word = std::uint32_t{x} << 24;
        x = xtime(x);
    }
    return r;
}

alignas(64) constexpr Table Te0 = make_column_table(make_sbox(), {2, 1, 1, 3});
alignas(64) constexpr Table Te1 = rotated(Te0, 8);
alignas(64) constexpr Table Te2 = rotated(Te0, 16);
alignas(64) constexpr Table Te3 = rotated(Te0, 24);
// Te4 carries the S-box value in all four bytes, so the final round and sub_word mask out
// whichever byte they need; Td4 does the same for the inverse S-box.
alignas(64) constexpr Table Te4 = make_column_table(make_sbox(), {1, 1, 1, 1});
// Td0 combines the inverse S-box with the InvMixColumns coefficients 0e, 09, 0d, 0b.
alignas(64) constexpr Table Td0 = make_column_table(make_inverse_sbox(), {0x0e, 0x09, 0x0d, 0x0b});
alignas(64) constexpr Table Td1 = rotated(Td0, 8);
alignas(64) constexpr Table Td2 = rotated(Td0, 16);
alignas(64) constexpr Table Td3 = rotated(Td0, 24);
alignas(64) constexpr Table Td4 = make_column_table(make_inverse_sbox(), {1, 1, 1, 1});
constexpr std::array<std::uint32_t, 10> rcon = make_rcon();

// First entries of the standard's tables: a wrong derivation does not build.
static_assert(Te0[0x00] == 0xc66363a5 && Te0[0xff] == 0x2c16163a);
static_assert(Td0[0x00] == 0x51f4a750 && Td0[0xff] == 0xd0b85742);
static_assert(Te4[0x53] == 0xedededed && Td4[0x00] == 0x52525252);
static_assert(rcon[8] == 0x1b000000 && rcon[9] == 0x36000000);

// ---------------------------------------------------------------------------
// Block cipher on 32-bit words. Blocks are packed big-endian, whatever the host.

using Block = std::array<std::uint32_t, 4>;
using Bytes16 = std::array<unsigned char, kBlockBytes>;

// The first byte becomes the highest, whatever the host byte order; store_be is its inverse.
inline std::uint32_t load_be(const unsigned char *p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}

inline void store_be(unsigned char *p, std::uint32_t w) {
    p[0] = static_cast<unsigned char>(w >> 24);
    p[1] = static_cast<unsigned char>(w >> 16);
    p[2] = static_cast<unsigned char>(w >> 8);
    p[3] = static_cast<unsigned char>(w);
}

inline Block load_block(const unsigned char *p) {
    return {load_be(p), load_be(p + 4), load_be(p + 8), load_be(p + 12)};
}

inline void store_block(unsigned char *p, const Block &b) {
    store_be(p, b[0]);
    store_be(p + 4, b[1]);
    store_be(p + 8, b[2]);
    store_be(p + 12, b[3]);
}

inline Block operator^(const Block &a, const Block &b) {
    return {a[0] ^ b[0], a[1] ^ b[1], a[2] ^ b[2], a[3] ^ b[3]};
}

constexpr std::uint32_t byte0(std::uint32_t w) { return w >> 24; }
constexpr std::uint32_t byte1(std::uint32_t w) { return (w >> 16) & 0xff; }
constexpr std::uint32_t byte2(std::uint32_t w) { return (w >> 8) & 0xff; }
constexpr std::uint32_t byte3(std::uint32_t w) { return w & 0xff; }

// Masking Te4 keeps one substituted byte per position, so each byte of w is replaced by its S-box
// value in place.
std::uint32_t sub_word(std::uint32_t w) {
    return (Te4[byte0(w)] & 0xff000000) | (Te4[byte1(w)] & 0x00ff0000) |
           (Te4[byte2(w)] & 0x0000ff00) | (Te4[byte3(w)] & 0x000000ff);
}

// 0 marks an unsupported length and is also the failure value the key set-up functions return.
constexpr int rounds_for(int keybits) {
    switch (keybits) {
        case 128: return 10;
        case 192: return 12;
        case 256: return 14;
        default: return 0;
    }
}

// The block operations trust their caller; a round count that no set-up
// returns would only read past the schedule, so it leaves the output alone.
constexpr bool rounds_valid(int nr) { return nr == 10 || nr == 12 || nr == 14; }

// Words in a schedule of nr rounds.
constexpr std::size_t schedule_words(int nr) { return 4 * static_cast<std::size_t>(nr + 1); }

// Fills 4*(nr+1) words (44, 52 or 60) from keybits/8 key bytes; the schedule must have that room.
// An unsupported keybits returns 0 with nothing written.
int key_setup_enc(std::uint32_t *schedule, const unsigned char *key, int keybits) {
    const int nr = rounds_for(keybits);
    if (nr == 0) return 0;
    const std::span<std::uint32_t> rk(schedule, schedule_words(nr));
    const std::size_t nk = static_cast<std::size_t>(keybits) / 32;
    for (std::size_t i = 0; i < nk; ++i) rk[i] = load_be(key + 4 * i);
    // Each later word is the word nk back XOR the previous word, transformed at the start of every
    // nk-word group and, for 256-bit keys only, passed through the S-box in mid-group.
    for (std::size_t i = nk; i < rk.size(); ++i) {
        std::uint32_t temp = rk[i - 1];
        if (i % nk == 0) {
            // The rcon index stays within ten entries: its largest value is 9 at i = 40 for
            // 128-bit keys, 7 at i = 48 for 192 and 6 at i = 56 for 256.
            temp = sub_word(std::rotl(temp, 8)) ^ rcon[i / nk - 1];
        } else if (nk == 8 && i % nk == 4) {
            temp = sub_word(temp);
        }
        rk[i] = rk[i - nk] ^ temp;
    }
    return nr;
}

// The equivalent inverse cipher: round keys in reverse order, InvMixColumns
// applied to all but the first and the last.
int key_setup_dec(std::uint32_t *schedule, const unsigned char *key, int keybits) {
    // Builds the encryption schedule first; an unsupported size stops here with 0.
    const int nr = key_setup_enc(schedule, key, keybits);
    if (nr == 0) return 0;
    const std::span<std::uint32_t> rk(schedule, schedule_words(nr));
    // Swaps four-word groups from both ends; for nr = 10 the pairs are 0/40, 4/36, 8/32, 12/28 and
    // 16/24, and group 20 stays put.
    for (std::size_t i = 0, j = 4 * static_cast<std::size_t>(nr); i < j; i += 4, j -= 4) {
        for (std::size_t k = 0; k < 4; ++k) std::swap(rk[i + k], rk[j + k]);
    }
    // The S-box lookup cancels the inverse S-box folded into the Td tables.
    for (std::size_t i = 4; i < 4 * static_cast<std::size_t>(nr); ++i) {
        const std::uint32_t w = rk[i];
        rk[i] = Td0[Te4[byte0(w)] & 0xff] ^ Td1[Te4[byte1(w)] & 0xff] ^
                Td2[Te4[byte2(w)] & 0xff] ^ Td3[Te4[byte3(w)] & 0xff];
    }
    return nr;
}

// Nr - 1 full rounds, two per pass, then the final round without MixColumns.
inline Block encrypt_words(const std::uint32_t *rk, int nr, const Block &in) {
    std::uint32_t s0 = in[0] ^ rk[0];
    std::uint32_t s1 = in[1] ^ rk[1];
    std::uint32_t s2 = in[2] ^ rk[2];
    std::uint32_t s3 = in[3] ^ rk[3];
    std::uint32_t t0, t1, t2, t3;
    // pass = nr/2 needs an even nr. For nr = 10 the first four passes give eight rounds, the fifth
    // gives round 9 into t and breaks, and the final round uses words 40..43.
    for (int pass = nr >> 1;;) {
        // Column j takes row r's byte from column j + r (ShiftRows), each from row r's table, then
        // adds its round key word.
        t0 = Te0[byte0(s0)] ^ Te1[byte1(s1)] ^ Te2[byte2(s2)] ^ Te3[byte3(s3)] ^ rk[4];
        t1 = Te0[byte0(s1)] ^ Te1[byte1(s2)] ^ Te2[byte2(s3)] ^ Te3[byte3(s0)] ^ rk[5];
        t2 = Te0[byte0(s2)] ^ Te1[byte1(s3)] ^ Te2[byte2(s0)] ^ Te3[byte3(s1)] ^ rk[6];
        t3 = Te0[byte0(s3)] ^ Te1[byte1(s0)] ^ Te2[byte2(s1)] ^ Te3[byte3(s2)] ^ rk[7];
        rk += 8;
        // Breaking after the t round means the final round always reads t, with rk already
        // advanced to the last round key group.
        if (--pass == 0) break;
        s0 = Te0[byte0(t0)] ^ Te1[byte1(t1)] ^ Te2[byte2(t2)] ^ Te3[byte3(t3)] ^ rk[0];
        s1 = Te0[byte0(t1)] ^ Te1[byte1(t2)] ^ Te2[byte2(t3)] ^ Te3[byte3(t0)] ^ rk[1];
        s2 = Te0[byte0(t2)] ^ Te1[byte1(t3)] ^ Te2[byte2(t0)] ^ Te3[byte3(t1)] ^ rk[2];
        s3 = Te0[byte0(t3)] ^ Te1[byte1(t0)] ^ Te2[byte2(t1)] ^ Te3[byte3(t2)] ^ rk[3];
    }
    return {
        (Te4[byte0(t0)] & 0xff000000) ^ (Te4[byte1(t1)] & 0x00ff0000) ^
            (Te4[byte2(t2)] & 0x0000ff00) ^ (Te4[byte3(t3)] & 0x000000ff) ^ rk[0],
        (Te4[byte0(t1)] & 0xff000000) ^ (Te4[byte1(t2)] & 0x00ff0000) ^
            (Te4[byte2(t3)] & 0x0000ff00) ^ (Te4[byte3(t0)] & 0x000000ff) ^ rk[1],
        (Te4[byte0(t2)] & 0xff000000) ^ (Te4[byte1(t3)] & 0x00ff0000) ^
            (Te4[byte2(t0)] & 0x0000ff00) ^ (Te4[byte3(t1)] & 0x000000ff) ^ rk[2],
        (Te4[byte0(t3)] & 0xff000000) ^ (Te4[byte1(t0)] & 0x00ff0000) ^
            (Te4[byte2(t1)] & 0x0000ff00) ^ (Te4[byte3(t2)] & 0x000000ff) ^ rk[3],
    };
}

// As encrypt_words, with the inverse ShiftRows column pattern.
inline Block decrypt_words(const std::uint32_t *rk, int nr, const Block &in) {
    std::uint32_t s0 = in[0] ^ rk[0];
    std::uint32_t s1 = in[1] ^ rk[1];
    std::uint32_t s2 = in[2] ^ rk[2];
    std::uint32_t s3 = in[3] ^ rk[3];
    std::uint32_t t0, t1, t2, t3;
    for (int pass = nr >> 1;;) {
        // Each column takes row r's byte from column j - r, the inverse shift, which is why s1 and
        // s3 trade places compared with encryption.
        t0 = Td0[byte0(s0)] ^ Td1[byte1(s3)] ^ Td2[byte2(s2)] ^ Td3[byte3(s1)] ^ rk[4];
        t1 = Td0[byte0(s1)] ^ Td1[byte1(s0)] ^ Td2[byte2(s3)] ^ Td3[byte3(s2)] ^ rk[5];
        t2 = Td0[byte0(s2)] ^ Td1[byte1(s1)] ^ Td2[byte2(s0)] ^ Td3[byte3(s3)] ^ rk[6];
        t3 = Td0[byte0(s3)] ^ Td1[byte1(s2)] ^ Td2[byte2(s1)] ^ Td3[byte3(s0)] ^ rk[7];
        rk += 8;
        if (--pass == 0) break;
        s0 = Td0[byte0(t0)] ^ Td1[byte1(t3)] ^ Td2[byte2(t2)] ^ Td3[byte3(t1)] ^ rk[0];
        s1 = Td0[byte0(t1)] ^ Td1[byte1(t0)] ^ Td2[byte2(t3)] ^ Td3[byte3(t2)] ^ rk[1];
        s2 = Td0[byte0(t2)] ^ Td1[byte1(t1)] ^ Td2[byte2(t0)] ^ Td3[byte3(t3)] ^ rk[2];
        s3 = Td0[byte0(t3)] ^ Td1[byte1(t2)] ^ Td2[byte2(t1)] ^ Td3[byte3(t0)] ^ rk[3];
    }
    return {
        (Td4[byte0(t0)] & 0xff000000) ^ (Td4[byte1(t3)] & 0x00ff0000) ^
            (Td4[byte2(t2)] & 0x0000ff00) ^ (Td4[byte3(t1)] & 0x000000ff) ^ rk[0],
        (Td4[byte0(t1)] & 0xff000000) ^ (Td4[byte1(t0)] & 0x00ff0000) ^
            (Td4[byte2(t3)] & 0x0000ff00) ^ (Td4[byte3(t2)] & 0x000000ff) ^ rk[1],
        (Td4[byte0(t2)] & 0xff000000) ^ (Td4[byte1(t1)] & 0x00ff0000) ^
            (Td4[byte2(t0)] & 0x0000ff00) ^ (Td4[byte3(t3)] & 0x000000ff) ^ rk[2],
        (Td4[byte0(t3)] & 0xff000000) ^ (Td4[byte1(t2)] & 0x00ff0000) ^
            (Td4[byte2(t1)] & 0x0000ff00) ^ (Td4[byte3(t0)] & 0x000000ff) ^ rk[3],
    };
}

// ---------------------------------------------------------------------------
// The padded ECB/CBC envelope.

constexpr int kErrNoInput = -1;
constexpr int kErrNoLength = -2;
constexpr int kErrNoKey = -3;
constexpr int kErrOutputInUse = -4;
constexpr int kErrMode = -4;
constexpr int kErrNoOutput = -5;
constexpr int kErrKeySize = -5;
constexpr int kErrBlockLength = -6;
constexpr int kErrPadding = -6;
constexpr int kErrNoMemory = -100;

using Schedule = std::array<std::uint32_t, kScheduleWords>;

enum class Direction { kEncrypt, kDecrypt };

// The argument checks, in their documented order; the first failure decides.
int check_arguments(Direction dir, const unsigned char *in, int len, const unsigned char *key,
                    int keylen, int keysize, int mode, unsigned char *const *out) {
    if (in == nullptr) return kErrNoInput;
    // A positive length is required, so envelope_decrypt always has at least one block.
    if (len <= 0) return kErrNoLength;
    if (key == nullptr) return kErrNoKey;
    if (out == nullptr) return kErrNoOutput;
    if (*out != nullptr) return kErrOutputInUse;
    if (rounds_for(keysize) == 0) return kErrKeySize;
    // Ciphertext must be whole blocks; e.g. 20 bytes fails here, 32 passes.
    if (dir == Direction::kDecrypt && len % kBlockBytes != 0) return kErrBlockLength;
    if (mode != kModeEcb && mode != kModeCbc) return kErrMode;
    // keysize is in bits and keylen in bytes; the widening keeps 8 * keylen from overflowing int.
    // E.g. keysize 256 with a 16-byte key is refused.
    if (dir == Direction::kEncrypt && keysize > 8 * static_cast<long long>(keylen)) {
        return kErrKeySize;
    }
    return 0;
}

// The one allocation of a call: zeroed, and in the caller's pointer at once
// (null when the allocator refuses).
unsigned char *allocate_result(std::size_t size, unsigned char **out) {
    // *out receives the result even when it is null.
    auto *buf = static_cast<unsigned char *>(std::malloc(size));
    *out = buf;
    // Zeroing makes every byte past the written result, such as the extra bytes the envelopes
    // allocate, read as zero.
    if (buf != nullptr) std::memset(buf, 0, size);
    return buf;
}

void ecb_encrypt(const Schedule &rk, int nr, const unsigned char *in, std::size_t blocks,
                 unsigned char *out) {
    for (std::size_t i = 0; i < blocks; ++i, in += kBlockBytes, out += kBlockBytes) {
        store_block(out, encrypt_words(rk.data(), nr, load_block(in)));
    }
}

void ecb_decrypt(const Schedule &rk, int nr, const unsigned char *in, std::size_t blocks,
                 unsigned char *out) {
    for (std::size_t i = 0; i < blocks; ++i, in += kBlockBytes, out += kBlockBytes) {
        store_block(out, decrypt_words(rk.data(), nr, load_block(in)));
    }
}

// Returns the chaining block after the last ciphertext block.
Block cbc_encrypt(const Schedule &rk, int nr, Block chain, const unsigned char *in,
                  std::size_t blocks, unsigned char *out) {
    for (std::size_t i = 0; i < blocks; ++i, in += kBlockBytes, out += kBlockBytes) {
        // Each plaintext block is XORed with the previous ciphertext block, or with the starting
        // chain for the first, before encryption.
        chain = encrypt_words(rk.data(), nr, load_block(in) ^ chain);
        store_block(out, chain);
    }
    // The returned chain lets a later call continue the same CBC stream, as envelope_encrypt does
    // with its padded last block.
    return chain;
}

Block cbc_decrypt(const Schedule &rk, int nr, Block chain, const unsigned char *in,
                  std::size_t blocks, unsigned char *out) {
    for (std::size_t i = 0; i < blocks; ++i, in += kBlockBytes, out += kBlockBytes) {
        // The ciphertext block is kept before decrypting because it becomes the chain for the next
        // block.
        const Block c = load_block(in);
        store_block(out, decrypt_words(rk.data(), nr, c) ^ chain);
        chain = c;
    }
    return chain;
}

int envelope_encrypt(const unsigned char *in, int len, const unsigned char *key, int keylen,
                     int keysize, int mode, unsigned char **out) {
    if (const int rc = check_arguments(Direction::kEncrypt, in, len, key, keylen, keysize, mode,
                                       out);
        rc != 0) {
        return rc;
    }
    const auto length = static_cast<std::size_t>(len);
    // E.g. len = 30 gives blocks 1, rest 14, a 32-byte ciphertext and pad 2; len = 32 gives blocks
    // 2, rest 0, 48 bytes and a whole block of padding 16.
    const std::size_t blocks = length / kBlockBytes;
    const std::size_t rest = length % kBlockBytes;
    const std::size_t cipher_len = (blocks + 1) * kBlockBytes;
    // A ciphertext longer than INT_MAX could not be reported; it is refused
    // like an allocation that fails.
    if (cipher_len > static_cast<std::size_t>(INT_MAX)) return kErrNoMemory;

    Schedule rk{};
    // One extra zeroed byte follows the ciphertext; on failure *out is already null.
    unsigned char *buf = allocate_result(cipher_len + 1, out);
    if (buf == nullptr) return kErrNoMemory;
    // nr is never 0 here, since check_arguments accepted keysize.
    const int nr = key_setup_enc(rk.data(), key, keysize);

    // The last block: the remaining bytes, then p bytes of value p (1..16).
    Bytes16 last{};
    const auto pad = static_cast<unsigned char>(kBlockBytes - rest);
    // When rest is 0 nothing is copied and the last block is all padding.
    std::memcpy(last.data(), in + blocks * kBlockBytes, rest);
    std::memset(last.data() + rest, pad, pad);

    unsigned char *const last_out = buf + blocks * kBlockBytes;
    if (mode == kModeEcb) {
        ecb_encrypt(rk, nr, in, blocks, buf);
        ecb_encrypt(rk, nr, last.data(), 1, last_out);
    } else {
        // CBC starts from the key's first 16 bytes as the chaining block; the chain returned after
        // the full blocks carries on into the padded block.
        const Block chain = cbc_encrypt(rk, nr, load_block(key), in, blocks, buf);
        cbc_encrypt(rk, nr, chain, last.data(), 1, last_out);
    }
    return static_cast<int>(cipher_len);
}

int envelope_decrypt(const unsigned char *in, int len, const unsigned char *key, int keysize,
                     int mode, unsigned char **out) {
    if (const int rc = check_arguments(Direction::kDecrypt, in, len, key, 0, keysize, mode, out);
        rc != 0) {
        return rc;
    }
    const auto length = static_cast<std::size_t>(len);
    const std::size_t blocks = length / kBlockBytes;

    Schedule rk{};
    // 17 zeroed bytes beyond the ciphertext mean the plaintext is always followed by zeros.
    unsigned char *buf = allocate_result(length + 17, out);
    if (buf == nullptr) return kErrNoMemory;
    const int nr = key_setup_dec(rk.data(), key, keysize);

    // Every block but the last goes straight into the result; the last one is
    // kept aside until its padding has been checked.
    const unsigned char *const last_in = in + (blocks - 1) * kBlockBytes;
    Block plain;
    if (mode == kModeEcb) {
        ecb_decrypt(rk, nr, in, blocks - 1, buf);
        plain = decrypt_words(rk.data(), nr, load_block(last_in));
    } else {
        const Block chain = cbc_decrypt(rk, nr, load_block(key), in, blocks - 1, buf);
        // chain is the next-to-last ciphertext block, or the key block when there is only one
        // block.
        plain = decrypt_words(rk.data(), nr, load_block(last_in)) ^ chain;
    }
    Bytes16 last;
    store_block(last.data(), plain);

    // The last byte gives the pad length; e.g. a block ending in 03 03 03 yields 13 plaintext
    // bytes, while 0, anything above 16 or one differing pad byte fails.
    const unsigned pad = last[kBlockBytes - 1];
    // On a padding failure *out still holds the buffer with the earlier blocks; the caller frees
    // it with aeskq_free.
    if (pad < 1 || pad > kBlockBytes) return kErrPadding;
    for (std::size_t i = kBlockBytes - pad; i < kBlockBytes; ++i) {
        if (last[i] != pad) return kErrPadding;
    }
    // Only the unpadded part of the last block reaches buf; the rest of it keeps its zeros.
    std::memcpy(buf + (blocks - 1) * kBlockBytes, last.data(), kBlockBytes - pad);
    return static_cast<int>(length - pad);
}

// ---------------------------------------------------------------------------
// The session key.

constexpr std::array<unsigned char, 16> kMasterKey = {'Q', 'B', 'T', 'R', 'M', 'O', 'L', 'A',
                                                      'N', 'D', 'U', 'X', 'E', 'P', '5', '7'};
constexpr std::size_t kChallengeBytes = 16;
constexpr std::size_t kTextArea = 30;

// Writes 32 bytes to key and returns 32, or -1 for a null pointer, an unterminated challenge or an
// envelope failure.
int derive_session_key(const unsigned char *challenge, unsigned char *key) {
    if (challenge == nullptr || key == nullptr) return -1;
    // The challenge is text; a field without a terminating zero would not fit
    // twice into the area, and is refused.
    const void *end = std::memchr(challenge, 0, kChallengeBytes);
    if (end == nullptr) return -1;
    // chars is at most 15, so two copies take at most 30 bytes of the area.
    const auto chars = static_cast<std::size_t>(static_cast<const unsigned char *>(end) - challenge);

    // Zeroed, so the area is the challenge twice followed by zeros up to 30 bytes.
    std::array<unsigned char, kTextArea> area{};
    std::memcpy(area.data(), challenge, chars);
    std::memcpy(area.data() + chars, challenge, chars);

    unsigned char *cipher = nullptr;
    // 30 bytes encrypt to one full block plus a padded block, 32 bytes, exactly kSessionKeyBytes;
    // this is AES-128 in CBC mode.
    const int rc = envelope_encrypt(area.data(), static_cast<int>(area.size()), kMasterKey.data(),
                                    static_cast<int>(kMasterKey.size()), 128, kModeCbc, &cipher);
    int result = -1;
    if (rc == kSessionKeyBytes) {
        std::memcpy(key, cipher, kSessionKeyBytes);
        result = kSessionKeyBytes;
    }
    // Freed on every path; when the envelope failed early, cipher is still null.
    aeskq_free(&cipher);
    return result;
}

}  // namespace

// index must be 0..4; it is not checked.
std::span<const std::uint32_t, 256> te_table(int index) {
    static constexpr std::array<const Table *, 5> tables = {&Te0, &Te1, &Te2, &Te3, &Te4};
    return *tables[static_cast<std::size_t>(index)];
}

std::span<const std::uint32_t, 256> td_table(int index) {
    static constexpr std::array<const Table *, 5> tables = {&Td0, &Td1, &Td2, &Td3, &Td4};
    return *tables[static_cast<std::size_t>(index)];
}

std::span<const std::uint32_t, 10> rcon_table() { return rcon; }

}  // namespace tts::aes

extern "C" {

// rk needs room for 4*(nr+1) words; returns nr, or 0 for an unsupported keybits.
TTSAPI_EXPORT int rijndaelKeySetupEnc(uint32_t rk[], const unsigned char *key, int keybits) {
    return tts::aes::key_setup_enc(rk, key, keybits);
}

TTSAPI_EXPORT int rijndaelKeySetupDec(uint32_t rk[], const unsigned char *key, int keybits) {
    return tts::aes::key_setup_dec(rk, key, keybits);
}

TTSAPI_EXPORT void rijndaelEncrypt(const uint32_t rk[], int Nr, const unsigned char pt[16],
                                   unsigned char ct[16]) {
    if (tts::aes::rounds_valid(Nr)) {
        // rk must come from rijndaelKeySetupEnc, with Nr the count it returned.
        tts::aes::store_block(ct, tts::aes::encrypt_words(rk, Nr, tts::aes::load_block(pt)));
    }
}

TTSAPI_EXPORT void rijndaelDecrypt(const uint32_t rk[], int Nr, const unsigned char ct[16],
                                   unsigned char pt[16]) {
    if (tts::aes::rounds_valid(Nr)) {
        // rk must come from rijndaelKeySetupDec; an encryption schedule gives wrong plaintext.
        tts::aes::store_block(pt, tts::aes::decrypt_words(rk, Nr, tts::aes::load_block(ct)));
    }
}

TTSAPI_EXPORT int aeskq_Encrypt(const unsigned char *in, int len, const unsigned char *key,
                                int keylen, int keysize, int mode, unsigned char **out) {
    return tts::aes::envelope_encrypt(in, len, key, keylen, keysize, mode, out);
}

TTSAPI_EXPORT int aeskq_Decrypt(const unsigned char *in, int len, const unsigned char *key,
                                int /*keylen*/, int keysize, int mode, unsigned char **out) {
    // keylen is ignored when decrypting.
    return tts::aes::envelope_decrypt(in, len, key, keysize, mode, out);
}

TTSAPI_EXPORT void aeskq_free(unsigned char **buf) {
    if (buf == nullptr) return;
    // Clearing the caller's pointer makes a second call harmless; a null buf is ignored.
    std::free(*buf);
    *buf = nullptr;
}

TTSAPI_EXPORT int tea_genkey(const unsigned char *challenge, unsigned char *key) {
    return tts::aes::derive_session_key(challenge, key);
}

}  // extern "C"
