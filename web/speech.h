// What an HTTP request asks to be spoken: the speakers and voice names the
// gateway knows, the output formats, and the reading of /api/tts and
// /v1/audio/speech parameters into a protocol request. No I/O here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend.h"
#include "json.h"

namespace ttsweb {

// The speakers of the reference server: spk_id / 100 the language, spk_id %
// 100 the variant (0 the language's own voice, 1..7 male, 8..12 female).
// Named "LANG" or "LANG+VARIANT" ("en-us", "en+f2").
std::string voices_json();
// The speaker a name stands for: a number 0..600, a name from voices_json(),
// or a voice name of the common speech API ("alloy", "nova"...); nullopt
// when it is none of these.
std::optional<int> speaker_for(std::string_view name);

// How the audio reaches the client.
enum class Container { Raw, Wav, Au };
enum class Marks { None, Ndjson, Vtt };

struct Output {
    Container container = Container::Wav;
    Marks marks = Marks::None;
    const char *content_type = "audio/wav";
};

struct Speak {
    SpeakRequest request;
    Output output;
};

// A refused request: the HTTP status and a message for the client.
struct Refusal {
    int status = 400;
    std::string message;
};

// The limits a request is checked against.
struct Limits {
    std::size_t max_text = 10000;  // bytes of text
};

// Reads one parameter by name: from a JSON body or from a query string.
// Returns nullopt when absent, or a refusal-worthy message in `bad`.
using Params = std::function<std::optional<json::Value>(std::string_view name)>;

// /api/tts: text, ssml, speaker (or voice), format, speed, encrypt, marks.
std::optional<Speak> read_tts(const Params &p, const Limits &limits, Refusal &refusal);
// /v1/audio/speech: model, input, voice, response_format, speed.
std::optional<Speak> read_openai(const Params &p, const Limits &limits, Refusal &refusal);

// A parameter of the query string as a JSON value: "true"/"false"/"1"/"0"
// are read by the booleans, numbers by the numbers; the string is kept.
json::Value query_value(const char *text);

}  // namespace ttsweb
