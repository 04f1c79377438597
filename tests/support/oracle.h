// OpenSSL's AES as an independent oracle for the library's own cipher: the
// tests compare against it instead of against the library itself.
#pragma once

#include <optional>
#include <span>

#include "fake_server.h"

namespace tts::test {

// AES in ECB (mode 1) or CBC (mode 2) with a key of `keysize` bits, CBC
// starting from the key's first 16 bytes as the envelope does; PKCS#7 padding
// unless `pad` is false. Empty when OpenSSL refuses the input (a bad padding
// on decryption, a partial block without padding).
std::optional<ByteVec> openssl_aes(bool encrypt, int keysize, int mode,
                                   std::span<const unsigned char> key,
                                   std::span<const unsigned char> data, bool pad = true);

}  // namespace tts::test
