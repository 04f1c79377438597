/*
 * Runs one synthesis request in two ways and puts what each yields into a Yielded, so a test can
 * compare them with ==. run_pollable starts a pollable exchange and steps it from a poll loop on
 * the descriptor, events and timeout the exchange reports. It collects each voice record and its
 * marks as they arrive. run_blocking sends the same request to the matching blocking call; for
 * buffer and SSML requests it repeats the call until the stream ends. Both runners format marks
 * with mark_text, log a negative mark count as "-1" and copy the load record after a load request,
 * so equal behaviour gives equal results.
 */
#include "exchanges.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace tts::test {

namespace {

using namespace std::chrono_literals;

// Fixed length copied out of the request's load_record buffer into Yielded::load; both runners use
// it, so their load fields compare byte for byte.
constexpr std::size_t kLoadRecordSize = 343;

// The record index counts from zero, so marks 1, 2, 3 named "a" on the first record give
// "0:1,2,3,a".
std::string mark_text(std::size_t record, const MarkEntry &m) {
    return std::to_string(record) + ":" + std::to_string(m.value1) + "," +
           std::to_string(m.value2) + "," + std::to_string(m.value3) + "," + m.mark_name;
}

// Drives one exchange on poll until it is over; `at_record` may cancel.
}  // namespace

// When ttsapi_start fails it returns null; the result is then the code it wrote to rc, with no
// records, marks or load.
Yielded run_pollable(const ttsapi_request &req,
                     const std::function<bool(ttsapi_exchange *, int)> &at_record) {
    Yielded o;
    int rc = 0;
    ttsapi_exchange *ex = ttsapi_start(&req, &rc);
    if (ex == nullptr) {
        o.result = rc;
        return o;
    }
    // The loop is bounded at 20 s; an exchange that never reports TTSAPI_DONE ends here, and its
    // result is whatever ttsapi_result reports at that point.
    const auto bound = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < bound) {
        pollfd p{ttsapi_fd(ex), static_cast<short>(ttsapi_events(ex)), 0};
        const int wait = ttsapi_timeout(ex);
        ::poll(&p, 1, wait < 0 || wait > 1000 ? 1000 : wait);
        const int s = ttsapi_step(ex);
        if (s == TTSAPI_VOICE) {
            int len = 0, count = 0;
            const char *v = ttsapi_voice(ex, &len);
            // A null voice pointer still adds an empty entry, so the voice list stays one entry
            // per record.
            o.voice.emplace_back(v != nullptr ? std::string(v, static_cast<std::size_t>(len)) : "");
            const MarkEntry *m = ttsapi_marks(ex, &count);
            for (int i = 0; i < count; ++i)
                o.marks.push_back(mark_text(o.voice.size() - 1, m[i]));
            // A negative mark count adds the entry "-1" in place of any marks.
            if (count < 0) o.marks.push_back("-1");
            // at_record gets the number of records so far, counting from 1; returning true frees
            // the exchange at once, and the load record is then not copied.
            if (at_record && at_record(ex, static_cast<int>(o.voice.size()))) {
                o.result = ttsapi_result(ex);
                ttsapi_free(ex);
                return o;
            }
        }
        if (s == TTSAPI_DONE) break;
    }
    o.result = ttsapi_result(ex);
    ttsapi_free(ex);
    // The load record is copied only after the exchange has been freed, from the buffer the
    // request points to.
    if (req.kind == TTSAPI_KIND_LOAD && req.load_record != nullptr)
        o.load.assign(req.load_record, kLoadRecordSize);
    return o;
}

// The blocking call for the same request.
Yielded run_blocking(const ttsapi_request &r) {
    Yielded o;
    // A zero volume, speed or pitch becomes -1 for the blocking calls; request() leaves all three
    // at 0, so its requests pass -1.
    const auto vol = r.volume == 0 ? -1 : r.volume;
    const auto speed = r.speed == 0 ? -1 : r.speed;
    const auto pitch = r.pitch == 0 ? -1 : r.pitch;
    switch (r.kind) {
        case TTSAPI_KIND_FILE:
            o.result = TTSRequestFileEx(r.server_ip, r.port, r.text, r.text_len, r.dir_name,
                                        r.file_name, r.spk_id, r.voice_format, r.text_format, vol,
                                        speed, pitch, r.dict_id);
            break;
        case TTSAPI_KIND_BUFFER:
        case TTSAPI_KIND_SSML: {
            int fd = -1, len = 0, ret = 0;
            char *key = nullptr;
            // The first call gets first = 1 and later calls get 0, while fd and key carry over
            // between calls. The loop runs while ret stays 0 and caps the run at 100 records. A
            // record that comes with a positive ret is kept, and then the loop ends.
            for (int first = 1; ret == 0 && o.voice.size() < 100; first = 0) {
                int count = 0;
                MarkEntry *marks = nullptr;
                // Only the SSML call fills count and marks; for buffer requests count stays 0 and
                // no marks are added.
                char *v = r.kind == TTSAPI_KIND_BUFFER
                              ? _TTSRequestBufferEx(&fd, r.server_ip, r.port, r.text, r.text_len,
                                                    &len, r.spk_id, r.voice_format, r.text_format,
                                                    vol, speed, pitch, r.dict_id, first, r.bAll,
                                                    &ret, r.encrypted ? &key : nullptr)
                              : _TTSRequestBufferSSMLEx(
                                    &fd, r.server_ip, r.port, r.text, r.text_len, &len, r.spk_id,
                                    r.voice_format, vol, speed, pitch, r.dict_id, &count, &marks,
                                    first, &ret, r.encrypted ? &key : nullptr);
                // A negative ret adds no record and becomes the result.
                if (ret < 0) break;
                o.voice.emplace_back(v != nullptr ? std::string(v, static_cast<std::size_t>(len))
                                                  : "");
                for (int i = 0; i < count; ++i)
                    o.marks.push_back(mark_text(o.voice.size() - 1, marks[i]));
                if (count < 0) o.marks.push_back("-1");
                // Each call's voice and mark buffers are freed here, once copied into the Yielded.
                std::free(v);
                std::free(marks);
            }
            o.result = ret;
            break;
        }
        case TTSAPI_KIND_STATUS:
            o.result = TTSRequestStatus(r.server_ip, r.port);
            break;
        case TTSAPI_KIND_LOAD:
            o.result = TTSOverloadRequest(r.server_ip, r.port, r.query, r.load_record);
            break;
        case TTSAPI_KIND_EFFECT:
            // The printed line is captured and then thrown away, which keeps it out of the test
            // output.
            testing::internal::CaptureStdout();  // the blocking call prints a line
            o.result =
                TTSRequestEffect(r.server_ip, r.port, r.text, r.text_len, r.dir_name, r.file_name,
                                 r.effect_text, r.spk_id, r.voice_format, r.effect_value);
            testing::internal::GetCapturedStdout();
            break;
    }
    if (r.kind == TTSAPI_KIND_LOAD && r.load_record != nullptr)
        o.load.assign(r.load_record, kLoadRecordSize);
    return o;
}

// The request is zero-initialised, so every field not set here is 0. text must be NUL-terminated
// because text_len comes from strlen.
ttsapi_request request(int kind, int port, const char *text) {
    ttsapi_request r{};
    r.size = sizeof r;
    r.kind = kind;
    r.server_ip = "127.0.0.1";
    r.port = port;
    r.text = text;
    r.text_len = static_cast<int>(std::strlen(text));
    r.spk_id = 5;
    return r;
}

}  // namespace tts::test
