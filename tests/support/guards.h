// Scope guards the request tests share: the receive timeout, and a SIGTERM
// handler of the test's own. C++17, so that the C++ layer's test uses them too.
#pragma once

#include <signal.h>

#include <atomic>

#include "ttsapi.h"

namespace tts::test {

// Sets the receive timeout for a scope and puts back what it found.
class ReceiveTimeout {
  public:
    explicit ReceiveTimeout(int seconds) : saved_(g_nSendReceiveTimeout) {
        g_nSendReceiveTimeout = seconds;
    }
    ~ReceiveTimeout() { g_nSendReceiveTimeout = saved_; }
    ReceiveTimeout(const ReceiveTimeout &) = delete;
    ReceiveTimeout &operator=(const ReceiveTimeout &) = delete;

  private:
    int saved_;
};

// Installs a SIGTERM handler of the test's own for the scope (it counts the
// signals it gets) and puts back the disposition it found.
class OwnTermHandler {
  public:
    OwnTermHandler() {
        struct sigaction mine {};
        mine.sa_handler = on_term;
        sigemptyset(&mine.sa_mask);
        ok_ = ::sigaction(SIGTERM, &mine, &before_) == 0;
    }
    ~OwnTermHandler() {
        if (ok_) ::sigaction(SIGTERM, &before_, nullptr);
    }
    OwnTermHandler(const OwnTermHandler &) = delete;
    OwnTermHandler &operator=(const OwnTermHandler &) = delete;

    bool installed() const { return ok_; }
    // Whether SIGTERM is now handled by this guard's handler, or ignored.
    static bool in_place() { return current() == on_term; }
    static bool ignored() { return current() == SIG_IGN; }
    static int received() { return terms().load(); }

  private:
    static std::atomic<int> &terms() {
        static std::atomic<int> count{0};
        return count;
    }
    static void on_term(int) { terms().fetch_add(1); }
    static void (*current())(int) {
        struct sigaction now {};
        ::sigaction(SIGTERM, nullptr, &now);
        return now.sa_handler;
    }

    struct sigaction before_ {};
    bool ok_ = false;
};

}  // namespace tts::test
