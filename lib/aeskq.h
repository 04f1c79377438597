// Table AES, the padded ECB/CBC envelope and the session key. The envelope
// runs on the processor's AES instructions where it has them (aes_hw.cpp),
// with the same results.
//
// The exported calls (rijndael*, aeskq_*, tea_genkey) are declared in ttsapi.h.
// This header holds the constants shared with the requests and the reference
// server, and read-only views of the cipher's constant tables for the tests;
// none of it is exported from the shared library.
#pragma once

#include <cstddef>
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

// aeskq_Decrypt without its allocation: the plaintext is written over the
// ciphertext in buf (len bytes, a multiple of 16). Returns the plaintext's
// length, or aeskq_Decrypt's negative code for the same arguments (on a
// padding failure buf holds deciphered bytes). buf[result] is not touched.
int decrypt_in_place(unsigned char *buf, int len, const unsigned char *key, int keysize, int mode);

// Which cipher runs the envelope: the table cipher, or the processor's AES
// instructions where it has them (the default there). TTSAPI_AES=table in the
// environment, read at the first use, keeps the table cipher. The exported
// rijndael* calls always use the tables.
enum class Path { kTable, kHardware };
Path current_path();
bool hardware_available();
// Switches the path (for the tests); false, and no change, when the processor
// lacks the instructions.
bool select_path(Path path);

// The envelope's block loops on the AES instructions (lib/aes_hw.cpp), to be
// called only when hardware_available(). The schedule is the table cipher's
// (rijndaelKeySetupEnc for encryption, rijndaelKeySetupDec for decryption)
// with nr its round count. chain is the CBC chaining block, updated to the
// last ciphertext block. Decryption may write over its input (out == in).
// Runs f.operator()<kNr>() for the round count nr; a count that no set-up
// returns runs nothing, as the block operations would only read past the
// schedule.
template <class F>
void with_rounds(int nr, F &&f) {
    switch (nr) {
        case 10:
            f.template operator()<10>();
            break;
        case 12:
            f.template operator()<12>();
            break;
        case 14:
            f.template operator()<14>();
            break;
        default:
            break;
    }
}

namespace hw {
void ecb_encrypt(const std::uint32_t *schedule, int nr, const unsigned char *in, std::size_t blocks,
                 unsigned char *out);
void ecb_decrypt(const std::uint32_t *schedule, int nr, const unsigned char *in, std::size_t blocks,
                 unsigned char *out);
void cbc_encrypt(const std::uint32_t *schedule, int nr, unsigned char *chain,
                 const unsigned char *in, std::size_t blocks, unsigned char *out);
void cbc_decrypt(const std::uint32_t *schedule, int nr, unsigned char *chain,
                 const unsigned char *in, std::size_t blocks, unsigned char *out);
}  // namespace hw

}  // namespace tts::aes
