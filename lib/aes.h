// AES for the protocol, split by job as the files are:
//   aes_table.cpp     table AES: key schedules, the block cipher, block loops
//   aes_hw.cpp        the same block loops on the processor's AES instructions
//   aes_envelope.cpp  the padded ECB/CBC envelope, and the one place that
//                     picks which block loops run it
//   session_cipher.*  the session key and the envelope under it
// Nothing here is exported from the shared library: the exported calls
// (rijndael*, aeskq_*) are shims over these in the library's API layer.
//
// Table AES is not constant-time: its lookups depend on key and data, so
// their timing can leak through the cache. The processor's instructions are.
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

// Rounds for a key of `keybits` bits (128, 192 or 256), or 0 for any other size.
constexpr int rounds_for(int keybits) {
    switch (keybits) {
        case 128:
            return 10;
        case 192:
            return 12;
        case 256:
            return 14;
        default:
            return 0;
    }
}

// --- table AES (aes_table.cpp) ----------------------------------------------

// Key schedules: the round count, or 0 for a key size other than 128, 192 or
// 256 bits. The decryption schedule is the equivalent inverse cipher's.
int key_setup_enc(std::uint32_t *schedule, const unsigned char *key, int keybits);
int key_setup_dec(std::uint32_t *schedule, const unsigned char *key, int keybits);

// One block under a schedule of nr rounds; a round count no set-up returns
// leaves `out` untouched.
void encrypt_block(const std::uint32_t *schedule, int nr, const unsigned char *in,
                   unsigned char *out);
void decrypt_block(const std::uint32_t *schedule, int nr, const unsigned char *in,
                   unsigned char *out);

// Views of the constant tables, for the tests: index 0..3 the round tables, 4
// the S-box word table (Te) or inverse S-box word table (Td).
std::span<const std::uint32_t, 256> te_table(int index);
std::span<const std::uint32_t, 256> td_table(int index);
std::span<const std::uint32_t, 10> rcon_table();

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

// --- the envelope's block loops, once per path --------------------------------
// The schedule is the table cipher's (key_setup_enc for encryption,
// key_setup_dec for decryption) with nr its round count. chain is the CBC
// chaining block, updated to the last ciphertext block. Decryption may write
// over its input (out == in). The hw:: loops may run only when
// hardware_available().
#define TTSAPI_AES_BLOCK_LOOPS_                                                        \
    void ecb_encrypt(const std::uint32_t *schedule, int nr, const unsigned char *in,   \
                     std::size_t blocks, unsigned char *out);                          \
    void ecb_decrypt(const std::uint32_t *schedule, int nr, const unsigned char *in,   \
                     std::size_t blocks, unsigned char *out);                          \
    void cbc_encrypt(const std::uint32_t *schedule, int nr, unsigned char *chain,      \
                     const unsigned char *in, std::size_t blocks, unsigned char *out); \
    void cbc_decrypt(const std::uint32_t *schedule, int nr, unsigned char *chain,      \
                     const unsigned char *in, std::size_t blocks, unsigned char *out);
namespace table {
TTSAPI_AES_BLOCK_LOOPS_
}  // namespace table
namespace hw {
TTSAPI_AES_BLOCK_LOOPS_
}  // namespace hw
#undef TTSAPI_AES_BLOCK_LOOPS_

// --- the processor's instructions (aes_hw.cpp) ------------------------------

// True when the processor has the AES instructions this code uses.
bool hardware_available();

// --- the envelope (aes_envelope.cpp) ------------------------------------------

// Which block loops run the envelope: the table cipher's, or the processor's
// AES instructions where it has them (the default there). TTSAPI_AES=table in
// the environment, read at the first use, keeps the table cipher. The single
// block calls (rijndael*) always use the tables.
enum class Path { kTable, kHardware };
Path current_path();
// Switches the path (for the tests); false, and no change, when the processor
// lacks the instructions.
bool select_path(Path path);

// The padded envelope: PKCS#7-style padding (1 to 16 bytes of the pad's
// length), ECB or CBC with the key's first block as the chaining value.
// encrypt: `len` bytes in, the ciphertext (whole blocks, one more than
// len / 16) and a zero byte in a new malloc'd *out; returns its length.
// decrypt: `len` bytes of ciphertext in, the plaintext and zero bytes after it
// in a new malloc'd *out; returns its length. The first failing check decides
// the negative result: no input (-1), length <= 0 (-2), no key (-3), no
// output pointer (-5), *out already set (-4), a key size other than 128, 192
// or 256 (-5), a ciphertext not made of whole blocks (-6), a mode other than
// ECB or CBC (-4), a key shorter than keysize bits (-5, encryption), then no
// memory (-100) or bad padding (-6, decryption; *out stays allocated).
int envelope_encrypt(const unsigned char *in, int len, const unsigned char *key, int keylen,
                     int keysize, int mode, unsigned char **out);
int envelope_decrypt(const unsigned char *in, int len, const unsigned char *key, int keysize,
                     int mode, unsigned char **out);
// Releases an envelope result and clears the pointer; null is ignored.
void release(unsigned char **buf);

// envelope_decrypt without its allocation: the plaintext is written over the
// ciphertext in buf (len bytes, a multiple of 16). Returns the plaintext's
// length, or envelope_decrypt's negative code for the same arguments (on a
// padding failure buf holds deciphered bytes). buf[result] is not touched.
int decrypt_in_place(unsigned char *buf, int len, const unsigned char *key, int keysize, int mode);

}  // namespace tts::aes
