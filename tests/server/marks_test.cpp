// SSML marks: the document scan, the reconciliation of the engine's events
// with it, and the choice of the record each mark travels after.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "engine.h"
#include "marks.h"

namespace {

using ttsd::MarkEvent;

TEST(ServerMarkScan, FindsEveryMarkInOrderWithItsPosition) {
    struct Case {
        std::string doc;
        std::vector<std::string> names;
        std::vector<int> positions;
    };
    const Case cases[] = {
        {"<speak><mark name=\"a\"/>Hi</speak>", {"a"}, {8}},
        {"x<mark name='q'/>y<mark  name = \"r\" />", {"q", "r"}, {2, 19}},
        {"<!-- <mark name=\"no\"/> --><mark name=\"yes\"/>", {"yes"}, {27}},
        {"\xc3\xa9<mark name=\"u\"/>", {"u"}, {2}},  // positions count characters
        {"<marker name=\"no\"/><mark/>", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.doc);
        std::vector<std::string> names;
        std::vector<int> positions;
        for (const auto &m : ttsd::scan_marks(c.doc)) {
            names.push_back(m.name);
            positions.push_back(m.position);
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(positions, c.positions);
    }
}

std::vector<std::tuple<std::string, int, int>> flat(const std::vector<MarkEvent> &marks) {
    std::vector<std::tuple<std::string, int, int>> out;
    for (const auto &m : marks)
        out.emplace_back(m.name, m.ms, m.position);
    return out;
}

TEST(ServerMarkTracker, ReportsEveryMarkOnceInOrderWhateverTheEngineSays) {
    // Positions: "a" at 6, "b" at 26; "Two" starts at 22, "three." at 42.
    const std::string doc = "One. <mark name=\"a\"/>Two <mark name=\"b\"/>three.";
    ttsd::MarkTracker t(ttsd::scan_marks(doc));
    std::vector<MarkEvent> out;
    t.on_sentence(0, 1, out);
    EXPECT_TRUE(out.empty());
    t.on_sentence(400, 22, out);    // the engine dropped "a" at the sentence's end
    t.on_mark("a", 410, 22, out);   // ... or reports it late: not twice
    t.on_mark("b'", 600, 42, out);  // a single-quoted name keeps its quote
    t.on_mark("zz", 550, 50, out);  // not in the scan: reported, never going back in time
    t.finish(900, out);
    using T = std::tuple<std::string, int, int>;
    EXPECT_EQ(flat(out), (std::vector<T>{{"a", 400, 22}, {"b", 600, 42}, {"zz", 600, 50}}));

    ttsd::MarkTracker tail(ttsd::scan_marks("Hi.<mark name=\"end\"/>"));
    std::vector<MarkEvent> rest;
    tail.finish(300, rest);  // after the last sentence: at the end of the audio
    EXPECT_EQ(flat(rest), (std::vector<T>{{"end", 300, 4}}));
}

// The marks that follow each record must not depend on when the records are
// cut: eagerly as the audio arrives, or later (a client that asks slowly).
TEST(ServerMarkQueue, RecordsCarryTheSameMarksWhenCutEarlyOrLate) {
    struct Event {
        bool audio;
        long long value;  // audio: the new total; mark: its offset
    };
    // "late" arrives after the audio that completed the first record, with an
    // offset inside it: it goes with the second record, however cut.
    const std::vector<Event> events = {{false, 100}, {true, 5000},  {false, 3000},
                                       {true, 9000}, {false, 8500}, {true, 12000}};
    const std::size_t record = 4096;
    auto run = [&](std::size_t cut_every) {
        ttsd::MarkQueue q;
        long long total = 0, formed = 0;
        std::vector<std::vector<long long>> blocks;
        bool ended = false;
        auto cut = [&](bool done) {
            while (!ended) {
                const auto c =
                    ttsd::next_cut(static_cast<std::size_t>(total - formed), record, done);
                if (!c) break;
                formed += static_cast<long long>(c->bytes);
                ended = c->last;
                std::vector<long long> offsets;
                for (const auto &e : q.take(formed, c->last))
                    offsets.push_back(e.offset);
                blocks.push_back(offsets);
            }
        };
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].audio) {
                total = events[i].value;
                q.audio(total);
            } else {
                q.add({"m", 0, 0}, events[i].value, total);
            }
            if ((i + 1) % cut_every == 0) cut(false);
        }
        cut(true);
        return blocks;
    };
    const std::vector<std::vector<long long>> expected = {{100}, {3000}, {8500}};
    for (const std::size_t every : {1u, 2u, 3u, 100u}) {
        EXPECT_EQ(run(every), expected) << "cut after every " << every << " events";
    }
}

}  // namespace
