// tts2wav: synthesizes a text file through the buffer request and streams the
// records into a WAV file as they arrive.
//
//   tts2wav [options] SERVER PORT TEXTFILE OUT.wav|-
//
// The header goes out first and, for a file, is rewritten with the right
// sizes at the end; on standard output ("-") its sizes say "unknown"
// (0xFFFFFFFF), as players of streamed WAV expect. Exit status: 0 done, 1 the
// synthesis failed, 2 a bad command line or a local file problem.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "ttsapi.hpp"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr std::uint32_t kUnknownSize = 0xFFFFFFFF;

constexpr const char *kUsageText =
    "usage: tts2wav [options] SERVER PORT TEXTFILE OUT.wav|-\n"
    "\n"
    "  --format N   voice format: 0 16-bit PCM 16 kHz (default), 2 mu-law 8 kHz,\n"
    "               3 A-law 8 kHz, 4 16-bit PCM 8 kHz, 5 16-bit PCM 22050 Hz\n"
    "  --mode N     delivery mode 0..3 (default 1); 0 asks for each record\n"
    "  --speaker N  speaker 0..600 (default 0)\n"
    "  --encrypt    encrypt the text and the voice on the wire\n"
    "  --ssml       TEXTFILE holds an SSML document (formats 0, 2, 3, 4)\n"
    "  --help       this text\n"
    "  --version    the version\n"
    "\n"
    "OUT.wav \"-\" writes the WAV to standard output as it arrives.\n";

// How the samples of a raw voice format are described in a WAV header.
struct WavFormat {
    int voice_format;
    std::uint16_t tag;  // 1 PCM, 6 A-law, 7 mu-law
    std::uint32_t rate;
    std::uint16_t bits;
};

constexpr WavFormat kFormats[] = {
    {0, 1, 16000, 16}, {2, 7, 8000, 8}, {3, 6, 8000, 8}, {4, 1, 8000, 16}, {5, 1, 22050, 16},
};

const WavFormat *find_format(int voice_format) {
    for (const auto &f : kFormats)
        if (f.voice_format == voice_format) return &f;
    return nullptr;
}

void put16(std::vector<unsigned char> &out, std::uint16_t v) {
    out.push_back(static_cast<unsigned char>(v & 0xFF));
    out.push_back(static_cast<unsigned char>(v >> 8));
}
void put32(std::vector<unsigned char> &out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
}
void put_tag(std::vector<unsigned char> &out, const char *tag) {
    out.insert(out.end(), tag, tag + 4);
}

// The WAV header for `data_bytes` bytes of samples; kUnknownSize for a
// stream. PCM has the plain 16-byte format chunk; the companded formats carry
// the extension size and a fact chunk, as the format requires of non-PCM.
std::vector<unsigned char> wav_header(const WavFormat &f, std::uint64_t data_bytes, bool stream) {
    const bool pcm = f.tag == 1;
    const std::uint32_t fmt_size = pcm ? 16 : 18;
    const std::uint64_t header = 12 + 8 + fmt_size + (pcm ? 0 : 12) + 8;
    const std::uint64_t riff = header - 8 + data_bytes + (data_bytes & 1);
    auto size32 = [stream](std::uint64_t v) {
        return stream || v > kUnknownSize ? kUnknownSize : static_cast<std::uint32_t>(v);
    };
    const std::uint16_t align = f.bits / 8;
    std::vector<unsigned char> out;
    put_tag(out, "RIFF");
    put32(out, size32(riff));
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put32(out, fmt_size);
    put16(out, f.tag);
    put16(out, 1);  // mono
    put32(out, f.rate);
    put32(out, f.rate * align);
    put16(out, align);
    put16(out, f.bits);
    if (!pcm) {
        put16(out, 0);  // no extension
        put_tag(out, "fact");
        put32(out, 4);
        put32(out, size32(data_bytes / align));  // samples per channel
    }
    put_tag(out, "data");
    put32(out, size32(data_bytes));
    return out;
}

bool parse_int(const char *s, long lo, long hi, int &out) {
    if (s == nullptr || *s == '\0') return false;
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

struct Args {
    tts::options opt;
    std::string server;
    int port = 0;
    std::string text_file;
    std::string out;
};

// What the command line asks for besides a synthesis.
enum class Info { none, help, version };

// Parses the command line; prints the problem and returns false when it is
// refused. `info` is set for --help and --version.
bool parse_args(int argc, char **argv, Args &a, Info &info) {
    std::vector<std::string> words;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_done || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
        } else if (arg == "--help") {
            info = Info::help;
            return true;
        } else if (arg == "--version") {
            info = Info::version;
            return true;
        } else if (arg == "--encrypt") {
            a.opt.encrypted = true;
        } else if (arg == "--ssml") {
            a.opt.ssml = true;
        } else if (arg == "--format" || arg == "--mode" || arg == "--speaker") {
            const char *value = i + 1 < argc ? argv[++i] : nullptr;
            bool ok = false;
            if (arg == "--format") {
                ok = parse_int(value, 0, 5, a.opt.voice_format) &&
                     find_format(a.opt.voice_format) != nullptr;
            } else if (arg == "--mode") {
                ok = parse_int(value, 0, 3, a.opt.delivery);
            } else {
                ok = parse_int(value, 0, 600, a.opt.speaker);
            }
            if (!ok) {
                std::fprintf(stderr, "tts2wav: bad value for %s\n", arg.c_str());
                return false;
            }
        } else {
            std::fprintf(stderr, "tts2wav: unknown option %s\n", arg.c_str());
            return false;
        }
    }
    if (words.size() != 4) {
        std::fprintf(stderr, "tts2wav: expected SERVER PORT TEXTFILE OUT.wav|-\n");
        return false;
    }
    a.server = words[0];
    if (!parse_int(words[1].c_str(), 1, 65535, a.port)) {
        std::fprintf(stderr, "tts2wav: bad port %s\n", words[1].c_str());
        return false;
    }
    a.text_file = words[2];
    a.out = words[3];
    return true;
}

bool read_file(const std::string &path, std::string &text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad()) return false;
    text = all.str();
    return true;
}

double ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Where the WAV goes: a file whose header is rewritten at the end, or
// standard output.
class WavSink {
  public:
    WavSink(const std::string &path, const WavFormat &f)
        : path_(path), format_(f), stream_(path == "-") {
        file_ = stream_ ? stdout : std::fopen(path.c_str(), "wb");
        if (file_ != nullptr) ok_ = write(wav_header(f, 0, stream_));
    }
    WavSink(const WavSink &) = delete;
    WavSink &operator=(const WavSink &) = delete;
    ~WavSink() {
        if (!stream_ && file_ != nullptr) std::fclose(file_);
    }

    bool ok() const { return file_ != nullptr && ok_; }

    bool add(const std::vector<char> &voice) {
        if (voice.empty()) return ok_;
        ok_ = ok_ && std::fwrite(voice.data(), 1, voice.size(), file_) == voice.size();
        if (stream_) ok_ = ok_ && std::fflush(file_) == 0;
        bytes_ += voice.size();
        return ok_;
    }

    // Pads the data to an even length and puts the sizes into the header.
    bool finish() {
        if (stream_) return ok_ && std::fflush(file_) == 0;
        if (ok_ && (bytes_ & 1) != 0) ok_ = std::fputc(0, file_) != EOF;
        ok_ =
            ok_ && std::fseek(file_, 0, SEEK_SET) == 0 && write(wav_header(format_, bytes_, false));
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        return ok_ && closed;
    }

    // After a failure: a file is removed rather than left half-written.
    void discard() {
        if (stream_) return;
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
        std::remove(path_.c_str());
    }

    std::uint64_t bytes() const { return bytes_; }

  private:
    bool write(const std::vector<unsigned char> &b) {
        return std::fwrite(b.data(), 1, b.size(), file_) == b.size();
    }

    std::string path_;
    WavFormat format_;
    bool stream_;
    std::FILE *file_ = nullptr;
    bool ok_ = false;
    std::uint64_t bytes_ = 0;
};

int run(const Args &a) {
    std::string text;
    if (!read_file(a.text_file, text)) {
        std::fprintf(stderr, "tts2wav: cannot read %s: %s\n", a.text_file.c_str(),
                     std::strerror(errno));
        return kUsage;
    }
    const WavFormat &format = *find_format(a.opt.voice_format);
    const bool progress = ::isatty(STDERR_FILENO) == 1;
    std::size_t records = 0;
    try {
        // The first call checks, connects and receives the first record; only
        // then is the output created, so a refused request leaves no file.
        auto ex = tts::synthesize(a.server, a.port, text, a.opt);
        WavSink sink(a.out, format);
        if (!sink.ok()) {
            std::fprintf(stderr, "tts2wav: cannot write %s: %s\n", a.out.c_str(),
                         std::strerror(errno));
            return kUsage;
        }
        try {
            for (auto &chunk : ex) {
                ++records;
                if (!sink.add(chunk.voice)) {
                    std::fprintf(stderr, "tts2wav: cannot write %s\n", a.out.c_str());
                    sink.discard();
                    return kUsage;
                }
                if (progress)
                    std::fprintf(stderr, "\r%zu records, %llu bytes", records,
                                 static_cast<unsigned long long>(sink.bytes()));
            }
        } catch (const tts::error &) {
            sink.discard();
            if (progress) std::fputc('\n', stderr);
            throw;
        }
        if (progress) std::fputc('\n', stderr);
        if (!sink.finish()) {
            std::fprintf(stderr, "tts2wav: cannot write %s\n", a.out.c_str());
            sink.discard();
            return kUsage;
        }
        std::fprintf(stderr,
                     "tts2wav: first chunk after %.1f ms, total %.1f ms, %llu bytes in %zu "
                     "records\n",
                     ms(ex.time_to_first_chunk()), ms(ex.total_time()),
                     static_cast<unsigned long long>(sink.bytes()), records);
        return 0;
    } catch (const tts::error &e) {
        std::fprintf(stderr, "tts2wav: %s:%d: %s (%s)\n", a.server.c_str(), a.port, e.what(),
                     e.name());
        return kFailed;
    }
}

}  // namespace

int main(int argc, char **argv) {
    Args args;
    Info info = Info::none;
    if (!parse_args(argc, argv, args, info)) {
        std::fputs(kUsageText, stderr);
        return kUsage;
    }
    if (info == Info::help) {
        std::fputs(kUsageText, stdout);
        return 0;
    }
    if (info == Info::version) {
        std::puts("tts2wav (ttsapi) " TTSAPI_VERSION_STRING);
        return 0;
    }
    try {
        return run(args);
    } catch (const std::bad_alloc &) {
        std::fputs("tts2wav: out of memory\n", stderr);
        return kUsage;
    }
}
