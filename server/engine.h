// The speech engine behind the server. The engine keeps global state and
// carries some of it from one synthesis to the next, so each job runs in a
// process of its own, forked from a process in which the engine was
// initialised once (pool.h): every job starts from the same state.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "marks.h"

namespace ttsd {

// Engine settings of one job, derived from the request header.
struct Voice {
    std::string name;  // the engine's voice name, with "+variant"
    int rate = 175;    // words per minute
    int volume = 100;  // percent
    int pitch = 50;    // 0..100
};

// Speaker number to voice: spk_id / 100 picks the language, spk_id % 100 the
// variant (0 the language's own voice).
std::string voice_name(int spk_id);
// Header prosody bytes (half the caller's value; 255 for the default) to
// engine settings.
Voice make_voice(int spk_id, unsigned volume, unsigned speed, unsigned pitch);

enum class TextKind : std::uint8_t { Plain, Phonemes, Ssml };

// What a job's synthesis produces, as it comes.
class EngineSink {
  public:
    virtual ~EngineSink() = default;
    // false: stop the synthesis (the job then fails).
    virtual bool audio(std::span<const std::int16_t> samples) = 0;
    virtual void mark(const MarkEvent &m) = 0;
};

// Initialises the engine for synchronous synthesis (no audio device): its
// sample rate, or 0. Once per process.
int engine_start();
// Synthesises one text; true, or false when the engine failed or the sink
// stopped it. Marks are reported (and reconciled) for SSML only.
bool engine_synthesise(const std::string &text, TextKind kind, const Voice &voice,
                       EngineSink &sink);

}  // namespace ttsd
