// One exchange run both ways for the tests: through the blocking calls and
// through the pollable exchange on a poll loop, with what each yields in one
// comparable form.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ttsapi.h"

namespace tts::test {

// What an exchange yields, blocking or pollable.
struct Yielded {
    int result = 0;
    std::vector<std::string> voice;  // one entry per record
    std::vector<std::string> marks;  // "record:v1,v2,v3,name"
    std::string load;
    bool operator==(const Yielded &) const = default;
};

// A request of `kind` for 127.0.0.1:port, speaker 5, everything else zero.
ttsapi_request request(int kind, int port, const char *text);

// Drives one exchange on poll until it is over (bounded); `at_record` is
// called after each record and may end the run early by returning true.
Yielded run_pollable(const ttsapi_request &req,
                     const std::function<bool(ttsapi_exchange *, int)> &at_record = {});

// The blocking call for the same request (a buffer or SSML exchange: every
// record, call after call).
Yielded run_blocking(const ttsapi_request &req);

}  // namespace tts::test
