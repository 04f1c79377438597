// tts2wav: synthesizes a text file through the buffer request and streams the
// records into a WAV file as they arrive.
//
//   tts2wav [options] SERVER PORT TEXTFILE OUT.wav|-
//
// The header goes out first and, for a file, is rewritten with the right
// sizes at the end; on standard output ("-") its sizes say "unknown"
// (0xFFFFFFFF), as players of streamed WAV expect. Exit status: 0 done, 1 the
// synthesis failed, 2 a bad command line or a local file problem; stopped by
// SIGINT or SIGTERM, it dies of that signal once the WAV holds what arrived.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media.h"
#include "ttsapi.hpp"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr const char *kUsageHead =
    "usage: tts2wav [options] SERVER PORT TEXTFILE OUT.wav|-\n"
    "\n";
// (The --format lines come between, from the formats tts2wav writes.)
constexpr const char *kUsageTail =
    "  --mode N     delivery mode 0..3 (default 1); 0 asks for each record\n"
    "  --speaker N  speaker 0..600 (default 0)\n"
    "  --encrypt    encrypt the text and the voice on the wire\n"
    "  --ssml       TEXTFILE holds an SSML document (formats 0, 2, 3, 4)\n"
    "  --marks FILE with --ssml: write the marks to FILE, one \"name TAB milliseconds\n"
    "               TAB byte-offset\" line each; WebVTT cues when FILE ends in .vtt\n"
    "  --timeout S  wait at most S seconds for each piece of data (default 300)\n"
    "  --help       this text\n"
    "  --version    the version\n"
    "\n"
    "OUT.wav \"-\" writes the WAV to standard output as it arrives.\n";

using tts::media::find_format;
using tts::media::wav_header;
using tts::media::WavFormat;

// A format in a few words: "16-bit PCM 16 kHz", "mu-law 8 kHz".
std::string describe(const WavFormat &f) {
    std::string s = f.tag == 7   ? "mu-law"
                    : f.tag == 6 ? "A-law"
                                 : std::to_string(f.bits) + "-bit PCM";
    if (f.rate % 1000 == 0) return s + " " + std::to_string(f.rate / 1000) + " kHz";
    return s + " " + std::to_string(f.rate) + " Hz";
}

// The usage text, its --format option filled in from the raw formats and
// wrapped at 79 columns.
std::string usage() {
    constexpr std::size_t kWidth = 79;
    const std::string indent(15, ' ');
    const auto formats = tts::media::raw_formats();
    std::string out = kUsageHead;
    std::string line = "  --format N   voice format:";
    for (const WavFormat &f : formats) {
        std::string item = std::to_string(f.voice_format) + " " + describe(f);
        if (f.voice_format == tts::options{}.voice_format) item += " (default)";
        if (&f != &formats.back()) item += ",";
        if (line.size() + 1 + item.size() > kWidth) {
            out += line + "\n";
            line = indent + item;
        } else {
            line += " " + item;
        }
    }
    return out + line + "\n" + kUsageTail;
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
    std::string marks;  // empty: marks are not written
    int timeout = 0;    // 0: the library's own receive timeout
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
        } else if (arg == "--format" || arg == "--mode" || arg == "--speaker" ||
                   arg == "--timeout" || arg == "--marks") {
            const char *value = i + 1 < argc ? argv[++i] : nullptr;
            bool ok = false;
            if (arg == "--format") {
                ok = parse_int(value, 0, INT_MAX, a.opt.voice_format) &&
                     find_format(a.opt.voice_format) != nullptr;
            } else if (arg == "--mode") {
                ok = parse_int(value, 0, 3, a.opt.delivery);
            } else if (arg == "--speaker") {
                ok = parse_int(value, 0, 600, a.opt.speaker);
            } else if (arg == "--timeout") {
                ok = parse_int(value, 1, INT_MAX, a.timeout);
            } else {
                ok = value != nullptr && *value != '\0';
                if (ok) a.marks = value;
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
    if (!a.marks.empty() && !a.opt.ssml) {
        std::fprintf(stderr, "tts2wav: --marks needs --ssml\n");
        return false;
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

// The whole file, or false with errno set: a directory opens but fails its
// first read (EISDIR), so it is a file that cannot be read, not an empty text.
bool read_file(const std::string &path, std::string &text) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
    if (!f) return false;
    std::string all;
    std::array<char, 65536> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0)
        all.append(buf.data(), n);
    if (std::ferror(f.get())) return false;
    text = std::move(all);
    return true;
}

double ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Whether an output opened is a regular file, one that may be removed after
// a failure.
bool is_regular(std::FILE *f) {
    struct stat st {};
    return ::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode);
}

// Where the WAV goes: a file whose header is rewritten at the end, or
// standard output.
class WavSink {
  public:
    WavSink(const std::string &path, const WavFormat &f)
        : path_(path), format_(f), stream_(path == "-") {
        file_ = stream_ ? stdout : std::fopen(path.c_str(), "wb");
        if (file_ != nullptr) {
            regular_ = is_regular(file_);
            ok_ = write(wav_header(f, 0, stream_));
        }
    }
    WavSink(const WavSink &) = delete;
    WavSink &operator=(const WavSink &) = delete;
    ~WavSink() {
        if (!stream_ && file_ != nullptr) std::fclose(file_);
    }

    bool ok() const { return file_ != nullptr && ok_; }

    bool add(const std::vector<char> &voice) {
        if (voice.empty()) return ok_;
        // Each record goes out as it arrives: a player reads it at once, and
        // what arrived is in the file whenever the program stops.
        step([&] {
            return std::fwrite(voice.data(), 1, voice.size(), file_) == voice.size() &&
                   std::fflush(file_) == 0;
        });
        bytes_ += voice.size();
        return ok_;
    }

    // Pads the data to an even length and puts the sizes into the header.
    bool finish() {
        if (stream_) return step([&] { return std::fflush(file_) == 0; });
        if ((bytes_ & 1) != 0) step([&] { return std::fputc(0, file_) != EOF; });
        step([&] {
            return std::fseek(file_, 0, SEEK_SET) == 0 && write(wav_header(format_, bytes_, false));
        });
        std::FILE *f = std::exchange(file_, nullptr);
        return step([&] { return std::fclose(f) == 0; });
    }

    // Why the first failed write failed.
    const char *reason() const { return std::strerror(error_ != 0 ? error_ : EIO); }

    // After a failure: a file is removed rather than left half-written (a
    // device or a pipe named as the output is left where it is).
    void discard() {
        if (stream_) return;
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
        if (regular_) std::remove(path_.c_str());
    }

    std::uint64_t bytes() const { return bytes_; }
    // Seconds of audio in the data so far.
    double seconds() const {
        const unsigned sample_bytes = format_.bits / 8u;  // whole bytes: 8 or 16 bits
        return static_cast<double>(bytes_) / (static_cast<double>(format_.rate) * sample_bytes);
    }
    bool stream() const { return stream_; }

  private:
    bool write(const std::vector<unsigned char> &b) {
        return std::fwrite(b.data(), 1, b.size(), file_) == b.size();
    }
    // Runs one write step unless an earlier one failed; the first failure
    // keeps its errno for the message.
    template <typename Op>
    bool step(Op op) {
        if (ok_ && !op()) {
            error_ = errno;
            ok_ = false;
        }
        return ok_;
    }

    std::string path_;
    WavFormat format_;
    bool stream_;
    std::FILE *file_ = nullptr;
    bool regular_ = false;
    bool ok_ = false;
    int error_ = 0;
    std::uint64_t bytes_ = 0;
};

// The marks of an SSML exchange, written when the exchange ends: one
// "name TAB milliseconds TAB byte-offset" line each, or WebVTT cues (from each
// mark to the next later one, the last to the end of the audio) when the file
// name ends in ".vtt". The file is opened with the WAV, so a path that cannot
// be written is found before the audio.
class MarksFile {
  public:
    explicit MarksFile(const std::string &path)
        : path_(path),
          vtt_(path.size() >= 4 && path.compare(path.size() - 4, 4, ".vtt") == 0),
          file_(std::fopen(path.c_str(), "w")),
          regular_(file_ != nullptr && is_regular(file_)) {}
    MarksFile(const MarksFile &) = delete;
    MarksFile &operator=(const MarksFile &) = delete;
    ~MarksFile() {
        if (file_ != nullptr) std::fclose(file_);
    }

    bool ok() const { return file_ != nullptr; }
    void add(const std::vector<tts::mark> &marks) {
        marks_.insert(marks_.end(), marks.begin(), marks.end());
    }

    // Writes the marks; `audio_ms` is the length of the audio.
    bool finish(long long audio_ms) {
        bool ok = vtt_ ? write_vtt(audio_ms) : write_lines();
        if (!ok) error_ = errno;
        if (std::fclose(std::exchange(file_, nullptr)) != 0 && ok) {
            error_ = errno;
            ok = false;
        }
        return ok;
    }
    // Why finish failed.
    const char *reason() const { return std::strerror(error_ != 0 ? error_ : EIO); }

    void discard() {
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
        if (regular_) std::remove(path_.c_str());
    }

  private:
    // A name as one field: tabs and line breaks would split it.
    static std::string field(const std::string &name) {
        std::string out = name;
        for (auto &c : out)
            if (c == '\t' || c == '\n' || c == '\r') c = ' ';
        return out;
    }
    bool write_lines() {
        for (const auto &m : marks_)
            if (std::fprintf(file_, "%s\t%d\t%d\n", field(m.name).c_str(), m.value1, m.value2) < 0)
                return false;
        return true;
    }

    bool write_vtt(long long audio_ms) {
        const std::string vtt = tts::media::webvtt(marks_, audio_ms);
        return std::fwrite(vtt.data(), 1, vtt.size(), file_) == vtt.size();
    }

    std::string path_;
    bool vtt_;
    std::FILE *file_;
    bool regular_;
    std::vector<tts::mark> marks_;
    int error_ = 0;
};

// SIGINT and SIGTERM stop the program between records. SIGINT interrupts a
// request at once (its wait fails, and the request with it). The library
// ignores SIGTERM while a request runs, which would lose it: SIGTERM is
// therefore blocked while the exchange runs, stays pending during a request,
// and is let through between records.
volatile sig_atomic_t g_stop_signal = 0;

extern "C" void on_stop_signal(int sig) {
    g_stop_signal = sig;
}

class StopSignals {
  public:
    StopSignals() {
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;  // file writes go on; the library's waits still end
        // A signal the program was started with ignored (a background job of
        // a shell, for one) stays ignored.
        ::sigaction(SIGINT, nullptr, &old_int_);
        ::sigaction(SIGTERM, nullptr, &old_term_);
        if (old_int_.sa_handler != SIG_IGN) ::sigaction(SIGINT, &sa, nullptr);
        if (old_term_.sa_handler != SIG_IGN) ::sigaction(SIGTERM, &sa, nullptr);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &term, &old_mask_);
    }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;
    // The dispositions come back before the mask: a SIGTERM still pending
    // then takes its old course (by default, it ends the program; by then
    // the output is complete and closed).
    ~StopSignals() {
        ::sigaction(SIGINT, &old_int_, nullptr);
        ::sigaction(SIGTERM, &old_term_, nullptr);
        ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    }

    // Between records: a SIGTERM that came during the request is handled
    // now. Returns the signal that asks to stop, or 0.
    static int check() {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
        ::sigprocmask(SIG_BLOCK, &term, nullptr);
        return g_stop_signal;
    }

  private:
    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
    sigset_t old_mask_{};
};

// How a run ended: an exit status, or the signal that stopped it.
struct Outcome {
    int status = 0;
    int signal = 0;
};

const char *signal_name(int sig) {
    return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

Outcome stopped_early(int sig) {
    std::fprintf(stderr, "tts2wav: stopped by %s before any audio arrived; no file written\n",
                 signal_name(sig));
    return Outcome{0, sig};
}

// A signal ended the request after some audio: what became of it.
Outcome stopped_after(const Args &a, WavSink &sink, int stop) {
    if (sink.stream()) {
        std::fprintf(stderr, "tts2wav: stopped by %s after %.1f s of audio\n", signal_name(stop),
                     sink.seconds());
    } else {
        std::fprintf(stderr, "tts2wav: stopped by %s; %s holds the %.1f s of audio that arrived\n",
                     signal_name(stop), a.out.c_str(), sink.seconds());
    }
    return {0, stop};
}

// The marks file, when one is asked for; false (said) when it cannot be made.
bool open_marks(const Args &a, std::optional<MarksFile> &marks) {
    if (a.marks.empty()) return true;
    marks.emplace(a.marks);
    if (marks->ok()) return true;
    std::fprintf(stderr, "tts2wav: cannot write %s: %s\n", a.marks.c_str(), std::strerror(errno));
    return false;
}

void print_summary(const tts::exchange &ex, WavSink &sink, std::size_t records) {
    std::fprintf(stderr,
                 "tts2wav: first chunk after %.1f ms, total %.1f ms, %llu bytes in %zu records\n",
                 ms(ex.time_to_first_chunk()), ms(ex.total_time()),
                 static_cast<unsigned long long>(sink.bytes()), records);
}

Outcome run(const Args &a) {
    std::string text;
    if (!read_file(a.text_file, text)) {
        std::fprintf(stderr, "tts2wav: cannot read %s: %s\n", a.text_file.c_str(),
                     std::strerror(errno));
        return {kUsage};
    }
    if (a.timeout > 0) g_nSendReceiveTimeout = a.timeout;
    const WavFormat &format = *find_format(a.opt.voice_format);
    const bool progress = ::isatty(STDERR_FILENO) == 1;
    std::size_t records = 0;
    const StopSignals signals;
    try {
        // The first call checks, connects and receives the first record; only
        // then is the output created, so a refused request leaves no file.
        std::optional<tts::exchange> ex;
        try {
            ex.emplace(a.server, a.port, text, a.opt);
        } catch (const tts::error &) {
            if (StopSignals::check() != 0) return stopped_early(g_stop_signal);
            throw;
        }
        WavSink sink(a.out, format);
        if (!sink.ok()) {
            std::fprintf(stderr, "tts2wav: cannot write %s: %s\n", a.out.c_str(),
                         std::strerror(errno));
            return {kUsage};
        }
        std::optional<MarksFile> marks;
        if (!open_marks(a, marks)) {
            sink.discard();
            return {kUsage};
        }
        auto discard = [&] {
            sink.discard();
            if (marks) marks->discard();
        };
        int stop = 0;
        try {
            for (auto &chunk : *ex) {
                ++records;
                if (!sink.add(chunk.voice)) {
                    std::fprintf(stderr, "tts2wav: cannot write %s: %s\n", a.out.c_str(),
                                 sink.reason());
                    discard();
                    return {kUsage};
                }
                if (marks) marks->add(chunk.marks);
                if (progress) std::fprintf(stderr, "\r%.1f s of audio received", sink.seconds());
                if ((stop = StopSignals::check()) != 0) break;
            }
        } catch (const tts::error &) {
            // A request that a signal interrupted keeps what arrived; any
            // other failure leaves no file.
            stop = StopSignals::check();
            if (stop == 0) {
                discard();
                if (progress) std::fputc('\n', stderr);
                throw;
            }
        }
        if (progress) std::fputc('\n', stderr);
        const long long audio_ms = std::llround(sink.seconds() * 1000.0);
        const bool wav_done = sink.finish();
        if (!wav_done || (marks && !marks->finish(audio_ms))) {
            std::fprintf(stderr, "tts2wav: cannot write %s: %s\n",
                         wav_done ? a.marks.c_str() : a.out.c_str(),
                         wav_done ? marks->reason() : sink.reason());
            discard();
            return {kUsage};
        }
        if (stop != 0) return stopped_after(a, sink, stop);
        print_summary(*ex, sink, records);
        return {0};
    } catch (const tts::error &e) {
        std::fprintf(stderr, "tts2wav: %s:%d: %s (%s)\n", a.server.c_str(), a.port, e.what(),
                     e.name());
        return {kFailed};
    }
}

}  // namespace

int main(int argc, char **argv) {
    Args args;
    Info info = Info::none;
    if (!parse_args(argc, argv, args, info)) {
        std::fputs(usage().c_str(), stderr);
        return kUsage;
    }
    if (info == Info::help) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    if (info == Info::version) {
        std::puts("tts2wav (ttsapi) " TTSAPI_VERSION_STRING);
        return 0;
    }
    Outcome outcome;
    try {
        outcome = run(args);
    } catch (const std::bad_alloc &) {
        std::fputs("tts2wav: out of memory\n", stderr);
        return kUsage;
    }
    if (outcome.signal != 0) {
        // Everything is written and closed: die of the signal, as the caller
        // (a shell loop, a service manager) expects of a program it stopped.
        std::signal(outcome.signal, SIG_DFL);
        std::raise(outcome.signal);
        return 128 + outcome.signal;
    }
    return outcome.status;
}
