/*
 * Produces reference AES results with OpenSSL's EVP interface. cipher_for maps a key size and mode
 * to an EVP cipher, and openssl_aes runs a single init, update and final pass, returning nothing
 * if any stage fails.
 */
#include "oracle.h"

#include <openssl/evp.h>

#include <memory>

namespace tts::test {

namespace {

// Mode 1 picks ECB and any other mode picks CBC; a key size other than 128, 192 or 256 gives null.
const EVP_CIPHER *cipher_for(int keysize, int mode) {
    const bool ecb = mode == 1;
    switch (keysize) {
        case 128:
            return ecb ? EVP_aes_128_ecb() : EVP_aes_128_cbc();
        case 192:
            return ecb ? EVP_aes_192_ecb() : EVP_aes_192_cbc();
        case 256:
            return ecb ? EVP_aes_256_ecb() : EVP_aes_256_cbc();
        default:
            return nullptr;
    }
}

}  // namespace

std::optional<ByteVec> openssl_aes(bool encrypt, int keysize, int mode,
                                   std::span<const unsigned char> key,
                                   std::span<const unsigned char> data, bool pad) {
    const EVP_CIPHER *cipher = cipher_for(keysize, mode);
    // The separate mode check is needed because cipher_for maps every mode but 1 to CBC.
    if (cipher == nullptr || (mode != 1 && mode != 2)) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // 32 spare bytes cover the one extra block of 16 that padding can add on encryption.
    ByteVec out(data.size() + 32);
    int n = 0;
    int tail = 0;
    // EVP reads keysize/8 key bytes and, in CBC, 16 more from the same pointer as the IV, so key
    // must hold at least that many bytes.
    const unsigned char *iv = mode == 2 ? key.data() : nullptr;
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), static_cast<int>(data.size())) !=
            1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

}  // namespace tts::test
