/*
 * Derives a 32-byte session key from the server's challenge and wraps the AES envelope calls under
 * that key. derive_key copies the challenge's text twice into a 30-byte zero-padded area,
 * enciphers it in CBC under a fixed 128-bit key, and keeps the ciphertext only when exactly 32
 * bytes come back. The other functions encipher and decipher with AES-256 CBC, on raw buffers or
 * on vectors, and release the envelope's buffers themselves.
 */
#include "session_cipher.h"

#include <array>
#include <climits>
#include <cstring>

#include "wire.h"

namespace tts::session {

namespace {

constexpr std::array<unsigned char, 16> kMasterKey = {'Q', 'B', 'T', 'R', 'M', 'O', 'L', 'A',
                                                      'N', 'D', 'U', 'X', 'E', 'P', '5', '7'};
constexpr int kMasterKeyBits = 128;
constexpr std::size_t kTextArea = 30;  // the challenge's text twice, zero-padded

}  // namespace

int derive_key(const unsigned char *challenge, unsigned char *key) {
    if (challenge == nullptr || key == nullptr) return -1;
    // The challenge is text; a field without a terminating zero would not fit
    // twice into the area, and is refused.
    const void *end = std::memchr(challenge, 0, wire::kChallengeSize);
    if (end == nullptr) return -1;
    const auto chars =
        static_cast<std::size_t>(static_cast<const unsigned char *>(end) - challenge);

    std::array<unsigned char, kTextArea> area{};
    std::memcpy(area.data(), challenge, chars);
    std::memcpy(area.data() + chars, challenge, chars);

    unsigned char *cipher = nullptr;
    const int rc = aes::envelope_encrypt(area.data(), static_cast<int>(area.size()),
                                         kMasterKey.data(), static_cast<int>(kMasterKey.size()),
                                         kMasterKeyBits, aes::kModeCbc, &cipher);
    int result = -1;
    // `key` is written only on an exact 32-byte result; otherwise it is left untouched and -1 is
    // returned.
    if (rc == kKeyBytes) {
        std::memcpy(key, cipher, kKeyBytes);
        result = kKeyBytes;
    }
    // Released on both paths, whether or not the ciphertext was used.
    aes::release(&cipher);
    return result;
}

int encipher(const unsigned char *in, int len, const unsigned char *key, unsigned char **out) {
    return aes::envelope_encrypt(in, len, key, kKeyBytes, kKeyBits, kMode, out);
}

std::vector<unsigned char> encipher(std::span<const unsigned char> in, const unsigned char *key) {
    std::vector<unsigned char> result;
    // The envelope takes an int length, so larger input yields an empty vector instead of a
    // truncated length.
    if (in.size() > static_cast<std::size_t>(INT_MAX)) return result;
    unsigned char *out = nullptr;
    const int n = encipher(in.data(), static_cast<int>(in.size()), key, &out);
    // A zero or negative result, or a null buffer, leaves the vector empty.
    if (n > 0 && out != nullptr) result.assign(out, out + n);
    aes::release(&out);
    return result;
}

int decipher_in_place(unsigned char *buf, int len, const unsigned char *key) {
    return aes::decrypt_in_place(buf, len, key, kKeyBits, kMode);
}

bool decipher(std::vector<unsigned char> &buf, const unsigned char *key) {
    if (buf.size() > static_cast<std::size_t>(INT_MAX)) return false;
    const int n = decipher_in_place(buf.data(), static_cast<int>(buf.size()), key);
    if (n < 0) return false;
    // Shrinks to the plaintext length reported by the envelope, dropping the padding.
    buf.resize(static_cast<std::size_t>(n));
    return true;
}

}  // namespace tts::session
