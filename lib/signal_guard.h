// SIGTERM is ignored while a request runs, so a termination request cannot
// cut an exchange in the middle of a record. On every return the disposition
// found on entry comes back: an application's own handler survives.
//
// Dispositions are process-wide, so requests running in several threads share
// one count: the first to start saves the disposition and ignores SIGTERM, the
// last to return restores what the first found. (SIGKILL cannot be caught or
// ignored; the system refuses any change to it, so it is left alone.)
#pragma once

namespace tts {

class SignalGuard {
  public:
    SignalGuard() noexcept;
    ~SignalGuard();
    SignalGuard(const SignalGuard &) = delete;
    SignalGuard &operator=(const SignalGuard &) = delete;
};

}  // namespace tts
