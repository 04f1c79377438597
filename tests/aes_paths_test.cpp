// The envelope's two cipher paths: the table cipher and the processor's AES
// instructions must give the same bytes as each other and as OpenSSL (the
// oracle), for every key size, both modes and both directions; the table path
// is forced here even on a processor that has the instructions. Also the
// in-place decryption that the encrypted buffer request uses, and the
// TTSAPI_AES switch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aes.h"
#include "oracle.h"
#include "ttsapi.h"

namespace {

using Bytes = std::vector<unsigned char>;
using tts::aes::kModeCbc;
using tts::aes::kModeEcb;
using tts::aes::Path;

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    unsigned x = seed * 2654435761u + 1;
    for (auto &c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<unsigned char>(x >> 16);
    }
    return b;
}

// OpenSSL (tests/support/oracle.h); empty when it refuses the input.
Bytes oracle(bool encrypt, const Bytes &in, const Bytes &key, int keysize, int mode) {
    return tts::test::openssl_aes(encrypt, keysize, mode, key, in).value_or(Bytes{});
}

Bytes envelope(bool encrypt, const Bytes &in, const Bytes &key, int keysize, int mode) {
    unsigned char *out = nullptr;
    const int n = encrypt ? aeskq_Encrypt(in.data(), static_cast<int>(in.size()), key.data(),
                                          static_cast<int>(key.size()), keysize, mode, &out)
                          : aeskq_Decrypt(in.data(), static_cast<int>(in.size()), key.data(),
                                          static_cast<int>(key.size()), keysize, mode, &out);
    Bytes result = n > 0 ? Bytes(out, out + n) : Bytes();
    if (n > 0) {
        EXPECT_EQ(out[n], 0) << "no zero byte after the result";
    }
    aeskq_free(&out);
    return result;
}

// Runs each test on one path, restoring the one in force afterwards.
class AesPaths : public ::testing::TestWithParam<Path> {
  protected:
    void SetUp() override {
        saved_ = tts::aes::current_path();
        if (!tts::aes::select_path(GetParam())) {
            GTEST_SKIP() << "this processor has no AES instructions";
        }
    }
    void TearDown() override { tts::aes::select_path(saved_); }
    Path saved_ = Path::kTable;
};

// Every length from 1 to 80 covers the partial last block, whole blocks and
// runs shorter and longer than the hardware path's groups of eight blocks;
// 1 MiB and 1 MiB + 5 many whole groups.
TEST_P(AesPaths, EveryKeySizeModeAndLengthMatchesOpenSsl) {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 1; n <= 80; ++n)
        lengths.push_back(n);
    lengths.push_back(std::size_t{1} << 20);
    lengths.push_back((std::size_t{1} << 20) + 5);
    const Bytes key = pattern(32, 7);
    for (int keysize : {128, 192, 256}) {
        for (int mode : {kModeEcb, kModeCbc}) {
            for (std::size_t n : lengths) {
                SCOPED_TRACE("keysize " + std::to_string(keysize) + ", mode " +
                             std::to_string(mode) + ", length " + std::to_string(n));
                const Bytes plain = pattern(n, static_cast<unsigned>(n));
                const Bytes cipher = oracle(true, plain, key, keysize, mode);
                ASSERT_EQ(envelope(true, plain, key, keysize, mode), cipher);
                ASSERT_EQ(envelope(false, cipher, key, keysize, mode), plain);
            }
        }
    }
}

// What the encrypted buffer request does: the plaintext over the received
// ciphertext, the same bytes and the same result codes as aeskq_Decrypt.
TEST_P(AesPaths, InPlaceDecryptionMatchesTheAllocatingOne) {
    const Bytes key = pattern(32, 3);
    for (int keysize : {128, 256}) {
        for (int mode : {kModeEcb, kModeCbc}) {
            for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16},
                                  std::size_t{127}, std::size_t{200000}}) {
                SCOPED_TRACE("keysize " + std::to_string(keysize) + ", mode " +
                             std::to_string(mode) + ", length " + std::to_string(n));
                const Bytes plain = pattern(n, 11);
                Bytes buf = oracle(true, plain, key, keysize, mode);
                buf.push_back(0x5a);  // the byte after the record must stay as it is
                const int len = static_cast<int>(buf.size() - 1);
                const int got =
                    tts::aes::decrypt_in_place(buf.data(), len, key.data(), keysize, mode);
                ASSERT_EQ(got, static_cast<int>(n));
                EXPECT_EQ(Bytes(buf.begin(), buf.begin() + got), plain);
                EXPECT_EQ(buf.back(), 0x5a);
            }
        }
    }
}

TEST_P(AesPaths, InPlaceDecryptionRefusesWhatAeskqDecryptRefuses) {
    const Bytes key = pattern(32, 5);
    Bytes bad_padding = oracle(true, pattern(20, 1), key, 256, kModeCbc);
    bad_padding[bad_padding.size() - 1] ^= 0x80;  // the last block's padding no longer holds
    struct Case {
        const char *name;
        Bytes data;
        int len;
        const unsigned char *key;
        int keysize;
        int mode;
    } cases[] = {
        {"bad padding", bad_padding, static_cast<int>(bad_padding.size()), key.data(), 256,
         kModeCbc},
        {"not whole blocks", Bytes(20, 1), 20, key.data(), 256, kModeCbc},
        {"zero length", Bytes(16, 1), 0, key.data(), 256, kModeCbc},
        {"no key", Bytes(16, 1), 16, nullptr, 256, kModeCbc},
        {"key size", Bytes(16, 1), 16, key.data(), 100, kModeCbc},
        {"mode", Bytes(16, 1), 16, key.data(), 256, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char *out = nullptr;
        const int want = aeskq_Decrypt(c.data.data(), c.len, c.key, 32, c.keysize, c.mode, &out);
        aeskq_free(&out);
        ASSERT_LT(want, 0);
        Bytes buf = c.data;
        EXPECT_EQ(tts::aes::decrypt_in_place(buf.data(), c.len, c.key, c.keysize, c.mode), want);
    }
    EXPECT_EQ(tts::aes::decrypt_in_place(nullptr, 16, key.data(), 256, kModeCbc),
              aeskq_Decrypt(nullptr, 16, key.data(), 32, 256, kModeCbc, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Paths, AesPaths, ::testing::Values(Path::kTable, Path::kHardware),
                         [](const ::testing::TestParamInfo<Path> &info) {
                             return info.param == Path::kTable ? std::string("Table")
                                                               : std::string("Hardware");
                         });

TEST(AesPathChoice, HardwareOnlyWhereTheProcessorHasIt) {
    const Path saved = tts::aes::current_path();
    EXPECT_TRUE(tts::aes::select_path(Path::kTable));
    EXPECT_EQ(tts::aes::current_path(), Path::kTable);
    EXPECT_EQ(tts::aes::select_path(Path::kHardware), tts::aes::hardware_available());
    EXPECT_EQ(tts::aes::current_path(),
              tts::aes::hardware_available() ? Path::kHardware : Path::kTable);
    tts::aes::select_path(saved);
}

// The switch is read at the first use in a process: each case runs in a
// fresh one.
TEST(AesPathChoice, EnvironmentSwitchIsReadAtFirstUse) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *value;  // nullptr: unset
        bool table;
    } cases[] = {
        {"table", true},
        {nullptr, !tts::aes::hardware_available()},
        {"hardware", !tts::aes::hardware_available()},  // any other value: the default
        {"", !tts::aes::hardware_available()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        EXPECT_EXIT(
            {
                if (c.value != nullptr) {
                    ::setenv("TTSAPI_AES", c.value, 1);
                } else {
                    ::unsetenv("TTSAPI_AES");
                }
                std::_Exit(tts::aes::current_path() == Path::kTable ? 10 : 11);
            },
            ::testing::ExitedWithCode(c.table ? 10 : 11), "");
    }
}

}  // namespace
