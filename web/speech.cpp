/*
 * Turns the parameters of an HTTP request into a Speak, which pairs a protocol request with the
 * shape of the reply, and records any refusal in a Refusal. Speakers are numbered language index ×
 * 100 + variant index from two tables. voices_json lists these speakers, and speaker_for maps
 * numbers, names and aliases back to them. read_tts and read_openai run the small read_* helpers
 * in a fixed order and stop at the first refusal. They then look up the format name to fill in the
 * protocol's voice format, the container and the content type. query_value wraps query-string text
 * as a JSON string, so the same readers handle both bodies and query strings.
 */
#include "speech.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace ttsweb {
namespace {

// The position of a language in kLanguages is the hundreds digit of its speakers. For example,
// "de" is at index 2, so its speakers are 200..212.
struct Language {
    const char *code;
    const char *name;
};
constexpr std::array<Language, 7> kLanguages = {{{"en-us", "English (America)"},
                                                 {"en", "English (Britain)"},
                                                 {"de", "German"},
                                                 {"fr", "French"},
                                                 {"es", "Spanish"},
                                                 {"it", "Italian"},
                                                 {"cmn", "Mandarin"}}};
// Variants 0..12; beyond 12 the server's list wraps round, so those ids are
// not offered by name (their numbers are still accepted).
constexpr std::array<const char *, 13> kVariants = {"",   "m1", "m2", "m3", "m4", "m5", "m6",
                                                    "m7", "f1", "f2", "f3", "f4", "f5"};

// Expects indices inside both tables and does no checking. Variant 0 gives the bare code, so (1,
// 9) gives "en+f2" and (0, 0) gives "en-us".
std::string voice_name(std::size_t lang, std::size_t variant) {
    std::string name = kLanguages[lang].code;
    if (variant != 0) name += std::string("+") + kVariants[variant];
    return name;
}

// The voice names clients of the common speech API send, each given a
// speaker of its own.
struct Alias {
    // The speaker decodes like any other id. For example, ballad's 102 is language 1, variant 2
    // ("en+m2"), and aliases below 13 fall in the en-us row.
    const char *name;
    int speaker;
};
constexpr std::array<Alias, 13> kAliases = {{{"alloy", 0},
                                             {"ash", 1},
                                             {"ballad", 102},
                                             {"cedar", 7},
                                             {"coral", 8},
                                             {"echo", 3},
                                             {"fable", 100},
                                             {"marin", 12},
                                             {"nova", 9},
                                             {"onyx", 6},
                                             {"sage", 110},
                                             {"shimmer", 11},
                                             {"verse", 105}}};

// Several names share a voice_format and differ only in container. For example, "wav8k" and
// "pcm8k" both send 4 but are wrapped differently.
struct FormatName {
    const char *name;
    int voice_format;
    Container container;
    const char *content_type;
};
constexpr std::array<FormatName, 11> kFormatNames = {{
    {"wav", 0, Container::Wav, "audio/wav"},
    {"wav8k", 4, Container::Wav, "audio/wav"},
    {"wav22k", 5, Container::Wav, "audio/wav"},
    {"wav-mulaw", 2, Container::Wav, "audio/wav"},
    {"wav-alaw", 3, Container::Wav, "audio/wav"},
    {"pcm", 0, Container::Raw, "application/octet-stream"},
    {"pcm8k", 4, Container::Raw, "application/octet-stream"},
    {"pcm22k", 5, Container::Raw, "application/octet-stream"},
    {"mulaw", 2, Container::Raw, "audio/basic"},
    {"alaw", 3, Container::Raw, "application/octet-stream"},
    {"au", 2, Container::Au, "audio/basic"},
}};

// Accepts plain digits only, with no sign, space or point. Because there are at most 9 digits, v
// stays below 10^9 and cannot overflow a long. For example, "600" gives 600, while "601" (with hi
// 600), "-1" and "" all give nullopt.
std::optional<int> whole_number(std::string_view s, long lo, long hi) {
    if (s.empty() || s.size() > 9) return std::nullopt;
    long v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < lo || v > hi) return std::nullopt;
    return static_cast<int>(v);
}

// Returns false so that the bool readers can end with `return refuse(...)`.
bool refuse(Refusal &r, int status, std::string message) {
    r.status = status;
    r.message = std::move(message);
    return false;
}

// A boolean parameter: JSON true/false, or "1"/"0"/"true"/"false".
bool read_bool(const Params &p, const char *name, bool &out, Refusal &r) {
    // An absent or JSON-null parameter leaves `out` at its default and counts as success. The
    // string, speed and speaker readers follow the same rule.
    const auto v = p(name);
    if (!v || v->kind == json::Value::Kind::Null) return true;
    if (v->kind == json::Value::Kind::Bool) {
        out = v->boolean;
        return true;
    }
    if (v->kind == json::Value::Kind::String) {
        if (v->string == "1" || v->string == "true") {
            out = true;
            return true;
        }
        if (v->string == "0" || v->string == "false") {
            out = false;
            return true;
        }
    }
    // Any other string (such as "yes" or "True") and any JSON number are refused.
    return refuse(r, 400, std::string(name) + " must be true or false (1 or 0)");
}

bool read_string(const Params &p, const char *name, std::string &out, Refusal &r) {
    const auto v = p(name);
    if (!v || v->kind == json::Value::Kind::Null) return true;
    if (v->kind != json::Value::Kind::String)
        return refuse(r, 400, std::string(name) + " must be a string");
    out = v->string;
    return true;
}

// A speed factor (1 normal, 0.25..4) as the protocol's value (100 normal,
// 50..400: a factor below 0.5 is sent as 0.5).
bool read_speed(const Params &p, int &out, Refusal &r) {
    const auto v = p("speed");
    if (!v || v->kind == json::Value::Kind::Null) return true;
    double f = 0;
    if (v->kind == json::Value::Kind::Number) {
        f = v->number;
    } else if (v->kind == json::Value::Kind::String && !v->string.empty()) {
        char *end = nullptr;
        errno = 0;
        // `end` must reach the terminator, so "1.5x" fails, and a range error fails through errno.
        // Setting f to -1 pushes the value outside the allowed range so it is refused below.
        f = std::strtod(v->string.c_str(), &end);
        if (errno != 0 || *end != '\0') f = -1;
    } else {
        f = -1;
    }
    // Written as a negated range test, so NaN is also refused, because both comparisons with NaN
    // are false.
    if (!(f >= 0.25 && f <= 4.0)) return refuse(r, 400, "speed must be a number from 0.25 to 4");
    // For example, 1.25 gives 125 and 4 gives 400. A factor of 0.3 gives 30, which is raised to
    // 50.
    const long value = std::lround(f * 100);
    out = value < 50 ? 50 : static_cast<int>(value);
    return true;
}

// A speaker by number or name; JSON numbers must be whole.
bool read_speaker(const Params &p, const char *name, int &out, Refusal &r) {
    const auto v = p(name);
    if (!v || v->kind == json::Value::Kind::Null) return true;
    std::optional<int> id;
    if (v->kind == json::Value::Kind::Number) {
        // Rejects fractions such as 2.5 and anything outside 0..600. A whole number inside that
        // range is accepted even if voices_json does not list it, such as 50.
        if (v->number >= 0 && v->number <= 600 && v->number == std::floor(v->number))
            id = static_cast<int>(v->number);
    } else if (v->kind == json::Value::Kind::String) {
        // Strings go through speaker_for, so "42", "nova" and "en+f2" are all accepted.
        id = speaker_for(v->string);
    }
    if (!id) {
        return refuse(r, 400,
                      std::string(name) +
                          " must be a speaker 0..600, a name from /api/voices or a voice name "
                          "such as alloy");
    }
    out = *id;
    return true;
}

bool read_text(const Params &p, const char *name, std::string &out, const Limits &limits,
               Refusal &r) {
    // An absent text and an empty text are both refused with 400. The limit counts bytes, not
    // characters, and longer text gets 413.
    if (!read_string(p, name, out, r)) return false;
    if (out.empty()) return refuse(r, 400, std::string(name) + " is missing or empty");
    if (out.size() > limits.max_text) {
        return refuse(
            r, 413,
            std::string(name) + " is longer than " + std::to_string(limits.max_text) + " bytes");
    }
    return true;
}

const FormatName *find_format_name(std::string_view name) {
    // A linear, case-sensitive exact match, so "WAV" is not found.
    for (const auto &f : kFormatNames)
        if (name == f.name) return &f;
    return nullptr;
}

}  // namespace

// Produces 7 × 13 = 91 entries, with ids 0..12, 100..112, and so on up to 612.
std::string voices_json() {
    std::string out = "[";
    for (std::size_t lang = 0; lang < kLanguages.size(); ++lang) {
        for (std::size_t variant = 0; variant < kVariants.size(); ++variant) {
            // `out` starts as "[", so a length above 1 means an entry has already been written and
            // needs a comma before the next one.
            if (out.size() > 1) out += ",";
            out += "{\"id\":" + std::to_string(lang * 100 + variant) +
                   ",\"name\":" + json::quote(voice_name(lang, variant)) +
                   ",\"language\":" + json::quote(kLanguages[lang].code) +
                   ",\"language_name\":" + json::quote(kLanguages[lang].name) +
                   ",\"variant\":" + json::quote(variant == 0 ? "default" : kVariants[variant]) +
                   "}";
        }
    }
    out += "]";
    return out;
}

// Checks in order: a number, then an alias, then a generated name. A string of digits is therefore
// always read as a number, and "700" returns nullopt rather than falling through to the name
// checks.
std::optional<int> speaker_for(std::string_view name) {
    if (const auto id = whole_number(name, 0, 600)) return id;
    for (const auto &a : kAliases)
        if (name == a.name) return a.speaker;
    for (std::size_t lang = 0; lang < kLanguages.size(); ++lang)
        for (std::size_t variant = 0; variant < kVariants.size(); ++variant)
            if (name == voice_name(lang, variant)) return static_cast<int>(lang * 100 + variant);
    return std::nullopt;
}

// The readers run left to right and the first refusal stops the chain. "voice" is read after
// "speaker" into the same field, so it wins when both are given.
std::optional<Speak> read_tts(const Params &p, const Limits &limits, Refusal &r) {
    Speak s;
    std::string format = "wav";
    std::string marks = "none";
    if (!read_text(p, "text", s.request.text, limits, r) ||
        !read_bool(p, "ssml", s.request.ssml, r) ||
        !read_speaker(p, "speaker", s.request.speaker, r) ||
        !read_speaker(p, "voice", s.request.speaker, r) || !read_string(p, "format", format, r) ||
        !read_speed(p, s.request.speed, r) || !read_bool(p, "encrypt", s.request.encrypt, r) ||
        !read_string(p, "marks", marks, r))
        return std::nullopt;
    // An unknown format is refused only after every other parameter has been read.
    const FormatName *f = find_format_name(format);
    if (f == nullptr) {
        refuse(r, 400,
               "format must be one of wav, wav8k, wav22k, wav-mulaw, wav-alaw, pcm, pcm8k, "
               "pcm22k, mulaw, alaw, au");
        return std::nullopt;
    }
    s.request.voice_format = f->voice_format;
    s.output.container = f->container;
    s.output.content_type = f->content_type;
    // A marks mode replaces the content type that the format table set.
    if (marks == "ndjson") {
        s.output.marks = Marks::Ndjson;
        s.output.content_type = "application/x-ndjson";
    } else if (marks == "vtt") {
        s.output.marks = Marks::Vtt;
        s.output.content_type = "text/vtt; charset=utf-8";
    } else if (marks != "none") {
        refuse(r, 400, "marks must be none, ndjson or vtt");
        return std::nullopt;
    }
    // Marks are refused unless ssml is true, including when ssml was left at its default.
    if (s.output.marks != Marks::None && !s.request.ssml) {
        refuse(r, 400, "marks need an SSML text (ssml true)");
        return std::nullopt;
    }
    return s;
}

// The speaker defaults to 0 ("en-us"). "model" is only checked for being a string and is not used
// afterwards.
std::optional<Speak> read_openai(const Params &p, const Limits &limits, Refusal &r) {
    Speak s;
    std::string model;
    std::string format = "wav";
    s.request.speaker = 0;
    if (!read_string(p, "model", model, r) || !read_text(p, "input", s.request.text, limits, r) ||
        !read_speaker(p, "voice", s.request.speaker, r) ||
        !read_string(p, "response_format", format, r) || !read_speed(p, s.request.speed, r))
        return std::nullopt;
    // Limiting the format to wav or pcm means find_format_name always finds a match below.
    if (format != "wav" && format != "pcm") {
        refuse(r, 400, "response_format must be wav or pcm");
        return std::nullopt;
    }
    const FormatName *f = find_format_name(format);
    s.request.voice_format = f->voice_format;
    s.output.container = f->container;
    s.output.content_type = f->content_type;
    return s;
}

// A null pointer becomes an empty string. read_string accepts that, but read_text, read_bool,
// read_speed and read_speaker all refuse it.
json::Value query_value(const char *text) {
    json::Value v;
    v.kind = json::Value::Kind::String;
    v.string = text != nullptr ? text : "";
    return v;
}

}  // namespace ttsweb
