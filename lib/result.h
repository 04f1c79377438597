// Result codes the library produces itself, as constants (kSuccess,
// kErrConnect, ...) generated from the list in the public header, the same
// list that gives TTSResultName and TTSResultText. Any other value a request
// reports is the server's own result code, passed on with its sign.
#pragma once

#include "ttsapi.h"

namespace tts {

#define TTS_RESULT_CONSTANT_(NAME, Name, value, text) inline constexpr int k##Name = (value);
TTSAPI_RESULT_CODES(TTS_RESULT_CONSTANT_)
#undef TTS_RESULT_CONSTANT_

}  // namespace tts
