#include "engine.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <array>
#include <optional>

namespace ttsd {

namespace {

// spk_id / 100: the language of the voice.
constexpr std::array<const char *, 7> kLanguages = {"en-us", "en", "de", "fr", "es", "it", "cmn"};
// spk_id % 100, from 1: the variant (wrapping round the list).
constexpr std::array<const char *, 12> kVariants = {"m1", "m2", "m3", "m4", "m5", "m6",
                                                    "m7", "f1", "f2", "f3", "f4", "f5"};

constexpr int kBufferMs = 50;  // audio per engine callback: small, so records stream

// The synthesis in progress (one per process).
struct Current {
    EngineSink *sink = nullptr;
    std::optional<MarkTracker> marks;  // SSML only
    std::vector<MarkEvent> found;
    bool stopped = false;
    long long samples = 0;
};
Current g_current;
int g_rate = 0;

int on_synth(short *wav, int numsamples, espeak_EVENT *events) {
    Current &c = g_current;
    if (c.sink == nullptr) return 0;  // the warm-up: its audio goes nowhere
    if (c.stopped) return 1;
    // Marks first: they describe positions up to the audio of this call.
    for (espeak_EVENT *e = events;
         c.marks && e != nullptr && e->type != espeakEVENT_LIST_TERMINATED; ++e) {
        if (e->type == espeakEVENT_MARK)
            c.marks->on_mark(e->id.name, e->audio_position, e->text_position, c.found);
        else if (e->type == espeakEVENT_SENTENCE)
            c.marks->on_sentence(e->audio_position, e->text_position, c.found);
    }
    for (const auto &m : c.found)
        c.sink->mark(m);
    c.found.clear();
    if (wav != nullptr && numsamples > 0) {
        c.samples += numsamples;
        if (!c.sink->audio({wav, static_cast<std::size_t>(numsamples)})) c.stopped = true;
    }
    return c.stopped ? 1 : 0;
}

int percent_of(unsigned half_value, int normal, int lo, int hi) {
    if (half_value == 255) return normal;
    const int value = static_cast<int>(half_value) * 2;  // the caller's value, 100 = normal
    return std::clamp(normal * value / 100, lo, hi);
}

}  // namespace

std::string voice_name(int spk_id) {
    const int lang = std::clamp(spk_id / 100, 0, static_cast<int>(kLanguages.size()) - 1);
    std::string name = kLanguages[static_cast<std::size_t>(lang)];
    const int variant = std::max(spk_id, 0) % 100;
    if (variant > 0) {
        name += '+';
        name += kVariants[static_cast<std::size_t>(variant - 1) % kVariants.size()];
    }
    return name;
}

Voice make_voice(int spk_id, unsigned volume, unsigned speed, unsigned pitch) {
    Voice v;
    v.name = voice_name(spk_id);
    v.volume = percent_of(volume, 100, 0, 200);
    v.rate = percent_of(speed, espeakRATE_NORMAL, espeakRATE_MINIMUM, espeakRATE_MAXIMUM);
    v.pitch = percent_of(pitch, 50, 0, 100);
    return v;
}

int engine_start() {
    g_rate =
        espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, kBufferMs, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (g_rate <= 0) return g_rate = 0;
    espeak_SetSynthCallback(on_synth);
    // The most used voice is loaded here once, and one sentence spoken, so
    // that a job with this voice neither loads its data again nor pays for
    // what the engine sets up lazily: all of it is shared with this process.
    espeak_SetVoiceByName(kLanguages[0]);
    static constexpr char kWarmUp[] = "Ready.";
    espeak_Synth(kWarmUp, sizeof kWarmUp, 0, POS_CHARACTER, 0, espeakCHARS_AUTO, nullptr, nullptr);
    return g_rate;
}

bool engine_synthesise(const std::string &text, TextKind kind, const Voice &voice,
                       EngineSink &sink) {
    if (espeak_SetVoiceByName(voice.name.c_str()) != EE_OK && espeak_SetVoiceByName("en") != EE_OK)
        return false;
    espeak_SetParameter(espeakRATE, voice.rate, 0);
    espeak_SetParameter(espeakVOLUME, voice.volume, 0);
    espeak_SetParameter(espeakPITCH, voice.pitch, 0);
    espeak_SetParameter(espeakRANGE, 50, 0);

    Current &c = g_current;
    c.sink = &sink;
    c.stopped = false;
    c.samples = 0;
    if (kind == TextKind::Ssml)
        c.marks.emplace(scan_marks(text));
    else
        c.marks.reset();

    unsigned flags = espeakCHARS_AUTO;
    if (kind == TextKind::Ssml) flags |= espeakSSML;
    if (kind == TextKind::Phonemes) flags |= espeakPHONEMES;
    const espeak_ERROR r =
        espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, flags, nullptr, nullptr);
    const bool ok = r == EE_OK && !c.stopped;
    if (ok && c.marks) {
        c.marks->finish(static_cast<int>(c.samples * 1000 / g_rate), c.found);
        for (const auto &m : c.found)
            sink.mark(m);
        c.found.clear();
    }
    c.sink = nullptr;
    return ok;
}

}  // namespace ttsd
