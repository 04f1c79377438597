// Table AES, the padded ECB/CBC envelope and the session key.
//
// The exported calls (rijndael*, aeskq_*, tea_genkey) are declared in ttsapi.h.
// This header holds the constants shared with the requests and the reference
// server, and read-only views of the cipher's constant tables for the tests;
// none of it is exported from the shared library.
#pragma once

#include <cstdint>
#include <span>

namespace tts::aes {

inline constexpr int kBlockBytes = 16;
inline constexpr int kScheduleWords = 60;  // room for the largest (256-bit) schedule

// Envelope modes.
inline constexpr int kModeEcb = 1;
inline constexpr int kModeCbc = 2;

// The session key: AES-256 in CBC mode, 32 key bytes in a 33-byte slot.
inline constexpr int kSessionKeyBytes = 32;
inline constexpr int kSessionKeyBits = 256;

// Views of the constant tables: index 0..3 the round tables, 4 the S-box word
// table (Te) or inverse S-box word table (Td).
std::span<const std::uint32_t, 256> te_table(int index);
std::span<const std::uint32_t, 256> td_table(int index);
std::span<const std::uint32_t, 10> rcon_table();

}  // namespace tts::aes
