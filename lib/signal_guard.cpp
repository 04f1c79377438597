/*
 * Counts live guards under one mutex: the first saves the current SIGTERM disposition and ignores
 * the signal, and the last restores it, but only if the save succeeded.
 */
#include "signal_guard.h"

#include <signal.h>

#include <mutex>

namespace tts {

namespace {

struct Shared {
    std::mutex mu;
    int active = 0;
    struct sigaction saved {};
    bool saved_ok = false;
};

Shared &shared() {
    static Shared s;
    return s;
}

}  // namespace

SignalGuard::SignalGuard() noexcept {
    Shared &s = shared();
    std::lock_guard lock(s.mu);
    if (s.active++ > 0) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    s.saved_ok = ::sigaction(SIGTERM, &ignore, &s.saved) == 0;
}

SignalGuard::~SignalGuard() {
    Shared &s = shared();
    std::lock_guard lock(s.mu);
    if (--s.active > 0) return;
    if (s.saved_ok) ::sigaction(SIGTERM, &s.saved, nullptr);
}

}  // namespace tts
