#include "exchange.h"

#include <algorithm>
#include <cstring>

#include "request.h"
#include "result.h"

namespace tts {

namespace {

std::span<unsigned char> bytes(char *p, std::size_t n) {
    return {reinterpret_cast<unsigned char *>(p), n};
}

// In encrypted mode the plaintext is written over the ciphertext in the
// buffer it arrived in: it is at most as long, and the buffer is the caller's.
int read_voice(int fd, const RecordOptions &opt, Record &out) {
    const auto n = static_cast<std::size_t>(out.head.data_len);  // above 0 here
    MallocPtr<char> data;
    if (int rc = receive_voice(fd, n, data)) return rc;
    out.voice_len = out.head.data_len;
    if (opt.session_key != nullptr) {
        const int plain_len = session::decipher_in_place(
            reinterpret_cast<unsigned char *>(data.get()), out.head.data_len,
            reinterpret_cast<const unsigned char *>(opt.session_key));
        if (plain_len <= 0) return kErrCrypto;
        data.get()[plain_len] = 0;
        out.voice_len = plain_len;
    }
    out.voice = std::move(data);
    return 0;
}

// The mark block. The array grows with the records that actually arrive, so a
// count the server cannot back with data never makes a large allocation.
int read_marks(int fd, Record &out) {
    wire::MarkCountBytes count_field;
    if (!recv_all(fd, count_field)) return kErrTransfer;
    const int count = wire::decode_mark_count(count_field);
    if (count < 0) out.mark_count = -1;
    if (count <= 0) return 0;

    constexpr std::size_t kBatch = 16;
    std::array<unsigned char, kBatch * wire::kMarkRecordSize> scratch;
    const auto total = static_cast<std::size_t>(count);
    std::size_t capacity = 0;
    MallocPtr<MarkEntry> marks;
    for (std::size_t done = 0; done < total;) {
        const std::size_t batch = std::min(kBatch, total - done);
        if (done + batch > capacity) {
            capacity = std::min(total, std::max(done + batch, capacity * 2));
            void *grown = std::realloc(marks.get(), capacity * sizeof(MarkEntry));
            if (grown == nullptr) return kErrMemory;
            (void)marks.release();
            marks.reset(static_cast<MarkEntry *>(grown));
        }
        if (!recv_all(fd, std::span(scratch).first(batch * wire::kMarkRecordSize))) {
            return kErrTransfer;
        }
        for (std::size_t i = 0; i < batch; ++i) {
            to_mark_entry(wire::decode_mark(std::span(scratch).subspan(i * wire::kMarkRecordSize,
                                                                       wire::kMarkRecordSize)),
                          marks.get()[done + i]);
        }
        done += batch;
    }
    out.marks = std::move(marks);
    out.mark_count = count;
    return 0;
}

}  // namespace

void to_mark_entry(const wire::MarkFields &fields, MarkEntry &out) {
    out.value1 = fields.value1;
    out.value2 = fields.value2;
    out.value3 = fields.value3;
    std::memset(out.mark_name, 0, sizeof out.mark_name);
    const std::string_view name = fields.name.substr(0, sizeof out.mark_name - 1);
    std::memcpy(out.mark_name, name.data(), name.size());
}

MallocPtr<char> alloc_voice(std::size_t n) {
    MallocPtr<char> p(static_cast<char *>(std::malloc(n + 1)));
    if (p) p.get()[n] = 0;
    return p;
}

MallocPtr<char> alloc_zeroed(std::size_t n) {
    return MallocPtr<char>(static_cast<char *>(std::calloc(n, 1)));
}

int receive_voice(int fd, std::size_t n, MallocPtr<char> &out) {
    constexpr std::size_t kFirstChunk = std::size_t{1} << 20;
    std::size_t capacity = std::min(n, kFirstChunk);
    MallocPtr<char> buf = alloc_voice(capacity);
    if (!buf) return kErrMemory;
    for (std::size_t done = 0;;) {
        if (!recv_all(fd, bytes(buf.get() + done, capacity - done))) return kErrTransfer;
        done = capacity;
        if (done == n) break;
        capacity = n - done > capacity * 3 ? capacity * 4 : n;
        void *grown = std::realloc(buf.get(), capacity + 1);
        if (grown == nullptr) return kErrMemory;
        (void)buf.release();
        buf.reset(static_cast<char *>(grown));
        buf.get()[capacity] = 0;
    }
    out = std::move(buf);
    return 0;
}

int read_record(int fd, const RecordOptions &opt, Record &out) {
    wire::ResponseBytes head;
    if (!recv_all(fd, head)) return kErrTransfer;
    out.head = wire::decode_response(head);
    out.voice_len = out.head.data_len;
    if (out.head.data_len <= 0) return 0;  // no voice data and no mark block
    if (int rc = read_voice(fd, opt, out)) return rc;
    if (opt.with_marks) return read_marks(fd, out);
    return 0;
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
