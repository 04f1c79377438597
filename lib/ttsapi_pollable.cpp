// The pollable exchange's exports: thin shims over the state machine that
// keep C++ exceptions (memory running out) on this side of the boundary.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "pollable.h"
#include "result.h"
#include "ttsapi.h"

// The caller's handle of a pollable exchange: it owns the state machine.
struct ttsapi_exchange {
    std::unique_ptr<tts::Pollable> pollable;
};

namespace {

// The first version of the request: every field up to timeout_ms.
constexpr std::size_t kRequestV1 = offsetof(ttsapi_request, timeout_ms) + sizeof(int);

}  // namespace

extern "C" {

TTSAPI_EXPORT ttsapi_exchange *ttsapi_start(const ttsapi_request *req, int *result) {
    int code = tts::kErrText;
    ttsapi_exchange *out = nullptr;
    if (req != nullptr && req->size >= kRequestV1) {
        // Fields beyond the caller's size read as zero.
        ttsapi_request r{};
        std::memcpy(&r, req, std::min<std::size_t>(req->size, sizeof r));
        try {
            auto holder = std::make_unique<ttsapi_exchange>();
            holder->pollable = tts::Pollable::start(r, code);
            if (holder->pollable) out = holder.release();
        } catch (const std::bad_alloc &) {
            code = tts::kErrMemory;
        }
    }
    if (result != nullptr) *result = code;
    return out;
}

TTSAPI_EXPORT int ttsapi_fd(const ttsapi_exchange *ex) {
    return ex != nullptr ? ex->pollable->fd() : -1;
}

TTSAPI_EXPORT int ttsapi_events(const ttsapi_exchange *ex) {
    return ex != nullptr ? ex->pollable->events() : 0;
}

TTSAPI_EXPORT int ttsapi_timeout(const ttsapi_exchange *ex) {
    return ex != nullptr ? ex->pollable->timeout_ms(tts::Pollable::Clock::now()) : -1;
}

TTSAPI_EXPORT int ttsapi_step(ttsapi_exchange *ex) {
    if (ex == nullptr) return TTSAPI_DONE;
    try {
        return ex->pollable->step();
    } catch (const std::bad_alloc &) {
        ex->pollable->cancel();
        ex->pollable->set_result(tts::kErrMemory);
        return TTSAPI_DONE;
    }
}

TTSAPI_EXPORT const char *ttsapi_voice(const ttsapi_exchange *ex, int *len) {
    int n = 0;
    const char *v = ex != nullptr ? ex->pollable->voice(n) : nullptr;
    if (len != nullptr) *len = n;
    return v;
}

TTSAPI_EXPORT const MarkEntry *ttsapi_marks(const ttsapi_exchange *ex, int *count) {
    int n = 0;
    const MarkEntry *m = ex != nullptr ? ex->pollable->marks(n) : nullptr;
    if (count != nullptr) *count = n;
    return m;
}

TTSAPI_EXPORT int ttsapi_result(const ttsapi_exchange *ex) {
    return ex != nullptr ? ex->pollable->result() : tts::kErrText;
}

TTSAPI_EXPORT void ttsapi_cancel(ttsapi_exchange *ex) {
    if (ex != nullptr) ex->pollable->cancel();
}

TTSAPI_EXPORT void ttsapi_free(ttsapi_exchange *ex) {
    delete ex;  // the exchange's destructor cancels it
}

}  // extern "C"
