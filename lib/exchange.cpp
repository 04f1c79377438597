#include "exchange.h"

#include <cstddef>
#include <cstring>

#include "request.h"
#include "result.h"

namespace tts {

// The caller's MarkEntry is the codec's entry layout.
static_assert(sizeof(MarkEntry) == records::kEntrySize);
static_assert(offsetof(MarkEntry, value1) == records::kEntryValue1 &&
              offsetof(MarkEntry, value2) == records::kEntryValue2 &&
              offsetof(MarkEntry, value3) == records::kEntryValue3 &&
              offsetof(MarkEntry, mark_name) == records::kEntryName &&
              sizeof(MarkEntry::mark_name) == records::kEntryNameSize);

void to_mark_entry(const wire::MarkFields &fields, MarkEntry &out) {
    records::put_entry(fields, std::span<unsigned char, records::kEntrySize>(
                                   reinterpret_cast<unsigned char *>(&out), sizeof out));
}

MallocPtr<char> alloc_zeroed(std::size_t n) {
    return MallocPtr<char>(static_cast<char *>(std::calloc(n, 1)));
}

int read_blocking(int fd, records::Reader &reader) {
    while (reader.result() == records::kMore) {
        const std::span<unsigned char> room = reader.space();
        if (!recv_all(fd, room)) return reader.end_of_stream();
        reader.commit(room.size());
    }
    return reader.result();
}

int receive_voice(int fd, std::size_t n, MallocPtr<char> &out) {
    if (n == 0) {
        // A zero-length read is still made: on a stream it reports the end.
        MallocPtr<char> empty = alloc_voice(0);
        if (!empty) return kErrMemory;
        if (!recv_all(fd, std::span<unsigned char>{})) return kErrTransfer;
        out = std::move(empty);
        return 0;
    }
    records::Reader reader;
    reader.expect_voice(n);
    if (int rc = read_blocking(fd, reader)) return rc;
    out = std::move(reader.response().voice);
    return 0;
}

void take_response(records::Response &from, Record &out) {
    out.head = from.head;
    out.voice = std::move(from.voice);
    out.voice_len = from.voice_len;
    out.marks.reset(reinterpret_cast<MarkEntry *>(from.marks.release()));
    out.mark_count = from.mark_count;
}

int read_record(int fd, const RecordOptions &opt, Record &out) {
    records::Reader reader;
    reader.expect_response(
        {reinterpret_cast<const unsigned char *>(opt.session_key), opt.with_marks, false});
    const int rc = read_blocking(fd, reader);
    take_response(reader.response(), out);
    return rc;
}

Exchange::Exchange(int *sockfd, char **pKey, bool first_call) : sockfd_(sockfd), pKey_(pKey) {
    if (first_call) {
        // The descriptor the caller left in sockfd is not ours: it is
        // overwritten, never closed.
        if (pKey_ != nullptr) *pKey_ = nullptr;
        return;
    }
    if (*sockfd_ >= 0) socket_.reset(*sockfd_);
    if (pKey_ != nullptr) key_.reset(*pKey_);
}

bool Exchange::make_key_slot() {
    key_ = alloc_zeroed(session::kKeySlotBytes);
    if (pKey_ != nullptr) *pKey_ = key_.get();
    return key_ != nullptr;
}

void Exchange::end() {
    socket_.reset();
    *sockfd_ = -1;
    key_.reset();
    if (pKey_ != nullptr) *pKey_ = nullptr;
}

void Exchange::keep() {
    *sockfd_ = socket_.release();
    if (pKey_ != nullptr) *pKey_ = key_.release();
}

char *Exchange::deliver(Record &rec, int *nVoiceLen, int *nRet) {
    if (rec.head.result_code < 0) return fail(rec.head.result_code, nVoiceLen, nRet);
    *nVoiceLen = rec.voice_len;
    if (rec.head.last_chunk == 1) {
        end();
        *nRet = kSuccess;
    } else {
        keep();
        *nRet = kMore;
    }
    return rec.voice.release();
}

char *Exchange::stop(int *nVoiceLen, int *nRet) {
    end();
    *nVoiceLen = 0;
    *nRet = kSuccess;
    return nullptr;
}

char *Exchange::fail(int code, int *nVoiceLen, int *nRet) {
    end();
    *nVoiceLen = -1;
    *nRet = code;
    return nullptr;
}

}  // namespace tts
