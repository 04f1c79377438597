// The padded ECB/CBC envelope, and the one place that decides whether the
// table cipher or the processor's AES instructions run its blocks.
#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "aes.h"

namespace tts::aes {

namespace {

// Results besides a length, as aes.h lists them.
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
    if (len <= 0) return kErrNoLength;
    if (key == nullptr) return kErrNoKey;
    if (out == nullptr) return kErrNoOutput;
    if (*out != nullptr) return kErrOutputInUse;
    if (rounds_for(keysize) == 0) return kErrKeySize;
    if (dir == Direction::kDecrypt && len % kBlockBytes != 0) return kErrBlockLength;
    if (mode != kModeEcb && mode != kModeCbc) return kErrMode;
    if (dir == Direction::kEncrypt && keysize > 8 * static_cast<long long>(keylen)) {
        return kErrKeySize;
    }
    return 0;
}

// The one allocation of a call, in the caller's pointer at once (null when
// the allocator refuses). Its bytes from `written` on are zeroed; the ones
// before are the cipher's output, written over whole.
unsigned char *allocate_result(std::size_t size, std::size_t written, unsigned char **out) {
    auto *buf = static_cast<unsigned char *>(std::malloc(size));
    *out = buf;
    if (buf != nullptr) std::memset(buf + written, 0, size - written);
    return buf;
}

// The block loops of one path.
struct BlockLoops {
    decltype(&table::ecb_encrypt) ecb_encrypt;
    decltype(&table::ecb_decrypt) ecb_decrypt;
    decltype(&table::cbc_encrypt) cbc_encrypt;
    decltype(&table::cbc_decrypt) cbc_decrypt;
};

constexpr BlockLoops kTableLoops{table::ecb_encrypt, table::ecb_decrypt, table::cbc_encrypt,
                                 table::cbc_decrypt};
constexpr BlockLoops kHardwareLoops{hw::ecb_encrypt, hw::ecb_decrypt, hw::cbc_encrypt,
                                    hw::cbc_decrypt};

// The path choice, made here and nowhere else.
const BlockLoops &loops() {
    return current_path() == Path::kHardware ? kHardwareLoops : kTableLoops;
}

// TTSAPI_AES=table keeps the table cipher even where the instructions exist.
Path initial_path() {
    const char *want = std::getenv("TTSAPI_AES");
    if (want != nullptr && std::strcmp(want, "table") == 0) return Path::kTable;
    return hardware_available() ? Path::kHardware : Path::kTable;
}

constexpr int kUnset = -1;
std::atomic<int> g_path{kUnset};

using Block16 = std::array<unsigned char, kBlockBytes>;

// Deciphers len bytes (whole blocks, at least one) from in to out, which may
// be in itself, and checks the padding. Returns the plaintext's length, or
// kErrPadding; out then holds that many bytes of plaintext.
int decipher(const unsigned char *in, std::size_t length, const unsigned char *key, int keysize,
             int mode, unsigned char *out) {
    const std::size_t blocks = length / kBlockBytes;
    Schedule rk{};
    const int nr = key_setup_dec(rk.data(), key, keysize);
    const BlockLoops &run = loops();

    // Every block but the last goes straight into the result; the last one is
    // kept aside until its padding has been checked.
    const unsigned char *const last_in = in + (blocks - 1) * kBlockBytes;
    Block16 last{};
    if (mode == kModeEcb) {
        run.ecb_decrypt(rk.data(), nr, in, blocks - 1, out);
        run.ecb_decrypt(rk.data(), nr, last_in, 1, last.data());
    } else {
        Block16 chain;
        std::memcpy(chain.data(), key, kBlockBytes);
        run.cbc_decrypt(rk.data(), nr, chain.data(), in, blocks - 1, out);
        run.cbc_decrypt(rk.data(), nr, chain.data(), last_in, 1, last.data());
    }

    const unsigned pad = last[kBlockBytes - 1];
    if (pad < 1 || pad > kBlockBytes) return kErrPadding;
    for (std::size_t i = kBlockBytes - pad; i < kBlockBytes; ++i) {
        if (last[i] != pad) return kErrPadding;
    }
    std::memcpy(out + (blocks - 1) * kBlockBytes, last.data(), kBlockBytes - pad);
    return static_cast<int>(length - pad);
}

}  // namespace

Path current_path() {
    int p = g_path.load(std::memory_order_relaxed);
    if (p == kUnset) {
        int expected = kUnset;
        g_path.compare_exchange_strong(expected, static_cast<int>(initial_path()));
        p = g_path.load(std::memory_order_relaxed);
    }
    return static_cast<Path>(p);
}

bool select_path(Path path) {
    if (path == Path::kHardware && !hardware_available()) return false;
    g_path.store(static_cast<int>(path), std::memory_order_relaxed);
    return true;
}

int envelope_encrypt(const unsigned char *in, int len, const unsigned char *key, int keylen,
                     int keysize, int mode, unsigned char **out) {
    if (const int rc =
            check_arguments(Direction::kEncrypt, in, len, key, keylen, keysize, mode, out);
        rc != 0) {
        return rc;
    }
    const auto length = static_cast<std::size_t>(len);
    const std::size_t blocks = length / kBlockBytes;
    const std::size_t rest = length % kBlockBytes;
    const std::size_t cipher_len = (blocks + 1) * kBlockBytes;
    // A ciphertext longer than INT_MAX could not be reported; it is refused
    // like an allocation that fails.
    if (cipher_len > static_cast<std::size_t>(INT_MAX)) return kErrNoMemory;

    Schedule rk{};
    unsigned char *buf = allocate_result(cipher_len + 1, cipher_len, out);
    if (buf == nullptr) return kErrNoMemory;
    const int nr = key_setup_enc(rk.data(), key, keysize);
    const BlockLoops &run = loops();

    // The last block: the remaining bytes, then p bytes of value p (1..16).
    Block16 last{};
    const auto pad = static_cast<unsigned char>(kBlockBytes - rest);
    std::memcpy(last.data(), in + blocks * kBlockBytes, rest);
    std::memset(last.data() + rest, pad, pad);

    unsigned char *const last_out = buf + blocks * kBlockBytes;
    if (mode == kModeEcb) {
        run.ecb_encrypt(rk.data(), nr, in, blocks, buf);
        run.ecb_encrypt(rk.data(), nr, last.data(), 1, last_out);
    } else {
        Block16 chain;
        std::memcpy(chain.data(), key, kBlockBytes);
        run.cbc_encrypt(rk.data(), nr, chain.data(), in, blocks, buf);
        run.cbc_encrypt(rk.data(), nr, chain.data(), last.data(), 1, last_out);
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
    // All but the last block are written over whole; the rest is zero.
    unsigned char *buf = allocate_result(length + 17, length - kBlockBytes, out);
    if (buf == nullptr) return kErrNoMemory;
    return decipher(in, length, key, keysize, mode, buf);
}

void release(unsigned char **buf) {
    if (buf == nullptr) return;
    std::free(*buf);
    *buf = nullptr;
}

int decrypt_in_place(unsigned char *buf, int len, const unsigned char *key, int keysize, int mode) {
    // The argument checks of envelope_decrypt, with buf standing in for the
    // output pointer that this form does not have.
    unsigned char *no_output = nullptr;
    if (const int rc =
            check_arguments(Direction::kDecrypt, buf, len, key, 0, keysize, mode, &no_output);
        rc != 0) {
        return rc;
    }
    return decipher(buf, static_cast<std::size_t>(len), key, keysize, mode, buf);
}

}  // namespace tts::aes
