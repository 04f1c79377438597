// Result codes the library produces itself. Any other value a request reports
// is the server's own result code, passed on with its sign.
#pragma once

namespace tts {

inline constexpr int kSuccess = 1;
inline constexpr int kMore = 0;
inline constexpr int kErrServer = -1;
inline constexpr int kErrSocket = -2;
inline constexpr int kErrConnect = -3;
inline constexpr int kErrTransfer = -4;
inline constexpr int kErrMemory = -5;
inline constexpr int kErrText = -6;
inline constexpr int kErrVoiceFormat = -7;
inline constexpr int kErrName = -8;
inline constexpr int kErrStatus = -9;
inline constexpr int kErrSpeaker = -10;
inline constexpr int kErrCrypto = -14;
inline constexpr int kErrHandshake = -15;

}  // namespace tts
