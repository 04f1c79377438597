// SIGTERM is ignored while a request runs, so a termination request cannot
// cut an exchange in the middle of a record. The guard restores, on every
// return, the disposition it found on entry: an application's own handler
// survives the request. (SIGKILL cannot be caught or ignored; the system
// refuses any change to it, so it is left alone.)
#pragma once

#include <signal.h>

namespace tts {

class SignalGuard {
public:
    SignalGuard() noexcept {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        saved_ok_ = ::sigaction(SIGTERM, &ignore, &saved_) == 0;
    }
    ~SignalGuard() {
        if (saved_ok_) ::sigaction(SIGTERM, &saved_, nullptr);
    }
    SignalGuard(const SignalGuard &) = delete;
    SignalGuard &operator=(const SignalGuard &) = delete;

private:
    struct sigaction saved_ {};
    bool saved_ok_ = false;
};

}  // namespace tts
