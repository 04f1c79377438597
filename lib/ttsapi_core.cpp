// The exported calls of the protocol core, each a thin shim over the core's
// own function: the parameter validators (rules), connection and stream I/O
// (rdwrn) under the library's two timeouts, and the ciphers (aes,
// session_cipher). The core itself knows nothing of the public header.
#include <sys/socket.h>

#include <cstdint>

#include "aes.h"
#include "rdwrn.h"
#include "result.h"
#include "rules.h"
#include "session_cipher.h"
#include "ttsapi.h"

namespace rules = tts::rules;
namespace aes = tts::aes;

// The rules give the public codes.
static_assert(rules::kErrServer == tts::kErrServer && rules::kErrText == tts::kErrText &&
              rules::kErrVoiceFormat == tts::kErrVoiceFormat && rules::kErrName == tts::kErrName &&
              rules::kErrSpeaker == tts::kErrSpeaker);
// The rules know every format of the public list, and no other.
#define TTS_FORMAT_BIT_(value, container, encoding, rate, bits, text) \
    | (std::uint32_t{1} << (value))
static_assert((0u TTSAPI_VOICE_FORMATS(TTS_FORMAT_BIT_)) == rules::kEveryFormat);
#undef TTS_FORMAT_BIT_
static_assert(tts::session::kKeyBytes == 32 && tts::session::kKeySlotBytes == 33,
              "the key slot of a buffer exchange is 33 bytes");

extern "C" {

TTSAPI_EXPORT int g_nConnectTimeout = 3;
TTSAPI_EXPORT int g_nSendReceiveTimeout = 300;

// --- parameter rules --------------------------------------------------------

TTSAPI_EXPORT int CheckParameters(const char *text, int text_len, int spk_id, int voice_format) {
    const int rc = rules::legacy(text, text_len, spk_id, voice_format);
    return rc == 0 ? 1 : rc;
}
TTSAPI_EXPORT int Check_Text(const char *text, int text_len) {
    return rules::text(text, text_len);
}
TTSAPI_EXPORT int Check_Server(const char *server_ip, int port) {
    return rules::server(server_ip, port);
}
TTSAPI_EXPORT int Check_SpeakerID(int spk_id) {
    return rules::speaker(spk_id);
}
TTSAPI_EXPORT int Check_Voiceformat(int voice_format, int bAll) {
    return rules::voice_format(voice_format, bAll);
}
TTSAPI_EXPORT int Check_dir_file_name(const char *dir_name, const char *file_name,
                                      int voice_format) {
    return rules::names(dir_name, file_name, voice_format);
}
TTSAPI_EXPORT int Check_Textformat(int text_format) {
    return rules::text_format(text_format);
}
TTSAPI_EXPORT int Check_Volume(int volume) {
    return rules::volume(volume);
}
TTSAPI_EXPORT int Check_Speed(int speed) {
    return rules::speed(speed);
}
TTSAPI_EXPORT int Check_Pitch(int pitch) {
    return rules::pitch(pitch);
}
TTSAPI_EXPORT int Check_Dicnum(int dict_id, int spk_id) {
    return rules::dictionary(dict_id, spk_id);
}

// --- connection and stream I/O ------------------------------------------------

// Each call is defined twice over the same core function: under its
// prefixed name (version TTSAPI_1.1, the default) and under the unprefixed
// name of version 1.0, for the programs linked against it. The latter is
// bound to TTSAPI_1 as a non-default version ("@", not "@@"): the loader
// still resolves an old program's versioned reference, but a new link never
// binds `readline` to it, and (the version script's empty first node sees to
// it) neither does the loader for an unversioned reference, so GNU readline's
// callers reach GNU readline in either link order. In the static library the
// names keep the version suffix, so a program's own `readline` never collides
// with them. Neither definition calls the other: nothing here goes through an
// exported, interposable name.
#define TTSAPI_IO_CALL(name, params, body)          \
    TTSAPI_EXPORT int ttsapi_##name params {        \
        return body;                                \
    }                                               \
    TTSAPI_EXPORT int ttsapi_compat_##name params { \
        return body;                                \
    }                                               \
    __asm__(".symver ttsapi_compat_" #name ", " #name "@TTSAPI_1");

TTSAPI_IO_CALL(ConnectTimeout, (int fd, const struct sockaddr *addr, int addrlen, int timeout),
               tts::connect_timed(fd, addr, addrlen, timeout))
TTSAPI_IO_CALL(writen, (int fd, const void *buf, int n), tts::write_all(fd, buf, n))
TTSAPI_IO_CALL(readstimeout, (int fd, void *buf, int size, int timeout),
               tts::read_timed(fd, buf, size, timeout))
TTSAPI_IO_CALL(reads, (int fd, void *buf, int size), tts::read_timed(fd, buf, size, 300))
TTSAPI_IO_CALL(readn, (int fd, void *buf, int n),
               tts::read_exact(fd, buf, n, g_nSendReceiveTimeout))
TTSAPI_IO_CALL(readline, (int fd, void *buf, int maxlen), tts::read_line(fd, buf, maxlen))
#undef TTSAPI_IO_CALL

TTSAPI_EXPORT int CloseKQSocket(int sock) {
    return tts::shutdown_close(sock);
}

// --- ciphers ------------------------------------------------------------------

TTSAPI_EXPORT int rijndaelKeySetupEnc(uint32_t rk[], const unsigned char *key, int keybits) {
    return aes::key_setup_enc(rk, key, keybits);
}
TTSAPI_EXPORT int rijndaelKeySetupDec(uint32_t rk[], const unsigned char *key, int keybits) {
    return aes::key_setup_dec(rk, key, keybits);
}
TTSAPI_EXPORT void rijndaelEncrypt(const uint32_t rk[], int Nr, const unsigned char pt[16],
                                   unsigned char ct[16]) {
    aes::encrypt_block(rk, Nr, pt, ct);
}
TTSAPI_EXPORT void rijndaelDecrypt(const uint32_t rk[], int Nr, const unsigned char ct[16],
                                   unsigned char pt[16]) {
    aes::decrypt_block(rk, Nr, ct, pt);
}
TTSAPI_EXPORT int aeskq_Encrypt(const unsigned char *in, int len, const unsigned char *key,
                                int keylen, int keysize, int mode, unsigned char **out) {
    return aes::envelope_encrypt(in, len, key, keylen, keysize, mode, out);
}
TTSAPI_EXPORT int aeskq_Decrypt(const unsigned char *in, int len, const unsigned char *key,
                                int /*keylen*/, int keysize, int mode, unsigned char **out) {
    return aes::envelope_decrypt(in, len, key, keysize, mode, out);
}
TTSAPI_EXPORT void aeskq_free(unsigned char **buf) {
    aes::release(buf);
}
TTSAPI_EXPORT int tea_genkey(const unsigned char *challenge, unsigned char *key) {
    return tts::session::derive_key(challenge, key);
}

}  // extern "C"
