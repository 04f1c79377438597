// SSML marks: the scan of a document for its <mark name="..."/> tags, the
// reconciliation of the engine's mark events with that list (the engine drops
// a mark that stands right after a sentence's end), and the choice of which
// marks travel after which record.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace ttsd {

// A mark as the server reports it.
struct MarkEvent {
    std::string name;
    int ms = 0;        // position in the audio
    int position = 0;  // the engine's character position in the document (from 1)
};

// A <mark name="..."/> of a document, found before synthesis.
struct DocumentMark {
    std::string name;
    int position = 0;  // character position of the tag (from 1)
};
std::vector<DocumentMark> scan_marks(const std::string &document);

// Turns the engine's mark and sentence events into every mark of the
// document, in document order, each once, with audio positions that never go
// back.
class MarkTracker {
  public:
    explicit MarkTracker(std::vector<DocumentMark> expected);

    void on_mark(const char *name, int ms, int position, std::vector<MarkEvent> &out);
    // A sentence starts: the marks before it that the engine dropped.
    void on_sentence(int ms, int position, std::vector<MarkEvent> &out);
    // The synthesis ended at `end_ms`: the marks it never reported.
    void finish(int end_ms, std::vector<MarkEvent> &out);

  private:
    void emit(const std::string &name, int ms, int position, std::vector<MarkEvent> &out);
    void emit_skipped(std::size_t end, int ms, int position, std::vector<MarkEvent> &out);

    std::vector<DocumentMark> expected_;
    std::vector<bool> reported_by_engine_;
    std::size_t next_ = 0;  // first expected mark not yet emitted
    int last_ms_ = 0;
};

// The marks of an exchange between their arrival and their record. A record
// carries the marks whose byte offset its data has reached. Which record that
// is must not depend on timing, so a mark also remembers how much audio had
// arrived before it: a record ending at byte E takes only the marks that
// arrived before the audio that completed it (the first audio beyond E).
class MarkQueue {
  public:
    struct Entry {
        MarkEvent mark;
        long long offset = 0;   // byte offset in the voice stream
        long long arrival = 0;  // bytes of audio that had arrived before it
    };
    void add(MarkEvent m, long long offset, long long audio_so_far);
    // Audio arrived: the stream now holds `audio_total` bytes.
    void audio(long long audio_total);
    // The marks for the record that ends at byte `end` (all that remain when
    // `last`), removed from the queue.
    std::vector<Entry> take(long long end, bool last);

  private:
    std::deque<Entry> marks_;
    std::deque<long long> totals_;  // audio totals after each piece of audio
};

// Where the voice is cut into records: with `avail` bytes not yet in a
// record, a record goes once more than `record` bytes wait (so the last
// record carries data when there is any), or at the end (`done`), when it
// is the last. Nothing while it must wait.
struct Cut {
    std::size_t bytes = 0;
    bool last = false;
};
std::optional<Cut> next_cut(std::size_t avail, std::size_t record, bool done);

}  // namespace ttsd
