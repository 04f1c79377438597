// Buffer and SSML buffer synthesis: a record per call over a connection the
// caller holds between calls, plain or encrypted. Each call is a thin shim
// over the one buffer call (exchange.h).
#include "exchange.h"
#include "request.h"
#include "ttsapi.h"

using namespace tts;

extern "C" {

// Same request as TTSRequestBufferEx, except that the caller's pKey is handed to buffer_call where
// TTSRequestBufferEx passes nullptr; every underscore-prefixed call here differs from its plain
// twin this way.
TTSAPI_EXPORT char *_TTSRequestBufferEx(int *sockfd, const char *server_ip, int port,
                                        const char *text, int text_len, int *nVoiceLen, int spk_id,
                                        int voice_format, int text_format, int volume, int speed,
                                        int pitch, int dict_id, int bFirst, int bAll, int *nRet,
                                        char **pKey) {
    // bFirst goes to buffer_call untouched, and bAll travels inside the arguments through
    // delivering(); the output pointers are grouped in the order sockfd, key, voice length,
    // result.
    return buffer_call(BufferKind::kBuffer, bFirst,
                       synthesis_args(server_ip, port, text, text_len, spk_id, voice_format,
                                      {text_format, volume, speed, pitch, dict_id})
                           .delivering(bAll),
                       {sockfd, pKey, nVoiceLen, nRet});
}

// Without the options list, synthesis_args gets no text format, volume, speed, pitch or dictionary
// from the caller.
TTSAPI_EXPORT char *TTSRequestBuffer(int *sockfd, const char *server_ip, int port, const char *text,
                                     int text_len, int *nVoiceLen, int spk_id, int voice_format,
                                     int bFirst, int bAll, int *nRet) {
    return buffer_call(
        BufferKind::kBuffer, bFirst,
        synthesis_args(server_ip, port, text, text_len, spk_id, voice_format).delivering(bAll),
        {sockfd, nullptr, nVoiceLen, nRet});
}

// Takes the same options as _TTSRequestBufferEx but has no key parameter, so the key slot handed
// on is nullptr.
TTSAPI_EXPORT char *TTSRequestBufferEx(int *sockfd, const char *server_ip, int port,
                                       const char *text, int text_len, int *nVoiceLen, int spk_id,
                                       int voice_format, int text_format, int volume, int speed,
                                       int pitch, int dict_id, int bFirst, int bAll, int *nRet) {
    return buffer_call(BufferKind::kBuffer, bFirst,
                       synthesis_args(server_ip, port, text, text_len, spk_id, voice_format,
                                      {text_format, volume, speed, pitch, dict_id})
                           .delivering(bAll),
                       {sockfd, nullptr, nVoiceLen, nRet});
}

// The plain form with the caller's key, so no options are given to synthesis_args.
TTSAPI_EXPORT char *_TTSRequestBuffer(int *sockfd, const char *server_ip, int port,
                                      const char *text, int text_len, int *nVoiceLen, int spk_id,
                                      int voice_format, int bFirst, int bAll, int *nRet,
                                      char **pKey) {
    return buffer_call(
        BufferKind::kBuffer, bFirst,
        synthesis_args(server_ip, port, text, text_len, spk_id, voice_format).delivering(bAll),
        {sockfd, pKey, nVoiceLen, nRet});
}

// The SSML call takes no text_format and no bAll, and it adds the mark outputs nMarkCount and
// pMarks.
TTSAPI_EXPORT char *_TTSRequestBufferSSMLEx(int *sockfd, const char *server_ip, int port,
                                            const char *text, int text_len, int *nVoiceLen,
                                            int spk_id, int voice_format, int volume, int speed,
                                            int pitch, int dict_id, int *nMarkCount,
                                            MarkEntry **pMarks, int bFirst, int *nRet,
                                            char **pKey) {
    // The designated initializers leave text_format at its default, and delivering() is never
    // called, so bAll keeps whatever synthesis_args sets; the mark pointers follow the four
    // outputs the buffer calls share.
    return buffer_call(
        BufferKind::kSsml, bFirst,
        synthesis_args(server_ip, port, text, text_len, spk_id, voice_format,
                       {.volume = volume, .speed = speed, .pitch = pitch, .dict_id = dict_id}),
        {sockfd, pKey, nVoiceLen, nRet, nMarkCount, pMarks});
}

// The same SSML request without a key parameter; nullptr fills the key slot of the outputs.
TTSAPI_EXPORT char *TTSRequestBufferSSMLEx(int *sockfd, const char *server_ip, int port,
                                           const char *text, int text_len, int *nVoiceLen,
                                           int spk_id, int voice_format, int volume, int speed,
                                           int pitch, int dict_id, int *nMarkCount,
                                           MarkEntry **pMarks, int bFirst, int *nRet) {
    // The outputs keep the positions used by the keyed call, so nMarkCount and pMarks still come
    // fifth and sixth.
    return buffer_call(
        BufferKind::kSsml, bFirst,
        synthesis_args(server_ip, port, text, text_len, spk_id, voice_format,
                       {.volume = volume, .speed = speed, .pitch = pitch, .dict_id = dict_id}),
        {sockfd, nullptr, nVoiceLen, nRet, nMarkCount, pMarks});
}

}  // extern "C"
