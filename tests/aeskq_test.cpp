// Table AES, the padded ECB/CBC envelope and the session key. Known answers
// come from FIPS-197; everything else is checked against OpenSSL's libcrypto,
// used here only as an independent oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aes.h"
#include "oracle.h"
#include "ttsapi.h"

namespace {

using Bytes = std::vector<unsigned char>;
using tts::aes::kModeCbc;
using tts::aes::kModeEcb;

// Reads the string two hex digits at a time; a trailing odd digit is dropped because the loop
// needs both characters, so "0a1" gives the single byte 0x0a, and std::stoi throws on a pair that
// is not hex.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(
            static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Writes two lowercase digits per byte, the same case as the expected strings it is compared with
// in the known-answer test; the three-character buffer holds the two digits and snprintf's
// terminating zero.
std::string to_hex(std::span<const unsigned char> bytes) {
    std::string s;
    char two[3];
    for (unsigned char b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        s += two;
    }
    return s;
}

// Compares two byte strings; on a difference shows the first differing
// block of each side in hex rather than megabytes of output.
::testing::AssertionResult same_bytes(std::span<const unsigned char> actual,
                                      std::span<const unsigned char> expected) {
    // Lengths are compared first because std::mismatch with three iterators reads expected only as
    // far as actual's length.
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << "length " << actual.size() << ", expected " << expected.size();
    }
    const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin());
    if (diff.first == actual.end()) return ::testing::AssertionSuccess();
    const auto at = static_cast<std::size_t>(diff.first - actual.begin());
    // The window is the 16-byte block holding the first difference: a difference at byte 37 shows
    // bytes from 32 on, and for a 40-byte string n is min(16, 8) = 8, so neither subspan runs past
    // the end.
    const std::size_t from = at / 16 * 16;
    const std::size_t n = std::min<std::size_t>(16, actual.size() - from);
    return ::testing::AssertionFailure()
           << "first difference at byte " << at << "\n  actual   [" << from
           << "]: " << to_hex(actual.subspan(from, n)) << "\n  expected [" << from
           << "]: " << to_hex(expected.subspan(from, n));
}

// Also true for an empty span, since all_of over no elements holds.
bool all_zero(std::span<const unsigned char> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

// Drawn from the caller's generator, so a test with a fixed seed sees the same bytes on every run
// and a failure repeats.
Bytes random_bytes(std::mt19937 &rng, std::size_t n) {
    Bytes out(n);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto &b : out)
        b = static_cast<unsigned char>(byte(rng));
    return out;
}

// --- The oracle -------------------------------------------------------------

// AES in ECB or CBC, the initialisation vector being the first 16 key bytes;
// PKCS#7 padding unless `pad` is false.
Bytes oracle(bool encrypt, int keysize, int mode, std::span<const unsigned char> key,
             std::span<const unsigned char> data, bool pad = true) {
    // A refusal records a non-fatal failure and yields an empty result, so the comparison that
    // follows fails on length instead of reading past a buffer.
    auto out = tts::test::openssl_aes(encrypt, keysize, mode, key, data, pad);
    if (!out) ADD_FAILURE() << "the oracle refused the input";
    return out.value_or(Bytes{});
}

// An envelope result owned by the test.
struct Result {
    // rc is the envelope's return code and buf the buffer it hands back; buf starts null because
    // the envelope refuses an output variable that already holds a pointer.
    int rc = 0;
    unsigned char *buf = nullptr;
    Result() = default;
    // Copying is deleted so the destructor's aeskq_free runs once per buffer; it also runs when an
    // ASSERT leaves the test early.
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    ~Result() { aeskq_free(&buf); }
};

// The key length passed is the span's size, so callers hand over exactly keysize / 8 bytes; the
// argument table shows encryption refusing a shorter key with -5.
void encrypt(Result &r, std::span<const unsigned char> in, std::span<const unsigned char> key,
             int keysize, int mode) {
    r.rc = aeskq_Encrypt(in.data(), static_cast<int>(in.size()), key.data(),
                         static_cast<int>(key.size()), keysize, mode, &r.buf);
}

// Same shape as encrypt, but decryption does not check the key length at all, as
// DecryptionDoesNotReadTheKeyLength shows.
void decrypt(Result &r, std::span<const unsigned char> in, std::span<const unsigned char> key,
             int keysize, int mode) {
    r.rc = aeskq_Decrypt(in.data(), static_cast<int>(in.size()), key.data(),
                         static_cast<int>(key.size()), keysize, mode, &r.buf);
}

// --- The block cipher ---------------------------------------------------------

struct KnownAnswer {
    // keybits is what the key setup is given and rounds what it must return; the three strings are
    // hex as read by from_hex.
    int keybits;
    int rounds;
    const char *key;
    const char *plain;
    const char *cipher;
};

// FIPS-197 Appendix C.
constexpr KnownAnswer kFips197[] = {
    {128, 10, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {192, 12, "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {256, 14, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(Rijndael, Fips197KnownAnswersBothDirectionsInAndOutOfPlace) {
    for (const auto &v : kFips197) {
        SCOPED_TRACE(v.keybits);
        const Bytes key = from_hex(v.key);
        const Bytes plain = from_hex(v.plain);
        const Bytes cipher = from_hex(v.cipher);
        // 60 words is the largest schedule, 4 × (14 + 1) for a 256-bit key; zero-initialising
        // keeps the unused words of shorter schedules defined.
        std::array<std::uint32_t, 60> enc{};
        std::array<std::uint32_t, 60> dec{};
        // Key setup returns the round count, 10, 12 or 14, which every later block call takes as
        // its nr argument.
        ASSERT_EQ(rijndaelKeySetupEnc(enc.data(), key.data(), v.keybits), v.rounds);
        ASSERT_EQ(rijndaelKeySetupDec(dec.data(), key.data(), v.keybits), v.rounds);

        std::array<unsigned char, 16> out{};
        rijndaelEncrypt(enc.data(), v.rounds, plain.data(), out.data());
        EXPECT_EQ(to_hex(out), v.cipher);
        // Decryption starts from the expected ciphertext rather than from out, so a wrong
        // encryption does not also fail this check.
        rijndaelDecrypt(dec.data(), v.rounds, cipher.data(), out.data());
        EXPECT_EQ(to_hex(out), v.plain);

        std::array<unsigned char, 16> block{};
        std::copy(plain.begin(), plain.end(), block.begin());
        // Input and output are the same pointer: the test needs the block functions to give the
        // right result when they overwrite the block they read.
        rijndaelEncrypt(enc.data(), v.rounds, block.data(), block.data());
        EXPECT_EQ(to_hex(block), v.cipher);
        rijndaelDecrypt(dec.data(), v.rounds, block.data(), block.data());
        EXPECT_EQ(to_hex(block), v.plain);
    }
}

TEST(Rijndael, KeySetupReturnsRoundCountOrZero) {
    const struct {
        int keybits;
        int rounds;
    } cases[] = {{128, 10}, {192, 12}, {256, 14}, {0, 0},   {64, 0},
                 {127, 0},  {129, 0},  {512, 0},  {-128, 0}};
    // Sixty-four zero bytes cover the largest size tried, 512 bits; sizes next to valid ones, 127
    // and 129, must be refused rather than rounded.
    const std::array<unsigned char, 64> key{};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keybits);
        // A fresh schedule for each case, so nothing written by one case hides the next one's
        // result.
        std::array<std::uint32_t, 60> rk{};
        EXPECT_EQ(rijndaelKeySetupEnc(rk.data(), key.data(), c.keybits), c.rounds);
        EXPECT_EQ(rijndaelKeySetupDec(rk.data(), key.data(), c.keybits), c.rounds);
    }
}

TEST(Rijndael, UnsupportedRoundCountLeavesTheOutputAlone) {
    const std::array<std::uint32_t, 60> rk{};
    const std::array<unsigned char, 16> in{1};
    for (int nr : {0, 1, 11, 16, -2}) {
        std::array<unsigned char, 16> out;
        // The 0x5a fill marks every byte so any write shows; only 10, 12 and 14 rounds are run,
        // and 11, between two valid counts, is refused as well.
        out.fill(0x5a);
        rijndaelEncrypt(rk.data(), nr, in.data(), out.data());
        rijndaelDecrypt(rk.data(), nr, in.data(), out.data());
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](auto b) { return b == 0x5a; })) << nr;
    }
}

TEST(Rijndael, TablesMatchTheStandard) {
    // te_table and td_table take an index 0 to 4: 0 to 3 are word tables and 4 holds the S-box
    // byte in all four positions, which is why the low byte of table 4's entry x is S(x).
    const auto te = [](int i) { return tts::aes::te_table(i); };
    const auto td = [](int i) { return tts::aes::td_table(i); };
    const auto sbox = [&](unsigned x) { return te(4)[x] & 0xff; };
    const auto inv_sbox = [&](unsigned x) { return td(4)[x] & 0xff; };

    // Spot values of the standard's S-box, inverse S-box and word tables.
    EXPECT_EQ(sbox(0x00), 0x63u);
    EXPECT_EQ(sbox(0x01), 0x7cu);
    EXPECT_EQ(sbox(0x53), 0xedu);
    EXPECT_EQ(sbox(0xff), 0x16u);
    EXPECT_EQ(inv_sbox(0x00), 0x52u);
    EXPECT_EQ(inv_sbox(0xed), 0x53u);
    EXPECT_EQ(inv_sbox(0xff), 0x7du);
    EXPECT_EQ(te(0)[0x00], 0xc66363a5u);
    EXPECT_EQ(te(0)[0x01], 0xf87c7c84u);
    EXPECT_EQ(te(0)[0xff], 0x2c16163au);
    EXPECT_EQ(td(0)[0x00], 0x51f4a750u);
    EXPECT_EQ(td(0)[0x01], 0x7e416553u);
    EXPECT_EQ(td(0)[0xff], 0xd0b85742u);
    // Each constant doubles the one before in GF(2^8) and sits in the top byte: doubling 0x80
    // overflows and is reduced to 0x1b, and 0x1b doubled gives 0x36.
    const std::array<std::uint32_t, 10> rcon = {0x01000000, 0x02000000, 0x04000000, 0x08000000,
                                                0x10000000, 0x20000000, 0x40000000, 0x80000000,
                                                0x1b000000, 0x36000000};
    EXPECT_TRUE(std::equal(rcon.begin(), rcon.end(), tts::aes::rcon_table().begin()));

    // Shape of every entry: rotations, the byte-wide tables, and the inverse.
    for (unsigned x = 0; x < 256; ++x) {
        SCOPED_TRACE(x);
        for (int i = 1; i < 4; ++i) {
            // Table i is table 0 rotated right by 8·i bits; for x = 0, rotating 0xc66363a5 by 8
            // gives 0xa5c66363.
            ASSERT_EQ(te(i)[x], std::rotr(te(0)[x], 8 * i));
            ASSERT_EQ(td(i)[x], std::rotr(td(0)[x], 8 * i));
        }
        // Multiplying by 0x01010101 copies the byte into all four positions, 0x63 becoming
        // 0x63636363.
        ASSERT_EQ(te(4)[x], sbox(x) * 0x01010101u);
        ASSERT_EQ(td(4)[x], inv_sbox(x) * 0x01010101u);
        // Holding for all 256 bytes makes the S-box a bijection and the inverse table its exact
        // inverse.
        ASSERT_EQ(inv_sbox(sbox(x)), x);
        // (2s, s, s, 3s): the 3s byte is 2s ^ s.
        const std::uint32_t w = te(0)[x];
        // For x = 0 the word is 0xc66363a5: bits 16 to 23 hold S(0) = 0x63, and the low byte 0xa5
        // equals the top byte 0xc6 xor 0x63.
        ASSERT_EQ((w >> 16) & 0xff, sbox(x));
        ASSERT_EQ(w & 0xff, ((w >> 24) ^ sbox(x)) & 0xff);
    }
}

TEST(Rijndael, DecryptionScheduleInvertsEncryptionForRandomKeys) {
    // A fixed seed keeps the twenty keys per size the same on every run.
    std::mt19937 rng(197);
    for (int keybits : {128, 192, 256}) {
        SCOPED_TRACE(keybits);
        for (int trial = 0; trial < 20; ++trial) {
            const Bytes key = random_bytes(rng, 32);
            const Bytes plain = random_bytes(rng, 16);
            std::array<std::uint32_t, 60> enc{};
            std::array<std::uint32_t, 60> dec{};
            const int nr = rijndaelKeySetupEnc(enc.data(), key.data(), keybits);
            // Its return value would be the same nr that the encryption setup gave.
            rijndaelKeySetupDec(dec.data(), key.data(), keybits);
            std::array<unsigned char, 16> block{};
            rijndaelEncrypt(enc.data(), nr, plain.data(), block.data());
            // Only the first keybits / 8 of the 32 random bytes form the key; the oracle on one
            // block without padding in ECB is the bare block cipher.
            const Bytes key_part(key.begin(), key.begin() + keybits / 8);
            ASSERT_TRUE(same_bytes(block, oracle(true, keybits, kModeEcb, key_part, plain, false)));
            // Decrypts in place the block just checked against the oracle, which must give back
            // the plaintext.
            rijndaelDecrypt(dec.data(), nr, block.data(), block.data());
            ASSERT_TRUE(same_bytes(block, plain));
        }
    }
}

// --- The envelope against the oracle ----------------------------------------

class EnvelopeOracle : public ::testing::TestWithParam<std::tuple<int, int>> {
  protected:
    // The parameter is (key size in bits, mode), combined by the instantiation below.
    int keysize() const { return std::get<0>(GetParam()); }
    int mode() const { return std::get<1>(GetParam()); }

    // Encrypts `plain` with both, compares, and decrypts the oracle's
    // ciphertext; also checks the zeroed tails of both result buffers.
    void check(const Bytes &key, const Bytes &plain) {
        SCOPED_TRACE(plain.size());
        const Bytes expected = oracle(true, keysize(), mode(), key, plain);
        // Padding always adds 1 to 16 bytes, so n bytes give 16·floor(n/16) + 16: 15 gives 16, and
        // 16 gives 32 with a whole block of padding.
        ASSERT_EQ(expected.size(), plain.size() / 16 * 16 + 16);

        Result enc;
        encrypt(enc, plain, key, keysize(), mode());
        // A successful call returns the ciphertext length.
        ASSERT_EQ(enc.rc, static_cast<int>(expected.size()));
        ASSERT_TRUE(same_bytes({enc.buf, expected.size()}, expected));
        EXPECT_EQ(enc.buf[expected.size()], 0);  // the 16n + 17th byte

        Result dec;
        decrypt(dec, expected, key, keysize(), mode());
        ASSERT_EQ(dec.rc, static_cast<int>(plain.size()));
        ASSERT_TRUE(same_bytes({dec.buf, plain.size()}, plain));
        // The span ends at cipher length + 17, so the decryption buffer is at least that long and
        // every byte after the plaintext, stripped padding included, must read zero; for 20
        // plaintext bytes and 32 ciphertext bytes that is bytes 20 to 48.
        EXPECT_TRUE(all_zero({dec.buf + plain.size(), expected.size() + 17 - plain.size()}));
    }
};

TEST_P(EnvelopeOracle, EveryShortLength) {
    // A different seed per parameter pair, so each instance draws its own keys and data.
    std::mt19937 rng(static_cast<unsigned>(keysize() + mode()));
    for (std::size_t len = 1; len <= 80; ++len) {
        // The key is exactly keysize / 8 bytes because encrypt passes its size as the key length.
        check(random_bytes(rng, static_cast<std::size_t>(keysize()) / 8), random_bytes(rng, len));
    }
}

TEST_P(EnvelopeOracle, LargeLengths) {
    std::mt19937 rng(static_cast<unsigned>(keysize() * mode()));
    // 4095 and 65537 end in a partial block; 4096 and 2^20 are whole blocks and so gain a full
    // block of padding.
    for (std::size_t len : {4095u, 4096u, 65537u, 1u << 20}) {
        check(random_bytes(rng, static_cast<std::size_t>(keysize()) / 8), random_bytes(rng, len));
    }
}

INSTANTIATE_TEST_SUITE_P(AllKeySizesAndModes, EnvelopeOracle,
                         ::testing::Combine(::testing::Values(128, 192, 256),
                                            ::testing::Values(kModeEcb, kModeCbc)),
                         [](const auto &info) {
                             // Names each instance by mode then key size, such as Cbc192.
                             return std::string(std::get<1>(info.param) == kModeEcb ? "Ecb"
                                                                                    : "Cbc") +
                                    std::to_string(std::get<0>(info.param));
                         });

TEST(Envelope, KeyBytesBeyondTheKeySizeAreIgnored) {
    // A 32-byte buffer used as a 128-bit key: only its first 16 bytes count,
    // for the key and (in CBC) the initialisation vector alike.
    std::mt19937 rng(7);
    const Bytes key = random_bytes(rng, 32);
    const Bytes plain = random_bytes(rng, 40);
    for (int mode : {kModeEcb, kModeCbc}) {
        SCOPED_TRACE(mode);
        Result r;
        encrypt(r, plain, key, 128, mode);
        // The oracle gets only the first 16 bytes, so agreement shows the envelope reads nothing
        // past them.
        const Bytes expected = oracle(true, 128, mode, Bytes(key.begin(), key.begin() + 16), plain);
        // 40 bytes are two whole blocks and 8 more, padded with 8 bytes to 48.
        ASSERT_EQ(r.rc, 48);
        EXPECT_TRUE(same_bytes({r.buf, 48}, expected));
    }
}

TEST(Envelope, CiphertextLengthsAndBufferTail) {
    const struct {
        int len;
        int cipher_len;
    } cases[] = {{1, 16}, {15, 16}, {16, 32}, {17, 32}, {30, 32}, {32, 48}};
    // A 32-byte key for 256-bit keys; each call reads only the first len of the 32 plaintext
    // bytes.
    const Bytes key(32, 0x11);
    const Bytes plain(32, 'x');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        for (int mode : {kModeEcb, kModeCbc}) {
            Result r;
            r.rc = aeskq_Encrypt(plain.data(), c.len, key.data(), 32, 256, mode, &r.buf);
            // Any length from 1 to 15 gives one block, and a multiple of 16 gains a whole padding
            // block: 16 gives 32 and 32 gives 48.
            ASSERT_EQ(r.rc, c.cipher_len);
            EXPECT_EQ(r.buf[c.cipher_len], 0);  // the buffer holds cipher_len + 1 bytes
        }
    }
}

TEST(Envelope, DecryptionDoesNotReadTheKeyLength) {
    std::mt19937 rng(3);
    const Bytes key = random_bytes(rng, 32);
    const Bytes plain = random_bytes(rng, 20);
    const Bytes cipher = oracle(true, 256, kModeCbc, key, plain);
    // Zero, negative and short lengths would each fail encryption with a 256-bit key, yet
    // decryption still decrypts correctly with the 32 bytes the pointer gives.
    for (int keylen : {0, -1, 16}) {
        SCOPED_TRACE(keylen);
        Result r;
        r.rc = aeskq_Decrypt(cipher.data(), static_cast<int>(cipher.size()), key.data(), keylen,
                             256, kModeCbc, &r.buf);
        ASSERT_EQ(r.rc, 20);
        EXPECT_TRUE(same_bytes({r.buf, 20}, plain));
    }
}

// --- Argument checks ------------------------------------------------------------

enum class Op { kEncrypt, kDecrypt };
// kNullPointer passes a null output argument, kHoldsNull a variable holding null, kHoldsBuffer a
// variable that already holds a pointer.
enum class Out { kNullPointer, kHoldsNull, kHoldsBuffer };

// One refused call: the operation, the argument values, the state of the output variable and the
// return code expected.
struct BadCall {
    const char *name;
    Op op;
    bool null_input;
    int len;
    bool null_key;
    int keylen;
    int keysize;
    int mode;
    Out out;
    int expected;
};

// Each case is also wrong in the ways checked after the one it names, so the
// order of the checks shows. in? and key?: a null input or key pointer; klen:
// the key length in bytes; bits: the key size.
// clang-format off
constexpr BadCall kBadCalls[] = {
    // name                               op            in?     len  key?  klen  bits  mode      output              rc
    {"enc_null_input",                    Op::kEncrypt, true,     0, true,    0,    0, 0,        Out::kNullPointer,  -1},
    {"enc_zero_length",                   Op::kEncrypt, false,    0, true,    0,    0, 0,        Out::kNullPointer,  -2},
    {"enc_negative_length",               Op::kEncrypt, false,  -16, true,    0,    0, 0,        Out::kNullPointer,  -2},
    {"enc_null_key",                      Op::kEncrypt, false,    5, true,    0,    0, 0,        Out::kNullPointer,  -3},
    {"enc_null_output_before_key_size",   Op::kEncrypt, false,    5, false,   0,  100, 0,        Out::kNullPointer,  -5},
    {"enc_null_output_before_mode",       Op::kEncrypt, false,    5, false,  32,  256, 0,        Out::kNullPointer,  -5},
    {"enc_busy_output_before_key_size",   Op::kEncrypt, false,    5, false,   0,  100, 0,        Out::kHoldsBuffer,  -4},
    {"enc_busy_output",                   Op::kEncrypt, false,    5, false,  32,  256, kModeCbc, Out::kHoldsBuffer,  -4},
    {"enc_key_size_0_before_mode",        Op::kEncrypt, false,    5, false,   0,    0, 0,        Out::kHoldsNull,    -5},
    {"enc_key_size_512",                  Op::kEncrypt, false,    5, false,  64,  512, kModeCbc, Out::kHoldsNull,    -5},
    {"enc_key_size_minus_128",            Op::kEncrypt, false,    5, false,  32, -128, kModeCbc, Out::kHoldsNull,    -5},
    {"enc_mode_0_before_key_length",      Op::kEncrypt, false,    5, false,   0,  256, 0,        Out::kHoldsNull,    -4},
    {"enc_mode_3",                        Op::kEncrypt, false,    5, false,  32,  256, 3,        Out::kHoldsNull,    -4},
    {"enc_key_256_length_16",             Op::kEncrypt, false,    5, false,  16,  256, kModeCbc, Out::kHoldsNull,    -5},
    {"enc_key_192_length_23",             Op::kEncrypt, false,    5, false,  23,  192, kModeEcb, Out::kHoldsNull,    -5},
    {"enc_key_128_length_negative",       Op::kEncrypt, false,    5, false,  -1,  128, kModeEcb, Out::kHoldsNull,    -5},
    {"dec_null_input",                    Op::kDecrypt, true,     0, true,    0,    0, 0,        Out::kNullPointer,  -1},
    {"dec_zero_length",                   Op::kDecrypt, false,    0, true,    0,    0, 0,        Out::kNullPointer,  -2},
    {"dec_negative_length",               Op::kDecrypt, false,  -16, true,    0,    0, 0,        Out::kNullPointer,  -2},
    {"dec_null_key",                      Op::kDecrypt, false,   15, true,    0,    0, 0,        Out::kNullPointer,  -3},
    {"dec_null_output_before_key_size",   Op::kDecrypt, false,   15, false,   0,  100, 0,        Out::kNullPointer,  -5},
    {"dec_null_output_before_mode",       Op::kDecrypt, false,   16, false,  32,  256, 0,        Out::kNullPointer,  -5},
    {"dec_busy_output_before_key_size",   Op::kDecrypt, false,   15, false,   0,  100, 0,        Out::kHoldsBuffer,  -4},
    {"dec_busy_output",                   Op::kDecrypt, false,   16, false,  32,  256, kModeCbc, Out::kHoldsBuffer,  -4},
    {"dec_key_size_before_block_length",  Op::kDecrypt, false,   15, false,  32,  100, 0,        Out::kHoldsNull,    -5},
    {"dec_length_15_before_mode",         Op::kDecrypt, false,   15, false,  32,  256, 0,        Out::kHoldsNull,    -6},
    {"dec_length_17",                     Op::kDecrypt, false,   17, false,  32,  256, kModeCbc, Out::kHoldsNull,    -6},
    {"dec_mode_0",                        Op::kDecrypt, false,   16, false,  32,  256, 0,        Out::kHoldsNull,    -4},
    {"dec_mode_3",                        Op::kDecrypt, false,   32, false,  32,  128, 3,        Out::kHoldsNull,    -4},
};
// clang-format on

class EnvelopeArguments : public ::testing::TestWithParam<BadCall> {};

// From the table, encryption checks in this order: null input -1, length not above zero -2, null
// key -3, null output argument -5, output holding a pointer -4, key size -5, mode -4, key length
// -5; decryption checks whole blocks (-6) after the key size and before the mode, and never the
// key length.
TEST_P(EnvelopeArguments, FirstFailingCheckDecidesAndNothingIsAllocated) {
    const BadCall &c = GetParam();
    const std::array<unsigned char, 64> data{};
    const std::array<unsigned char, 64> key{};
    // A one-byte local array gives a non-null pointer that is never freed; the envelope must
    // refuse before touching it.
    unsigned char busy[1] = {0};
    unsigned char *slot = c.out == Out::kHoldsBuffer ? busy : nullptr;
    unsigned char **out = c.out == Out::kNullPointer ? nullptr : &slot;
    const unsigned char *in = c.null_input ? nullptr : data.data();
    const unsigned char *k = c.null_key ? nullptr : key.data();

    const int rc = c.op == Op::kEncrypt
                       ? aeskq_Encrypt(in, c.len, k, c.keylen, c.keysize, c.mode, out)
                       : aeskq_Decrypt(in, c.len, k, c.keylen, c.keysize, c.mode, out);
    EXPECT_EQ(rc, c.expected);
    // The output variable must come back unchanged, null or still the busy pointer, so no refusal
    // leaves a buffer behind.
    EXPECT_EQ(slot, c.out == Out::kHoldsBuffer ? busy : nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, EnvelopeArguments, ::testing::ValuesIn(kBadCalls),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Envelope, CiphertextLengthBeyondIntIsRefusedBeforeAllocating) {
    // INT_MAX bytes would pad to 2^31: not representable as the result. The
    // input is never read, so one byte stands in for it.
    const unsigned char byte = 0;
    const std::array<unsigned char, 32> key{};
    unsigned char *out = nullptr;
    // -100 marks a ciphertext length that would not fit in int: INT_MAX = 2^31 − 1 bytes pad to
    // 2^31.
    EXPECT_EQ(aeskq_Encrypt(&byte, INT_MAX, key.data(), 32, 256, kModeCbc, &out), -100);
    EXPECT_EQ(out, nullptr);
}

// --- Padding ---------------------------------------------------------------------

struct PaddingCase {
    const char *name;
    std::array<unsigned char, 16> last;  // plaintext of the last block
    int expected;                        // result for a two-block ciphertext
};

using Block16 = std::array<unsigned char, 16>;

// Text bytes, then p pad bytes of value p; optionally one byte changed.
Block16 pad_block(int p, int at = -1, int value = 0) {
    // For example pad_block(4, 12, 5) gives twelve 'a' bytes, then 5, 4, 4, 4: the last byte asks
    // for four pad bytes but the first of them differs.
    Block16 b;
    b.fill('a');
    for (int i = 16 - p; i < 16; ++i)
        b[static_cast<std::size_t>(i)] = static_cast<unsigned char>(p);
    if (at >= 0) b[static_cast<std::size_t>(at)] = static_cast<unsigned char>(value);
    return b;
}

// A valid pad of p bytes in the second block leaves 32 − p bytes, so pad_4 gives 28 and pad_16
// gives 16; a last byte of 0 or above 16, or a pad byte unlike the last, gives -6.
const PaddingCase kPadding[] = {
    {"last_byte_0", pad_block(1, 15, 0), -6},
    {"last_byte_17", pad_block(1, 15, 17), -6},
    {"last_byte_255", pad_block(1, 15, 255), -6},
    {"pad_4_first_pad_byte_differs", pad_block(4, 12, 5), -6},
    {"pad_2_other_pad_byte_is_1", pad_block(2, 14, 1), -6},
    {"pad_16_first_byte_differs", pad_block(16, 0, 15), -6},
    {"pad_1", pad_block(1), 31},
    {"pad_4", pad_block(4), 28},
    {"pad_15", pad_block(15), 17},
    {"pad_16", pad_block(16), 16},
};

// Each padding case runs in both modes.
class EnvelopePadding : public ::testing::TestWithParam<std::tuple<PaddingCase, int>> {};

TEST_P(EnvelopePadding, LastBlockDecidesTheResult) {
    const auto &[c, mode] = GetParam();
    const Bytes key(32, 0x42);
    Bytes plain(32, 'F');
    std::copy(c.last.begin(), c.last.end(), plain.begin() + 16);
    // Encrypted without padding, so the chosen last block reaches the envelope exactly as written
    // and only the envelope judges it.
    const Bytes cipher = oracle(true, 256, mode, key, plain, false);

    Result r;
    decrypt(r, cipher, key, 256, mode);
    EXPECT_EQ(r.rc, c.expected);
    // The result buffer stays with the caller either way, the first block
    // decrypted into it.
    ASSERT_NE(r.buf, nullptr);
    // Even on refusal a buffer comes back with the first block's plaintext in it, and the caller
    // must free it, here through Result.
    EXPECT_TRUE(same_bytes({r.buf, 16}, Bytes(16, 'F')));
    // On refusal only the first block is kept and the second block's bytes must read zero; on
    // success everything after the kept bytes, removed padding included, is zero up to 32 + 17
    // bytes.
    const std::size_t kept = c.expected < 0 ? 16 : static_cast<std::size_t>(c.expected);
    EXPECT_TRUE(same_bytes({r.buf, kept}, {plain.data(), kept}));
    EXPECT_TRUE(all_zero({r.buf + kept, 32 + 17 - kept}));
}

INSTANTIATE_TEST_SUITE_P(Table, EnvelopePadding,
                         ::testing::Combine(::testing::ValuesIn(kPadding),
                                            ::testing::Values(kModeEcb, kModeCbc)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == kModeEcb ? "_Ecb" : "_Cbc");
                         });

TEST(Envelope, AllPaddingBlockDecryptsToNothing) {
    const Bytes key(32, 0x24);
    for (int mode : {kModeEcb, kModeCbc}) {
        SCOPED_TRACE(mode);
        // Sixteen bytes of value 16 form a whole padding block and nothing else.
        const Bytes cipher = oracle(true, 256, mode, key, Bytes(16, 16), false);
        Result r;
        decrypt(r, cipher, key, 256, mode);
        // A result of 0 still comes with an allocated buffer of at least 16 + 17 = 33 bytes, all
        // zero, which Result frees.
        EXPECT_EQ(r.rc, 0);
        ASSERT_NE(r.buf, nullptr);
        EXPECT_TRUE(all_zero({r.buf, 33}));
    }
}

// --- aeskq_free ------------------------------------------------------------------

TEST(EnvelopeFree, ReleasesAndClearsAndToleratesNull) {
    // A null pointer-to-pointer is accepted and does nothing.
    aeskq_free(nullptr);

    unsigned char *empty = nullptr;
    aeskq_free(&empty);
    EXPECT_EQ(empty, nullptr);

    // The buffer comes from std::malloc, so the test requires aeskq_free to release what malloc
    // gives.
    unsigned char *buf = static_cast<unsigned char *>(std::malloc(8));
    aeskq_free(&buf);  // a leak or a double free shows under the sanitizers
    EXPECT_EQ(buf, nullptr);
}

TEST(EnvelopeFree, LetsOneOutputVariableServeTwoCalls) {
    const Bytes key(16, 1);
    const Bytes plain(5, 'p');
    unsigned char *out = nullptr;
    // Five bytes pad to one 16-byte block.
    ASSERT_EQ(aeskq_Encrypt(plain.data(), 5, key.data(), 16, 128, kModeCbc, &out), 16);
    const Bytes cipher(out, out + 16);
    // out still holds the encryption's buffer, so the call is refused with the busy-output code -4
    // and out is left as it was.
    EXPECT_EQ(aeskq_Decrypt(cipher.data(), 16, key.data(), 16, 128, kModeCbc, &out), -4);
    // Freeing both releases the buffer and sets out back to null, which is what lets the next call
    // succeed.
    aeskq_free(&out);
    ASSERT_EQ(aeskq_Decrypt(cipher.data(), 16, key.data(), 16, 128, kModeCbc, &out), 5);
    EXPECT_TRUE(same_bytes({out, 5}, plain));
    aeskq_free(&out);
}

// --- The session key -------------------------------------------------------------

constexpr std::string_view kMasterKey = "QBTRMOLANDUXEP57";

// The text written twice back to back into 30 zero bytes, then encrypted as AES-128-CBC with
// padding under the 16-byte master key, so 30 bytes pad to 32; for "key" the area is "keykey" and
// 24 zeros, and a text of at most 15 characters keeps both copies within 30.
Bytes expected_session_key(std::string_view text) {
    Bytes area(30, 0);
    std::copy(text.begin(), text.end(), area.begin());
    std::copy(text.begin(), text.end(), area.begin() + static_cast<std::ptrdiff_t>(text.size()));
    const Bytes key(kMasterKey.begin(), kMasterKey.end());
    return oracle(true, 128, kModeCbc, key, area);
}

TEST(SessionKey, MatchesTheOracle) {
    const struct {
        const char *name;
        std::array<unsigned char, 16> field;
        std::string_view text;
    } cases[] = {
        {"empty", {}, ""},
        {"one_character", {'Z'}, "Z"},
        {"middle_length", {'c', 'h', 'a', 'l', 'l', '-', '7'}, "chall-7"},
        {"fifteen_characters",
         {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 0},
         "0123456789abcde"},
        // Bytes after the first zero are not part of the text.
        {"bytes_after_zero",
         {'k', 'e', 'y', 0, 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'},
         "key"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes expected = expected_session_key(c.text);
        ASSERT_EQ(expected.size(), 32u);
        // Forty bytes filled with 0xee, so the check after the call shows tea_genkey writes
        // exactly the first 32.
        std::array<unsigned char, 40> slot;
        slot.fill(0xee);
        // On success it returns the key length, 32.
        ASSERT_EQ(tea_genkey(c.field.data(), slot.data()), 32);
        EXPECT_TRUE(same_bytes({slot.data(), 32}, expected));
        EXPECT_TRUE(std::all_of(slot.begin() + 32, slot.end(), [](auto b) { return b == 0xee; }));
    }
}

TEST(SessionKey, ChallengeWithoutZeroByteIsRefusedAndKeyUntouched) {
    std::array<unsigned char, 16> field;
    // Sixteen non-zero bytes give the text no end inside the field, so the call returns -1 and the
    // key slot keeps every 0xee byte.
    field.fill('Q');
    std::array<unsigned char, 32> slot;
    slot.fill(0xee);
    EXPECT_EQ(tea_genkey(field.data(), slot.data()), -1);
    EXPECT_TRUE(std::all_of(slot.begin(), slot.end(), [](auto b) { return b == 0xee; }));
}

TEST(SessionKey, NullPointersAreRefused) {
    const std::array<unsigned char, 16> field{};
    std::array<unsigned char, 32> slot{};
    EXPECT_EQ(tea_genkey(nullptr, slot.data()), -1);
    EXPECT_EQ(tea_genkey(field.data(), nullptr), -1);
}

TEST(SessionKey, EncryptsAndDecryptsTheRequestPayload) {
    // As the buffer requests use it: AES-256-CBC under the derived key.
    const std::array<unsigned char, 16> field{'s', 'e', 's', 's', 'i', 'o', 'n'};
    // 33 zero-initialised bytes, so slot[32] staying zero shows the key write stopped at 32 bytes.
    std::array<unsigned char, 33> slot{};
    ASSERT_EQ(tea_genkey(field.data(), slot.data()), 32);
    const std::string_view text = "Hello, speech.";
    const Bytes plain(text.begin(), text.end());
    Result enc;
    // The derived 32 bytes serve as a 256-bit key, and in CBC their first 16 also as the
    // initialisation vector.
    encrypt(enc, plain, {slot.data(), 32}, 256, kModeCbc);
    // The 14-byte text pads to one 16-byte block.
    ASSERT_EQ(enc.rc, 16);
    EXPECT_TRUE(same_bytes({enc.buf, 16}, oracle(true, 256, kModeCbc, {slot.data(), 32}, plain)));
    EXPECT_EQ(slot[32], 0);
}

}  // namespace
