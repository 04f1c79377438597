/*
 * Finds the marks of an SSML document and reconciles them with what the engine reports. scan_marks
 * lists each named <mark> with its 1-based character position, skipping comments. MarkTracker
 * walks that list in order as the engine reports marks and sentence starts: a mark the engine
 * skipped is emitted at the next sentence start past it, or at the end, and times never go
 * backwards. MarkQueue holds emitted marks with their byte offset and the audio total when each
 * arrived, and releases them record by record, using next_cut to size the records.
 */
#include "marks.h"

#include <algorithm>

namespace ttsd {

std::vector<DocumentMark> scan_marks(const std::string &doc) {
    std::vector<DocumentMark> out;
    // chars counts characters: each byte that is not a UTF-8 continuation byte (10xxxxxx) adds
    // one.
    int chars = 0;  // characters before index i (UTF-8 continuation bytes not counted)
    auto count = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to && k < doc.size(); ++k)
            if ((static_cast<unsigned char>(doc[k]) & 0xC0) != 0x80) ++chars;
    };
    std::size_t i = 0;
    while (i < doc.size()) {
        // A comment is skipped whole, to the end of the text if it has no "-->", so a <mark>
        // inside it is never taken; its characters still count.
        if (doc.compare(i, 4, "<!--") == 0) {
            const std::size_t end = doc.find("-->", i + 4);
            const std::size_t stop = end == std::string::npos ? doc.size() : end + 3;
            count(i, stop);
            i = stop;
            continue;
        }
        // The space or '/' after "<mark" keeps tags such as "<marker" from counting as marks.
        const bool is_mark = doc.compare(i, 5, "<mark") == 0 && i + 5 < doc.size() &&
                             (doc[i + 5] == ' ' || doc[i + 5] == '\t' || doc[i + 5] == '\n' ||
                              doc[i + 5] == '\r' || doc[i + 5] == '/');
        if (is_mark) {
            const std::size_t close = doc.find('>', i);
            const std::size_t stop = close == std::string::npos ? doc.size() : close + 1;
            const std::string tag = doc.substr(i, stop - i);
            // The first "name" followed by optional blanks and '=' decides; after it the search
            // stops, whether or not a quoted value followed.
            std::size_t at = tag.find("name");
            while (at != std::string::npos) {
                std::size_t k = at + 4;
                while (k < tag.size() && (tag[k] == ' ' || tag[k] == '\t'))
                    ++k;
                if (k < tag.size() && tag[k] == '=') {
                    ++k;
                    while (k < tag.size() && (tag[k] == ' ' || tag[k] == '\t'))
                        ++k;
                    if (k < tag.size() && (tag[k] == '"' || tag[k] == '\'')) {
                        const std::size_t end = tag.find(tag[k], k + 1);
                        if (end != std::string::npos)
                            out.push_back({tag.substr(k + 1, end - k - 1), chars + 1});
                    }
                    break;
                }
                at = tag.find("name", at + 4);
            }
            count(i, stop);
            i = stop;
            continue;
        }
        count(i, i + 1);
        ++i;
    }
    return out;
}

MarkTracker::MarkTracker(std::vector<DocumentMark> expected)
    : expected_(std::move(expected)), reported_by_engine_(expected_.size(), false) {}

void MarkTracker::emit(const std::string &name, int ms, int position, std::vector<MarkEvent> &out) {
    // last_ms_ keeps times from going backwards: ms 120 after 150 is emitted as 150.
    last_ms_ = std::max(last_ms_, ms);
    out.push_back({name, last_ms_, position});
}

void MarkTracker::emit_skipped(std::size_t end, int ms, int position, std::vector<MarkEvent> &out) {
    for (; next_ < end; ++next_)
        emit(expected_[next_].name, ms, position, out);
}

void MarkTracker::on_mark(const char *name, int ms, int position, std::vector<MarkEvent> &out) {
    // The engine keeps a single-quoted name's closing quote (and what follows
    // it): match on the name without them.
    std::string n = name == nullptr ? std::string() : std::string(name);
    // Example: a trimmed "intro'" matches the scanned name "intro".
    while (!n.empty() && (n.back() == ' ' || n.back() == '\'' || n.back() == '"'))
        n.pop_back();
    // A match ahead first emits every expected mark the engine skipped before it, at this time and
    // position.
    for (std::size_t j = next_; j < expected_.size(); ++j) {
        if (expected_[j].name != n) continue;
        emit_skipped(j, ms, position, out);
        reported_by_engine_[j] = true;
        emit(n, ms, position, out);
        next_ = j + 1;
        return;
    }
    // Already emitted for it at a sentence start: do not report it twice.
    for (std::size_t j = 0; j < next_; ++j) {
        if (expected_[j].name == n && !reported_by_engine_[j]) {
            reported_by_engine_[j] = true;
            return;
        }
    }
    emit(n, ms, position, out);  // a mark the scan did not see
}

void MarkTracker::on_sentence(int ms, int position, std::vector<MarkEvent> &out) {
    std::size_t end = next_;
    // Expected marks whose scanned position lies before the new sentence's position were passed
    // over by the engine; they are emitted now.
    while (end < expected_.size() && expected_[end].position < position)
        ++end;
    emit_skipped(end, ms, position, out);
}

void MarkTracker::finish(int end_ms, std::vector<MarkEvent> &out) {
    // Marks never reported get the end time and their own scanned positions.
    for (; next_ < expected_.size(); ++next_)
        emit(expected_[next_].name, end_ms, expected_[next_].position, out);
}

void MarkQueue::add(MarkEvent m, long long offset, long long audio_so_far) {
    marks_.push_back({std::move(m), offset, audio_so_far});
}

void MarkQueue::audio(long long audio_total) {
    // totals_ only grows, so a repeated total is stored once.
    if (totals_.empty() || totals_.back() < audio_total) totals_.push_back(audio_total);
}

std::vector<MarkQueue::Entry> MarkQueue::take(long long end, bool last) {
    // Example: totals [1000, 3000] and end 2000 leave [3000], so completed is 3000. A mark with
    // offset 1500 that arrived at 2500 is released; one that arrived at 3000 waits.
    while (!totals_.empty() && totals_.front() <= end)
        totals_.pop_front();
    // The audio that completed the record; none yet: nothing after `end` arrived.
    const long long completed = totals_.empty() ? -1 : totals_.front();
    std::vector<Entry> out;
    while (!marks_.empty()) {
        const Entry &e = marks_.front();
        // Marks are queued in order, so the first one not ready holds back all those after it;
        // `last` releases every one.
        if (!last && (e.offset > end || (completed >= 0 && e.arrival >= completed))) break;
        out.push_back(std::move(marks_.front()));
        marks_.pop_front();
    }
    return out;
}

std::optional<Cut> next_cut(std::size_t avail, std::size_t record, bool done) {
    // A remainder that fits one record waits until `done`, so it can be flagged last: with record
    // 100, 100 bytes not done gives no cut, 250 bytes gives 100 bytes not last, and 40 bytes done
    // gives 40 bytes flagged last.
    if (avail <= record && !done) return std::nullopt;
    const std::size_t n = std::min(record, avail);
    return Cut{n, done && n == avail};
}

}  // namespace ttsd
