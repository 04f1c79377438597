// The blocking record-by-record exchange shared by the buffer, SSML and
// legacy buffer requests: one record reader, one body for all their calls,
// and one place that decides how a call leaves the caller-held state
// (socket, key slot, out-arguments), so that success and failure cannot
// drift apart.
#pragma once

#include <cstdlib>
#include <memory>

#include "aes.h"
#include "rdwrn.h"
#include "records.h"
#include "request.h"
#include "session_cipher.h"
#include "ttsapi.h"
#include "wire.h"

namespace tts {

// n zeroed bytes from calloc, or null.
MallocPtr<char> alloc_zeroed(std::size_t n);
// The blocking driver of the record reader: each piece the reader asks for is
// received whole under the receive timeout. Returns the record's result (0)
// or its failure code; a stream that ends early gives the code the reader
// names for that point (-15 within the handshake record, else -4).
int read_blocking(int fd, records::Reader &reader);

// Exactly n bytes of voice data from fd into `out`, followed by one zero
// byte (the reader's growth: memory follows the data that arrives). Returns
// 0, -4 (short) or -5 (no memory).
int receive_voice(int fd, std::size_t n, MallocPtr<char> &out);

// An envelope result, released on every path.
struct EnvelopeResult {
    unsigned char *p = nullptr;
    EnvelopeResult() = default;
    EnvelopeResult(const EnvelopeResult &) = delete;
    EnvelopeResult &operator=(const EnvelopeResult &) = delete;
    ~EnvelopeResult() { aes::release(&p); }
};

// A MarkRecord's values as the caller's MarkEntry: the name cut to 511
// characters, so that it always ends with a NUL, and zeros after it.
void to_mark_entry(const wire::MarkFields &fields, MarkEntry &out);

// One record as read from the connection.
struct Record {
    wire::Response head;
    MallocPtr<char> voice;  // voice bytes and one zero byte, or null
    int voice_len = 0;      // plain length in encrypted mode
    MallocPtr<MarkEntry> marks;
    int mark_count = 0;  // -1: the server sent a negative count
};

struct RecordOptions {
    const char *session_key = nullptr;  // non-null: the voice data is enciphered
    bool with_marks = false;            // SSML: a mark block follows voice data
};

// A response as the reader left it, in the caller's types.
void take_response(records::Response &from, Record &out);

// Reads one ResponseRecord and, when its data_len is above 0, the voice data
// (deciphered in encrypted mode) and, with marks, the mark block. Returns 0,
// or -4 (short), -5 (no memory) or -14 (decryption failed).
int read_record(int fd, const RecordOptions &opt, Record &out);

// The caller-held state of one exchange. A first call starts empty; a later
// call adopts the socket and key slot the caller passes back. On leaving, the
// call either hands both back (more records follow) or closes and releases
// them and stores -1 and NULL.
class CallerState {
  public:
    CallerState(int *sockfd, char **pKey, bool first_call);
    CallerState(const CallerState &) = delete;
    CallerState &operator=(const CallerState &) = delete;

    int fd() const { return socket_.get(); }
    Socket &socket() { return socket_; }
    bool encrypted() const { return pKey_ != nullptr; }
    char *key() const { return key_.get(); }
    // Allocates the zeroed key slot; false when out of memory.
    bool make_key_slot();

    // Delivers a record: a last record (or a stop) ends the exchange with
    // nRet 1, any other leaves it open with nRet 0.
    char *deliver(Record &rec, int *nVoiceLen, int *nRet);
    // A stop: nothing delivered, nVoiceLen 0, nRet 1, everything closed.
    char *stop(int *nVoiceLen, int *nRet);
    // Ends the exchange with a failure code: nVoiceLen -1, NULL returned.
    char *fail(int code, int *nVoiceLen, int *nRet);

  private:
    void end();
    void keep();

    int *sockfd_;
    char **pKey_;
    Socket socket_;
    MallocPtr<char> key_;
};

// The three kinds of buffer call: how a first call starts, what a later one
// sends, and how a record is judged.
enum class BufferKind {
    kBuffer,  // plain or encrypted; delivery mode 0 asks for each record
    kSsml,    // plain or encrypted; a mark block follows each record's voice
    kLegacy,  // the legacy start, plain only; the server's code is not looked at
};

// Where a buffer call leaves what it hands back: the caller-held state, the
// out-arguments, and for SSML the marks.
struct BufferOut {
    int *sockfd = nullptr;
    char **key = nullptr;  // the caller's key-slot pointer; null: plain mode
    int *voice_len = nullptr;
    int *ret = nullptr;
    int *mark_count = nullptr;
    MarkEntry **marks = nullptr;
};

// One call of a buffer exchange: with bFirst 1 it checks the arguments,
// connects and sends the request; a later call (any other bFirst) continues
// on the socket the caller holds. Either way it reads one record and hands
// it back. Null out-arguments make it return null at once.
char *buffer_call(BufferKind kind, int bFirst, const SynthesisArgs &args, const BufferOut &out);

}  // namespace tts
