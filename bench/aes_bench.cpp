// Throughput of the table AES and of the padded CBC envelope, each case beside
// OpenSSL's AES-256 on the same data in the same run. Every benchmark is named
// BM_<Ours|OpenSSL>_<case>; scripts/bench-aes pairs them up.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "aes.h"
#include "ttsapi.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kKeyBits = 256;

// A fixed seed gives the same bytes every run; seed 2 is used for every plaintext, so both sides
// of each pair work on identical data.
Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes out(n);
    for (auto &b : out)
        b = static_cast<unsigned char>(byte(rng));
    return out;
}

// Built on first use and shared by every benchmark, ours and OpenSSL's alike.
const Bytes &key() {
    static const Bytes k = random_bytes(32, 1);
    return k;
}

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The deleter frees the context when the Ctx leaves scope.
Ctx new_ctx() {
    return Ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
}

// The ciphertext of `len` random bytes, padded, under key() in CBC mode.
Bytes cbc_ciphertext(std::size_t len) {
    const Bytes plain = random_bytes(len, 2);
    unsigned char *out = nullptr;
    // The call allocates out and returns its length; the bytes are copied before aeskq_free
    // releases it.
    const int n = aeskq_Encrypt(plain.data(), static_cast<int>(plain.size()), key().data(), 32,
                                kKeyBits, tts::aes::kModeCbc, &out);
    Bytes cipher(out, out + n);
    aeskq_free(&out);
    return cipher;
}

// --- Single blocks: each output is the next input, as in CBC encryption. ---------

void BM_Ours_BlockEncrypt(benchmark::State &state) {
    std::array<std::uint32_t, tts::aes::kScheduleWords> rk{};
    // The returned round count must accompany the schedule in every block call.
    const int nr = rijndaelKeySetupEnc(rk.data(), key().data(), kKeyBits);
    std::array<unsigned char, 16> block{};
    for (auto _ : state) {
        rijndaelEncrypt(rk.data(), nr, block.data(), block.data());
        // Without this the compiler could drop the chain of in-place encryptions whose result is
        // never read.
        benchmark::DoNotOptimize(block);
    }
    // One 16-byte block per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16);
}

void BM_Ours_BlockDecrypt(benchmark::State &state) {
    std::array<std::uint32_t, tts::aes::kScheduleWords> rk{};
    // Decryption takes its own schedule, built by rijndaelKeySetupDec.
    const int nr = rijndaelKeySetupDec(rk.data(), key().data(), kKeyBits);
    std::array<unsigned char, 16> block{};
    for (auto _ : state) {
        rijndaelDecrypt(rk.data(), nr, block.data(), block.data());
        benchmark::DoNotOptimize(block);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16);
}

void openssl_block(benchmark::State &state, int enc) {
    Ctx ctx = new_ctx();
    // ECB with no IV makes each update one raw block operation, like rijndaelEncrypt; enc 1
    // encrypts, 0 decrypts.
    EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key().data(), nullptr, enc);
    // With padding on, a decrypting update holds back its last block, so a single-block update
    // would output nothing.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::array<unsigned char, 16> block{};
    int n = 0;
    for (auto _ : state) {
        EVP_CipherUpdate(ctx.get(), block.data(), &n, block.data(), 16);
        benchmark::DoNotOptimize(block);
    }
    // Only the last update's n is checked; 16 means it produced a whole block.
    if (n != 16) state.SkipWithError("EVP_CipherUpdate");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16);
}

void BM_OpenSSL_BlockEncrypt(benchmark::State &state) {
    openssl_block(state, 1);
}
void BM_OpenSSL_BlockDecrypt(benchmark::State &state) {
    openssl_block(state, 0);
}

// --- The CBC envelope: key set-up, padding and the result buffer included. --------

void BM_Ours_CbcEncrypt(benchmark::State &state) {
    const Bytes plain = random_bytes(static_cast<std::size_t>(state.range(0)), 2);
    for (auto _ : state) {
        unsigned char *out = nullptr;
        // Key setup, padding and the result allocation happen inside every call, hence the free in
        // the loop.
        const int n = aeskq_Encrypt(plain.data(), static_cast<int>(plain.size()), key().data(), 32,
                                    kKeyBits, tts::aes::kModeCbc, &out);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out);
        aeskq_free(&out);
    }
    // Counted as plaintext bytes, not padded output, so the OpenSSL figure is comparable.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Ours_CbcDecrypt(benchmark::State &state) {
    // Built once, before timing starts.
    const Bytes cipher = cbc_ciphertext(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        unsigned char *out = nullptr;
        const int n = aeskq_Decrypt(cipher.data(), static_cast<int>(cipher.size()), key().data(),
                                    32, kKeyBits, tts::aes::kModeCbc, &out);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out);
        aeskq_free(&out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// OpenSSL with the same work per call: key set-up, padding, one whole buffer;
// the output buffer is allocated once, outside the loop.
void openssl_cbc(benchmark::State &state, const Bytes &in, int enc) {
    Ctx ctx = new_ctx();
    // The extra 32 bytes leave room for the padding block that EVP_CipherFinal_ex writes when
    // encrypting.
    Bytes out(in.size() + 32);
    int total = 0;
    for (auto _ : state) {
        int n = 0;
        int tail = 0;
        // Re-initialised each iteration so key setup is timed as it is in aeskq; the key bytes
        // also serve as the IV.
        EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key().data(), key().data(), enc);
        EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size()));
        // Writes the padding block when encrypting; when decrypting, checks and strips it.
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail);
        total = n + tail;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Checks only the last iteration's total.
    if (total <= 0) state.SkipWithError("EVP_Cipher");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSSL_CbcEncrypt(benchmark::State &state) {
    // The temporary buffer lives until openssl_cbc returns, bound to its const reference.
    openssl_cbc(state, random_bytes(static_cast<std::size_t>(state.range(0)), 2), 1);
}

void BM_OpenSSL_CbcDecrypt(benchmark::State &state) {
    openssl_cbc(state, cbc_ciphertext(static_cast<std::size_t>(state.range(0))), 0);
}

BENCHMARK(BM_Ours_BlockEncrypt);
BENCHMARK(BM_OpenSSL_BlockEncrypt);
BENCHMARK(BM_Ours_BlockDecrypt);
BENCHMARK(BM_OpenSSL_BlockDecrypt);
// Sizes of 16384 and 1048576 bytes.
BENCHMARK(BM_Ours_CbcEncrypt)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_OpenSSL_CbcEncrypt)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_Ours_CbcDecrypt)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_OpenSSL_CbcDecrypt)->Arg(16 << 10)->Arg(1 << 20);

}  // namespace

// Supplies main, which parses the benchmark command-line flags and runs every registered case.
BENCHMARK_MAIN();
