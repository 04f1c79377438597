// The session cipher of the encrypted mode: the key derived from the
// server's challenge, and the envelope under it (AES-256, CBC) for the text
// the client sends and the voice data the server returns. The one definition
// used by the buffer request, the reference server, the tests and the
// benchmarks.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "aes.h"

namespace tts::session {

inline constexpr int kKeyBytes = 32;
inline constexpr int kKeyBits = 256;
inline constexpr int kMode = aes::kModeCbc;
// A key slot: the key and a zero byte after it, as the caller-held slot of a
// buffer exchange is.
inline constexpr std::size_t kKeySlotBytes = kKeyBytes + 1;
// The envelope pads to whole blocks: a ciphertext is at most this much
// longer than its text.
inline constexpr std::size_t kMaxPadding = aes::kBlockBytes;

// Derives the session key from a challenge field (wire::Challenge, (text, zero-padded)
// into key[0..31]. Returns kKeyBytes, or -1 when either pointer is null or
// the field holds no zero byte.
int derive_key(const unsigned char *challenge, unsigned char *key);

// Enciphers len bytes under the session key into a new malloc'd *out (release
// with aes::release); returns the ciphertext's length or the envelope's
// negative code.
int encipher(const unsigned char *in, int len, const unsigned char *key, unsigned char **out);
// The same into a vector; empty when the envelope refuses (no input, or more
// than it can report).
std::vector<unsigned char> encipher(std::span<const unsigned char> in, const unsigned char *key);

// Deciphers len bytes in place; returns the plaintext's length or the
// envelope's negative code.
int decipher_in_place(unsigned char *buf, int len, const unsigned char *key);
// The same on a vector, cut to the plaintext; false (the vector's contents
// unspecified) when the ciphertext is refused.
bool decipher(std::vector<unsigned char> &buf, const unsigned char *key);

}  // namespace tts::session
