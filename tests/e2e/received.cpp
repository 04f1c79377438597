/*
 * Drives the client library's record-by-record request functions to the end and joins what they
 * return into one Received. receive_all keeps calling receive_one with the same socket and key
 * variables, with first set only on the opening call. It stops at the first nonzero nRet or after
 * 10000 calls. buffer_call and ssml_call bind a port and a text or SSML document into a
 * RecordCall, and buffer_all and ssml_all put the two steps together.
 */
#include "received.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace tts::e2e {

bool receive_one(Received &got, int &sock, char *&key, bool encrypted, bool first,
                 const RecordCall &call) {
    int len = 0;
    int ret = 0;
    int count = 0;
    MarkEntry *marks = nullptr;
    // The key slot is passed only for encrypted requests, so a plain request gets a null key
    // pointer; first becomes bFirst 1 on the opening call and 0 after it.
    char *data = call(&sock, first ? 1 : 0, &len, &ret, encrypted ? &key : nullptr, &count, &marks);
    if (data != nullptr) got.voice.insert(got.voice.end(), data, data + len);
    // A negative count is clamped to zero, so nothing is copied and a null marks pointer is never
    // dereferenced.
    got.marks.insert(got.marks.end(), marks, marks + std::max(count, 0));
    std::free(data);
    std::free(marks);
    ++got.records;
    got.result = ret;
    return ret == 0;
}

Received receive_all(bool encrypted, const RecordCall &call) {
    Received got;
    int sock = -1;
    char *key = nullptr;
    for (int n = 0; n < 10000; ++n)
        if (!receive_one(got, sock, key, encrypted, n == 0, call)) break;
    EXPECT_EQ(sock, -1);
    EXPECT_EQ(key, nullptr);
    return got;
}

RecordCall buffer_call(int port, const std::string &text, int format, int b_all) {
    return [=](int *sock, int first, int *len, int *ret, char **key, int *, MarkEntry **) {
        return _TTSRequestBufferEx(sock, "127.0.0.1", port, text.c_str(),
                                   static_cast<int>(text.size()), len, 0, format, 0, -1, -1, -1, 0,
                                   first, b_all, ret, key);
    };
}

RecordCall ssml_call(int port, const std::string &doc, int format) {
    return
        [=](int *sock, int first, int *len, int *ret, char **key, int *count, MarkEntry **marks) {
            return _TTSRequestBufferSSMLEx(sock, "127.0.0.1", port, doc.c_str(),
                                           static_cast<int>(doc.size()), len, 0, format, -1, -1, -1,
                                           0, count, marks, first, ret, key);
        };
}

Received buffer_all(int port, const std::string &text, int format, int b_all, bool encrypted) {
    return receive_all(encrypted, buffer_call(port, text, format, b_all));
}

Received ssml_all(int port, const std::string &doc, int format, bool encrypted) {
    return receive_all(encrypted, ssml_call(port, doc, format));
}

std::vector<std::string> mark_names(const Received &got) {
    std::vector<std::string> names;
    for (const auto &m : got.marks)
        names.emplace_back(m.mark_name, ::strnlen(m.mark_name, sizeof m.mark_name));
    return names;
}

}  // namespace tts::e2e
