// What the client library returns for a buffer or SSML request, record after
// record, joined, for the tests that compare servers, modes and formats.
//
//   const Received got = buffer_all(srv.port(), "Hello.", 0, 1, false);
//   EXPECT_EQ(got.result, 1);  // got.voice: every record's voice
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ttsapi.h"
#include "ttsd_process.h"

namespace tts::e2e {

struct Received {
    Bytes voice;
    int records = 0;
    int result = 0;  // the last nRet
    std::vector<MarkEntry> marks;
};

// One call of the library for the next record: the record's voice (malloc'd,
// or NULL) with its length, nRet, and the record's marks (malloc'd when any).
using RecordCall = std::function<char *(int *sock, int first, int *len, int *ret, char **key,
                                        int *mark_count, MarkEntry **marks)>;

// One call (bFirst on `first`), its voice and marks added to `got`; true
// while more records follow. `sock` and `key` carry the request between calls.
bool receive_one(Received &got, int &sock, char *&key, bool encrypted, bool first,
                 const RecordCall &call);
// Every record, call after call; by the last, the library has closed its
// socket and freed its key.
Received receive_all(bool encrypted, const RecordCall &call);

RecordCall buffer_call(int port, const std::string &text, int format, int b_all);
RecordCall ssml_call(int port, const std::string &doc, int format);

Received buffer_all(int port, const std::string &text, int format, int b_all, bool encrypted);
Received ssml_all(int port, const std::string &doc, int format, bool encrypted);

std::vector<std::string> mark_names(const Received &got);

}  // namespace tts::e2e
