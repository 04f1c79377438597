// The server's result codes: what a ResponseRecord carries and what the
// request log shows in `result=`. Each code has one meaning; the log line
// adds a `reason=` where one code covers several causes.
#pragma once

namespace ttsd {

inline constexpr int kOk = 1;  // the request was served

// Logged only: the connection failed or the client went away before the
// exchange ended (nothing can be sent any more).
inline constexpr int kConnectionLost = -4;

inline constexpr int kBadLength = -6;     // negative text_len; effect payload length 0 or less
inline constexpr int kBadFormat = -7;     // voice format unknown or not allowed here
inline constexpr int kPathRefused = -8;   // a directory or file name that is refused
inline constexpr int kBadSpeaker = -10;   // speaker outside 0..600
inline constexpr int kTextTooLong = -11;  // text_len above --max-text (payload not read)

// The job failed: the engine failed, its worker crashed or was killed, or it
// ran past --job-timeout. The log line says which. (A client that reads
// slowly never fails its job: the job pauses.)
inline constexpr int kJobFailed = -12;

inline constexpr int kWriteFailed = -13;    // the file could not be written
inline constexpr int kBadCiphertext = -14;  // the encrypted payload could not be decrypted
inline constexpr int kBadKind = -16;        // unknown request kind, command or first byte

}  // namespace ttsd
