// Table AES: the constant tables, the key schedules, the block cipher on
// 32-bit words, and the envelope's block loops on it. Not constant-time: the
// table lookups depend on key and data, and their timing shows through the
// cache.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "aes.h"

namespace tts::aes {

namespace {

using ByteBox = std::array<std::uint8_t, 256>;

// ---------------------------------------------------------------------------
// The constant tables, derived at compile time from GF(2^8) arithmetic modulo
// x^8 + x^4 + x^3 + x + 1. Only the word tables end up in the binary.

consteval std::uint8_t xtime(std::uint8_t a) {
    return static_cast<std::uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1b : 0x00));
}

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
        s[x] = b ^ std::rotl(b, 1) ^ std::rotl(b, 2) ^ std::rotl(b, 3) ^ std::rotl(b, 4) ^ 0x63;
    }
    return s;
}

consteval ByteBox make_inverse_sbox() {
    const ByteBox s = make_sbox();
    ByteBox inv{};
    for (unsigned x = 0; x < 256; ++x)
        inv[s[x]] = static_cast<std::uint8_t>(x);
    return inv;
}

// The five tables of one direction in one array, T0 | T1 | T2 | T3 | T4, so
// that a single base register reaches all of them in the round loop. Entry x
// of T0 is (c0*box[x], c1*box[x], c2*box[x], c3*box[x]) with c0 in the top
// byte; T1, T2 and T3 are T0 rotated right by 8, 16 and 24 bits; T4 holds
// box[x] in all four bytes.
using TableSet = std::array<std::uint32_t, std::size_t{5} * 256>;
constexpr std::size_t kT1 = 256, kT2 = 512, kT3 = 768, kT4 = 1024;  // offsets; T0 at 0

consteval TableSet make_table_set(const ByteBox &box, std::array<std::uint8_t, 4> c) {
    TableSet t{};
    for (unsigned x = 0; x < 256; ++x) {
        const std::uint8_t v = box[x];
        const std::uint32_t w = std::uint32_t{gmul(c[0], v)} << 24 |
                                std::uint32_t{gmul(c[1], v)} << 16 |
                                std::uint32_t{gmul(c[2], v)} << 8 | std::uint32_t{gmul(c[3], v)};
        t[x] = w;
        t[kT1 + x] = std::rotr(w, 8);
        t[kT2 + x] = std::rotr(w, 16);
        t[kT3 + x] = std::rotr(w, 24);
        t[kT4 + x] = v * 0x01010101u;
    }
    return t;
}

consteval std::array<std::uint32_t, 10> make_rcon() {
    std::array<std::uint32_t, 10> r{};
    std::uint8_t x = 1;
    for (auto &word : r) {
        word = std::uint32_t{x} << 24;
        x = xtime(x);
    }
    return r;
}

alignas(64) constexpr TableSet kTe = make_table_set(make_sbox(), {0x02, 0x01, 0x01, 0x03});
alignas(64) constexpr TableSet kTd = make_table_set(make_inverse_sbox(), {0x0e, 0x09, 0x0d, 0x0b});
constexpr std::array<std::uint32_t, 10> rcon = make_rcon();

using TableView = std::span<const std::uint32_t, 256>;
constexpr TableView view(const TableSet &set, std::size_t k) {
    return TableView(set.data() + 256 * k, 256);
}
// Named views for the key set-ups and the checks below; the rounds index the
// table sets directly.
constexpr TableView Te0 = view(kTe, 0);
constexpr TableView Te4 = view(kTe, 4);
constexpr TableView Td0 = view(kTd, 0);
constexpr TableView Td1 = view(kTd, 1);
constexpr TableView Td2 = view(kTd, 2);
constexpr TableView Td3 = view(kTd, 3);
constexpr TableView Td4 = view(kTd, 4);

// First entries of the standard's tables: a wrong derivation does not build.
static_assert(Te0[0x00] == 0xc66363a5 && Te0[0xff] == 0x2c16163a);
static_assert(Td0[0x00] == 0x51f4a750 && Td0[0xff] == 0xd0b85742);
static_assert(Te4[0x53] == 0xedededed && Td4[0x00] == 0x52525252);
static_assert(rcon[8] == 0x1b000000 && rcon[9] == 0x36000000);

// ---------------------------------------------------------------------------
// Block cipher on 32-bit words. Blocks are packed big-endian, whatever the host.

using Block = std::array<std::uint32_t, 4>;

[[gnu::always_inline]] inline std::uint32_t load_be(const unsigned char *p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}

[[gnu::always_inline]] inline void store_be(unsigned char *p, std::uint32_t w) {
    p[0] = static_cast<unsigned char>(w >> 24);
    p[1] = static_cast<unsigned char>(w >> 16);
    p[2] = static_cast<unsigned char>(w >> 8);
    p[3] = static_cast<unsigned char>(w);
}

[[gnu::always_inline]] inline Block load_block(const unsigned char *p) {
    return {load_be(p), load_be(p + 4), load_be(p + 8), load_be(p + 12)};
}

[[gnu::always_inline]] inline void store_block(unsigned char *p, const Block &b) {
    store_be(p, b[0]);
    store_be(p + 4, b[1]);
    store_be(p + 8, b[2]);
    store_be(p + 12, b[3]);
}

[[gnu::always_inline]] inline Block operator^(const Block &a, const Block &b) {
    return {a[0] ^ b[0], a[1] ^ b[1], a[2] ^ b[2], a[3] ^ b[3]};
}

// Bytes of a word, top byte first, as table indices. Narrowing through
// uint8_t lets the compiler fold a table's offset into the load's address.
constexpr std::size_t byte0(std::uint32_t w) {
    return static_cast<std::uint8_t>(w >> 24);
}
constexpr std::size_t byte1(std::uint32_t w) {
    return static_cast<std::uint8_t>(w >> 16);
}
constexpr std::size_t byte2(std::uint32_t w) {
    return static_cast<std::uint8_t>(w >> 8);
}
constexpr std::size_t byte3(std::uint32_t w) {
    return static_cast<std::uint8_t>(w);
}

std::uint32_t sub_word(std::uint32_t w) {
    return (Te4[byte0(w)] & 0xff000000) | (Te4[byte1(w)] & 0x00ff0000) |
           (Te4[byte2(w)] & 0x0000ff00) | (Te4[byte3(w)] & 0x000000ff);
}

// Words in a schedule of nr rounds.
constexpr std::size_t schedule_words(int nr) {
    return 4 * static_cast<std::size_t>(nr + 1);
}

int setup_enc(std::uint32_t *schedule, const unsigned char *key, int keybits) {
    const int nr = rounds_for(keybits);
    if (nr == 0) return 0;
    const std::span<std::uint32_t> rk(schedule, schedule_words(nr));
    const std::size_t nk = static_cast<std::size_t>(keybits) / 32;
    for (std::size_t i = 0; i < nk; ++i)
        rk[i] = load_be(key + 4 * i);
    for (std::size_t i = nk; i < rk.size(); ++i) {
        std::uint32_t temp = rk[i - 1];
        if (i % nk == 0) {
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
int setup_dec(std::uint32_t *schedule, const unsigned char *key, int keybits) {
    const int nr = setup_enc(schedule, key, keybits);
    if (nr == 0) return 0;
    const std::span<std::uint32_t> rk(schedule, schedule_words(nr));
    for (std::size_t i = 0, j = 4 * static_cast<std::size_t>(nr); i < j; i += 4, j -= 4) {
        for (std::size_t k = 0; k < 4; ++k)
            std::swap(rk[i + k], rk[j + k]);
    }
    // The S-box lookup cancels the inverse S-box folded into the Td tables.
    for (std::size_t i = 4; i < 4 * static_cast<std::size_t>(nr); ++i) {
        const std::uint32_t w = rk[i];
        rk[i] = Td0[Te4[byte0(w)] & 0xff] ^ Td1[Te4[byte1(w)] & 0xff] ^ Td2[Te4[byte2(w)] & 0xff] ^
                Td3[Te4[byte3(w)] & 0xff];
    }
    return nr;
}

// Round functions over a table set t. kStep picks the column pattern: 1 for
// ShiftRows (encryption: column i from words i, i+1, i+2, i+3), 3 for
// InvShiftRows (decryption: words i, i-1, i-2, i-3). kFinal picks the final
// round, which has no MixColumns: it takes one byte of each word of the
// S-box word table.
template <bool kFinal>
[[gnu::always_inline]] inline std::uint32_t column(const std::uint32_t *t, std::uint32_t a,
                                                   std::uint32_t b, std::uint32_t c,
                                                   std::uint32_t d, std::uint32_t key) {
    if constexpr (kFinal) {
        const std::uint32_t *t4 = t + kT4;
        return (t4[byte0(a)] & 0xff000000) ^ (t4[byte1(b)] & 0x00ff0000) ^
               (t4[byte2(c)] & 0x0000ff00) ^ (t4[byte3(d)] & 0x000000ff) ^ key;
    } else {
        return t[byte0(a)] ^ t[kT1 + byte1(b)] ^ t[kT2 + byte2(c)] ^ t[kT3 + byte3(d)] ^ key;
    }
}

template <unsigned kStep, bool kFinal>
[[gnu::always_inline]] inline Block round(const std::uint32_t *t, const Block &s,
                                          const std::uint32_t *key) {
    constexpr unsigned a = kStep, b = 2 * kStep, c = 3 * kStep;
    return {column<kFinal>(t, s[0], s[a & 3], s[b & 3], s[c & 3], key[0]),
            column<kFinal>(t, s[1], s[(1 + a) & 3], s[(1 + b) & 3], s[(1 + c) & 3], key[1]),
            column<kFinal>(t, s[2], s[(2 + a) & 3], s[(2 + b) & 3], s[(2 + c) & 3], key[2]),
            column<kFinal>(t, s[3], s[(3 + a) & 3], s[(3 + b) & 3], s[(3 + c) & 3], key[3])};
}

// Nr - 1 full rounds (the first, then two per pass), then the final round
// without MixColumns, for kLanes independent blocks side by side. The round
// count is a template argument: the round keys sit at fixed offsets.
template <unsigned kStep, int kNr, std::size_t kLanes>
[[gnu::always_inline]] inline std::array<Block, kLanes> cipher_lanes(
    const std::uint32_t *t, const std::uint32_t *rk, const std::array<Block, kLanes> &in) {
    std::array<Block, kLanes> s, u;
#pragma GCC unroll 4
    for (std::size_t l = 0; l < kLanes; ++l) {
        s[l] = {in[l][0] ^ rk[0], in[l][1] ^ rk[1], in[l][2] ^ rk[2], in[l][3] ^ rk[3]};
    }
#pragma GCC unroll 4
    for (std::size_t l = 0; l < kLanes; ++l)
        u[l] = round<kStep, false>(t, s[l], rk + 4);
    constexpr auto kPasses = static_cast<std::size_t>(kNr) / 2;
    for (std::size_t pass = 1; pass < kPasses; ++pass) {
#pragma GCC unroll 4
        for (std::size_t l = 0; l < kLanes; ++l)
            s[l] = round<kStep, false>(t, u[l], rk + 8 * pass);
#pragma GCC unroll 4
        for (std::size_t l = 0; l < kLanes; ++l)
            u[l] = round<kStep, false>(t, s[l], rk + 8 * pass + 4);
    }
#pragma GCC unroll 4
    for (std::size_t l = 0; l < kLanes; ++l)
        s[l] = round<kStep, true>(t, u[l], rk + 4 * static_cast<std::size_t>(kNr));
    return s;
}

template <unsigned kStep, int kNr>
[[gnu::always_inline]] inline Block cipher_words(const std::uint32_t *t, const std::uint32_t *rk,
                                                 const Block &in) {
    return cipher_lanes<kStep, kNr, 1>(t, rk, {in})[0];
}

// The cipher and the inverse cipher under a schedule of kNr rounds. CBC
// decryption has independent blocks and takes them two at a time, which keeps
// both blocks' lookups in flight at once.
template <int kNr>
struct Encryptor {
    const std::uint32_t *rk;
    [[gnu::always_inline]] Block operator()(const Block &b) const {
        return cipher_words<1, kNr>(kTe.data(), rk, b);
    }
};

template <int kNr>
struct Decryptor {
    const std::uint32_t *rk;
    [[gnu::always_inline]] Block operator()(const Block &b) const {
        return cipher_words<3, kNr>(kTd.data(), rk, b);
    }
    [[gnu::always_inline]] std::array<Block, 2> operator()(const std::array<Block, 2> &b) const {
        return cipher_lanes<3, kNr, 2>(kTd.data(), rk, b);
    }
};

// ---------------------------------------------------------------------------
// The block loops of the envelope.

template <class Cipher>
void ecb(const Cipher &cipher, const unsigned char *in, std::size_t blocks, unsigned char *out) {
    for (std::size_t i = 0; i < blocks; ++i, in += kBlockBytes, out += kBlockBytes) {
        store_block(out, cipher(load_block(in)));
    }
}

// Both return the chaining block after the last block.
template <class Cipher>
Block chain_encrypt(const Cipher &encrypt, Block chain, const unsigned char *in, std::size_t blocks,
                    unsigned char *out) {
    for (std::size_t i = 0; i < blocks; ++i, in += kBlockBytes, out += kBlockBytes) {
        chain = encrypt(load_block(in) ^ chain);
        store_block(out, chain);
    }
    return chain;
}

constexpr std::size_t kTwoBlocks = std::size_t{2} * kBlockBytes;

template <class Cipher>
Block chain_decrypt(const Cipher &decrypt, Block chain, const unsigned char *in, std::size_t blocks,
                    unsigned char *out) {
    std::size_t i = 0;
    for (; i + 2 <= blocks; i += 2, in += kTwoBlocks, out += kTwoBlocks) {
        const std::array<Block, 2> c = {load_block(in), load_block(in + kBlockBytes)};
        const std::array<Block, 2> p = decrypt(c);
        store_block(out, p[0] ^ chain);
        store_block(out + kBlockBytes, p[1] ^ c[0]);
        chain = c[1];
    }
    for (; i < blocks; ++i, in += kBlockBytes, out += kBlockBytes) {
        const Block c = load_block(in);
        store_block(out, decrypt(c) ^ chain);
        chain = c;
    }
    return chain;
}

}  // namespace

int key_setup_enc(std::uint32_t *schedule, const unsigned char *key, int keybits) {
    return setup_enc(schedule, key, keybits);
}

int key_setup_dec(std::uint32_t *schedule, const unsigned char *key, int keybits) {
    return setup_dec(schedule, key, keybits);
}

void encrypt_block(const std::uint32_t *schedule, int nr, const unsigned char *in,
                   unsigned char *out) {
    with_rounds(nr, [&]<int kNr>() {
        const Encryptor<kNr> encrypt{schedule};
        store_block(out, encrypt(load_block(in)));
    });
}

void decrypt_block(const std::uint32_t *schedule, int nr, const unsigned char *in,
                   unsigned char *out) {
    with_rounds(nr, [&]<int kNr>() {
        const Decryptor<kNr> decrypt{schedule};
        store_block(out, decrypt(load_block(in)));
    });
}

std::span<const std::uint32_t, 256> te_table(int index) {
    return view(kTe, static_cast<std::size_t>(index));
}

std::span<const std::uint32_t, 256> td_table(int index) {
    return view(kTd, static_cast<std::size_t>(index));
}

std::span<const std::uint32_t, 10> rcon_table() {
    return rcon;
}

namespace table {

void ecb_encrypt(const std::uint32_t *schedule, int nr, const unsigned char *in, std::size_t blocks,
                 unsigned char *out) {
    with_rounds(nr, [&]<int kNr>() { ecb(Encryptor<kNr>{schedule}, in, blocks, out); });
}

void ecb_decrypt(const std::uint32_t *schedule, int nr, const unsigned char *in, std::size_t blocks,
                 unsigned char *out) {
    with_rounds(nr, [&]<int kNr>() { ecb(Decryptor<kNr>{schedule}, in, blocks, out); });
}

void cbc_encrypt(const std::uint32_t *schedule, int nr, unsigned char *chain,
                 const unsigned char *in, std::size_t blocks, unsigned char *out) {
    with_rounds(nr, [&]<int kNr>() {
        store_block(chain,
                    chain_encrypt(Encryptor<kNr>{schedule}, load_block(chain), in, blocks, out));
    });
}

void cbc_decrypt(const std::uint32_t *schedule, int nr, unsigned char *chain,
                 const unsigned char *in, std::size_t blocks, unsigned char *out) {
    with_rounds(nr, [&]<int kNr>() {
        store_block(chain,
                    chain_decrypt(Decryptor<kNr>{schedule}, load_block(chain), in, blocks, out));
    });
}

}  // namespace table

}  // namespace tts::aes
