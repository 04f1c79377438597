// tts2wav run as a process against the scripted fake server: the WAV it
// writes (header fields and the records' bytes in order), in a file and on
// standard output, its messages and exit statuses.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "process.h"
#include "records.h"
#include "ttsapi.h"

extern char **environ;

namespace {

using namespace tts::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace wire = tts::wire;

using tts::test::Outcome;

Outcome run_tts2wav(const std::vector<std::string> &args) {
    return tts::test::run_program(TTS2WAV_PATH, args);
}

// A scratch directory with the text file, removed at the end of the test.
class Tts2wav : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tts2wav-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        text_ = dir_ / "text.txt";
        std::ofstream(text_) << "hello";
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const char *name) const { return (dir_ / name).string(); }
    std::string text() const { return text_.string(); }

    fs::path dir_;
    fs::path text_;
};

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t u32(const std::string &b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b.at(at + std::size_t(i)));
    return v;
}
unsigned u16(const std::string &b, std::size_t at) {
    return static_cast<unsigned char>(b.at(at)) | static_cast<unsigned char>(b.at(at + 1)) << 8;
}

// The fields of a WAV as this program writes it: RIFF, fmt (16 bytes for
// PCM, 18 with a fact chunk for the companded formats), data.
struct Wav {
    unsigned tag = 0, channels = 0, align = 0, bits = 0;
    std::uint32_t riff = 0, rate = 0, byte_rate = 0, fact = 0, data_size = 0;
    std::string data;  // everything after the data chunk's header

    explicit Wav(const std::string &b) {
        if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 8, "WAVEfmt ") != 0) {
            ADD_FAILURE() << "not a WAV: " << b.size() << " bytes";
            return;
        }
        riff = u32(b, 4);
        const std::uint32_t fmt_size = u32(b, 16);
        tag = u16(b, 20);
        channels = u16(b, 22);
        rate = u32(b, 24);
        byte_rate = u32(b, 28);
        align = u16(b, 32);
        bits = u16(b, 34);
        std::size_t at = 20 + fmt_size;
        if (tag != 1) {
            EXPECT_EQ(fmt_size, 18u);
            EXPECT_EQ(u16(b, 36), 0u) << "extension size";
            EXPECT_EQ(b.substr(at, 8), std::string("fact\4\0\0\0", 8));
            fact = u32(b, at + 8);
            at += 12;
        } else {
            EXPECT_EQ(fmt_size, 16u);
        }
        EXPECT_EQ(b.substr(at, 4), "data");
        data_size = u32(b, at + 4);
        data = b.substr(at + 8);
    }
};

// Records with these voices, the last one marked last; with delivery mode 0
// each further record waits for the client's continuation byte.
void serve(FakeServer &srv, const std::vector<std::string> &voices, int mode,
           std::size_t text_len) {
    srv.expect(kRequestSize + text_len);
    for (std::size_t i = 0; i < voices.size(); ++i) {
        if (i > 0 && mode == 0) srv.expect(1);
        srv.send(record(0, voices[i], i + 1 == voices.size() ? 1 : 0));
    }
    srv.start();
}

TEST_F(Tts2wav, WritesEachFormatWithItsHeaderAndTheRecordsInOrder) {
    struct Case {
        int format, mode;
        unsigned tag, bits;
        std::uint32_t rate;
        std::vector<std::string> voices;
    } cases[] = {
        {0, 1, 1, 16, 16000, {"ab", "cdef", ""}},
        {4, 0, 1, 16, 8000, {"0123", "45"}},
        {5, 2, 1, 16, 22050, {"xy"}},
        {2, 3, 7, 8, 8000, {"mu-", "law"}},  // 6 bytes
        {3, 0, 6, 8, 8000, {"a-law", ""}},   // 5 bytes: a pad byte follows the data
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " mode " << c.mode);
        FakeServer srv;
        serve(srv, c.voices, c.mode, 5);
        const std::string out = path("out.wav");
        const Outcome r =
            run_tts2wav({"--format", std::to_string(c.format), "--mode", std::to_string(c.mode),
                         "--speaker", "42", "127.0.0.1", std::to_string(srv.port()), text(), out});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("first chunk after"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << "progress only on a terminal";

        std::string voice;
        for (const auto &v : c.voices)
            voice += v;
        const std::string file = read_all(out);
        const Wav w(file);
        EXPECT_EQ(w.tag, c.tag);
        EXPECT_EQ(w.channels, 1u);
        EXPECT_EQ(w.rate, c.rate);
        EXPECT_EQ(w.bits, c.bits);
        EXPECT_EQ(w.align, c.bits / 8);
        EXPECT_EQ(w.byte_rate, c.rate * c.bits / 8);
        EXPECT_EQ(w.data_size, voice.size());
        const std::size_t pad = voice.size() % 2;
        EXPECT_EQ(w.data, pad ? voice + '\0' : voice);
        EXPECT_EQ(w.riff, file.size() - 8);
        if (c.tag != 1) {
            EXPECT_EQ(w.fact, voice.size());
        }

        const Sent s(srv.received());
        EXPECT_EQ(s.header[325], unsigned(c.format));
        EXPECT_EQ(s.header[333], unsigned(c.mode));
        EXPECT_EQ(s.str(321), "42");
        EXPECT_EQ(s.rest_str().substr(0, 5), "hello");
        fs::remove(out);
    }
}

TEST_F(Tts2wav, StreamsToStandardOutputWithUnknownSizes) {
    for (int format : {0, 2}) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        FakeServer srv;
        serve(srv, {"abc", "def"}, 1, 5);
        const Outcome r = run_tts2wav({"--format", std::to_string(format), "127.0.0.1",
                                       std::to_string(srv.port()), text(), "-"});
        EXPECT_EQ(r.status, 0) << r.err;
        const Wav w(r.out);
        EXPECT_EQ(w.riff, 0xFFFFFFFFu);
        EXPECT_EQ(w.data_size, 0xFFFFFFFFu);
        if (format == 2) {
            EXPECT_EQ(w.fact, 0xFFFFFFFFu);
        }
        EXPECT_EQ(w.data, "abcdef");
    }
}

TEST_F(Tts2wav, EncryptedAndSsmlExchanges) {
    // Encrypted: the server enciphers under the key its challenge gives.
    const SessionPeer session;
    auto cipher_record = [&](const std::string &plain, int last) {
        return session.cipher_record(0, plain, last);
    };
    {
        FakeServer srv;
        srv.expect(1)
            .send(session.hello())
            .expect(wire::kHeaderSize + 16)
            .send(cipher_record("secret", 0))
            .send(cipher_record("voice", 1))
            .start();
        const Outcome r = run_tts2wav(
            {"--encrypt", "127.0.0.1", std::to_string(srv.port()), text(), path("e.wav")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Wav(read_all(path("e.wav"))).data, std::string("secretvoice") + '\0');
        EXPECT_EQ(srv.received()[0], 3);
    }
    {
        FakeServer srv;
        srv.expect(kRequestSize + 5)
            .send(cat({record(0, "ss", 0), mark_block(1, {{1, 2, 3, "m"}})}))
            .send(cat({record(0, "ml", 1), mark_block(0, {})}))
            .start();
        const Outcome r =
            run_tts2wav({"--ssml", "127.0.0.1", std::to_string(srv.port()), text(), path("s.wav")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Wav(read_all(path("s.wav"))).data, "ssml");
        EXPECT_EQ(Sent(srv.received()).header[0], 3) << "an SSML request";
    }
}

// A failed synthesis exits with 1 and its text, and leaves no file behind;
// a refused command line or a local file problem exits with 2 and connects to
// nothing.
TEST_F(Tts2wav, FailuresAndTheirExitStatus) {
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::function<void(FakeServer &)> script;  // null: no connection expected
        int status;
        std::string message;
        const char *text_file = nullptr;  // instead of the test's text
        const char *out = "out.wav";
        bool drop_server = false;  // one word short
    };
    const Case cases[] = {
        {"server refuses the format",
         {},
         [](FakeServer &s) { s.expect(kRequestSize + 5).send(record(-7, "", 1)); },
         1,
         TTSResultText(-7)},
        {"server fails after a record",
         {},
         [](FakeServer &s) {
             s.expect(kRequestSize + 5).send(record(0, "ab", 0)).send(record(-23, "", 1));
         },
         1,
         "server result -23"},
        {"connection lost after a record",
         {},
         [](FakeServer &s) { s.expect(kRequestSize + 5).send(record(0, "ab", 0)).close(); },
         1,
         TTSResultText(-4)},
        {"format 1 is not raw", {"--format", "1"}, nullptr, 2, "bad value for --format"},
        {"mode 4", {"--mode", "4"}, nullptr, 2, "bad value for --mode"},
        {"speaker 601", {"--speaker", "601"}, nullptr, 2, "bad value for --speaker"},
        {"unknown option", {"--loud"}, nullptr, 2, "unknown option --loud"},
        {"a word missing", {}, nullptr, 2, "expected SERVER PORT", nullptr, "out.wav", true},
        {"no text file", {}, nullptr, 2, "cannot read", "/nonexistent/text.txt"},
        {"text file is a directory", {}, nullptr, 2, ": Is a directory", "."},
        {"empty text", {}, nullptr, 1, TTSResultText(-6), "empty.txt"},
        {"output directory missing",
         {},
         [](FakeServer &s) { s.expect(kRequestSize + 5).send(record(0, "ab", 1)); },
         2,
         "cannot write",
         nullptr,
         "missing/out.wav"},
    };
    std::ofstream(path("empty.txt")).flush();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        if (c.script) c.script(srv);
        srv.start();
        std::vector<std::string> args = c.options;
        const std::string text_file = c.text_file == nullptr  ? text()
                                      : c.text_file[0] == '/' ? c.text_file
                                                              : path(c.text_file);
        if (!c.drop_server) args.push_back("127.0.0.1");
        args.insert(args.end(), {std::to_string(srv.port()), text_file, path(c.out)});
        const Outcome r = run_tts2wav(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(path(c.out))) << "a failed run leaves no output";
        if (!c.script) {
            EXPECT_FALSE(srv.connected()) << "connected although refused";
        }
    }
}

// A write that fails (a full device: the WAV and the marks each in turn) is
// reported with its reason and exit status 2, and the device named as the
// output is left in place.
TEST_F(Tts2wav, AFailedWriteSaysWhyAndLeavesADeviceAlone) {
    struct stat dev {};
    if (::stat("/dev/full", &dev) != 0 || !S_ISCHR(dev.st_mode)) GTEST_SKIP() << "no /dev/full";
    const struct {
        const char *name;
        std::vector<std::string> args;  // before SERVER
        std::string out;
    } cases[] = {
        {"the WAV", {}, "/dev/full"},
        {"the marks", {"--ssml", "--marks", "/dev/full"}, path("out.wav")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        const ByteVec voice = record(0, std::string(40000, 'v'), 1);
        // An SSML exchange has a mark block after each record.
        srv.expect(kRequestSize + 5)
            .send(c.args.empty() ? voice : cat({voice, mark_block(1, {{0, 0, 1, "m"}})}))
            .start();
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"127.0.0.1", std::to_string(srv.port()), text(), c.out});
        const Outcome r = run_tts2wav(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("cannot write /dev/full: No space left on device"), std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(path("out.wav"))) << "a failed run leaves no output";
        struct stat after {};
        EXPECT_EQ(::stat("/dev/full", &after), 0);
        EXPECT_TRUE(S_ISCHR(after.st_mode));
    }
}

// tts2wav started without waiting for it: its standard output and error go
// to files (standard error to a terminal with `terminal`), so that the test
// can signal it while it runs. Its pid is stored in `announce`, for another
// thread to read.
class Running {
  public:
    Running(const std::vector<std::string> &args, const std::string &out_file,
            const std::string &err_file, bool terminal = false,
            std::atomic<pid_t> *announce = nullptr)
        : err_file_(err_file) {
        std::vector<std::string> words{TTS2WAV_PATH};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        std::string tty;
        if (terminal) {
            master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
                ADD_FAILURE() << "no terminal: " << std::strerror(errno);
                return;
            }
            tty = ::ptsname(master_);
        }
        const std::string err_path = terminal ? tty : err_file;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls: the test process has threads.
            const int o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0644);
            if (o < 0 || e < 0 || ::dup2(o, STDOUT_FILENO) < 0 || ::dup2(e, STDERR_FILENO) < 0)
                ::_exit(126);
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
        if (announce != nullptr) announce->store(pid_);
    }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;
    ~Running() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }

    // Waits (bounded) for the end; returns the wait status, -1 when it had
    // to be killed.
    int wait() {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            drain();
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "tts2wav did not end in time; stderr: " << err();
                return -1;
            }
            std::this_thread::sleep_for(5ms);
        }
        reaped_ = true;
        drain();
        return status;
    }

    std::string err() const { return master_ >= 0 ? terminal_ : read_all(err_file_); }

  private:
    void drain() {  // what the program wrote to the terminal so far
        if (master_ < 0) return;
        char buf[4096];
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            terminal_.append(buf, static_cast<std::size_t>(n));
        }
    }

    std::string err_file_;
    int master_ = -1;
    std::string terminal_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// True while the program runs inside a library call: the library ignores
// SIGTERM for exactly that long, and tts2wav otherwise never does.
bool inside_request(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigIgn:", 0) == 0) {
            const unsigned long long ignored = std::strtoull(line.c_str() + 7, nullptr, 16);
            return (ignored >> (SIGTERM - 1) & 1) != 0;
        }
    }
    return false;
}

// Waits (bounded) until `ready` holds.
bool eventually(const std::function<bool()> &ready) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// SIGINT and SIGTERM while a synthesis streams into a file: the file is
// either absent or a complete WAV of the records that arrived, and the
// program dies of the signal. Each signal is sent while tts2wav waits inside
// a request for a record that the server holds back. SIGINT ends the wait at
// once; SIGTERM, which the library ignores during a request, is kept and
// acted on as soon as the next record is in.
TEST_F(Tts2wav, StopsOnSigintAndSigtermLeavingAValidWavOrNone) {
    struct Case {
        const char *name;
        int sig;
        bool after_first_record;  // else while the first record is awaited
        bool to_stdout;
        std::string expected_data;  // what the WAV holds; none: no file
        bool file_expected;
    } cases[] = {
        {"SIGINT after a record", SIGINT, true, false, "abcd", true},
        {"SIGTERM after a record", SIGTERM, true, false, "abcdefgh", true},
        {"SIGINT to standard output", SIGINT, true, true, "abcd", true},
        {"SIGINT before any record", SIGINT, false, false, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = path("out.wav");
        const std::string stdout_file = path("stdout");
        std::atomic<pid_t> child{0};
        std::atomic<bool> sent{false};
        auto signal_inside_request = [&] {
            // The test thread stores the pid right after the fork.
            if (!eventually([&] { return child.load() > 0; })) return;
            const pid_t pid = child.load();
            // After a record: once it is written, the next request is the
            // one awaiting the held-back record.
            const std::string written = c.to_stdout ? stdout_file : out;
            if (c.after_first_record && !eventually([&] {
                    std::error_code ec;
                    const auto size = fs::file_size(written, ec);
                    return !ec && size >= 48;
                })) {
                ADD_FAILURE() << "the first record was never written";
                return;
            }
            if (!eventually([&] { return inside_request(pid); })) {
                ADD_FAILURE() << "tts2wav never entered a request";
                return;
            }
            // Marked before the signal: the test thread may see the end
            // of the program before this thread runs again.
            sent = true;
            if (::kill(pid, c.sig) != 0) sent = false;
        };
        FakeServer srv;
        srv.expect(kRequestSize + 5);
        if (c.after_first_record) srv.send(record(0, "abcd", 0));
        srv.call(signal_inside_request);
        if (c.sig == SIGTERM) {
            // The held signal is acted on once this record is in.
            srv.pause(100ms).send(record(0, "efgh", 0));
        } else {
            // Should the signal come just before the wait, the closed
            // connection ends the wait.
            srv.pause(300ms).close();
        }
        srv.start();
        Running run({"--timeout", "20", "127.0.0.1", std::to_string(srv.port()), text(),
                     c.to_stdout ? "-" : out},
                    stdout_file, path("stderr"), false, &child);
        const int status = run.wait();
        EXPECT_TRUE(sent.load());
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig)
            << "wait status " << status << "; stderr: " << run.err();
        EXPECT_NE(run.err().find(c.sig == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM"),
                  std::string::npos)
            << run.err();
        if (c.to_stdout) {
            const Wav w(read_all(stdout_file));
            EXPECT_EQ(w.data_size, 0xFFFFFFFFu);
            EXPECT_EQ(w.data, c.expected_data);
        } else if (c.file_expected) {
            const std::string file = read_all(out);
            const Wav w(file);
            EXPECT_EQ(w.data_size, c.expected_data.size());
            EXPECT_EQ(w.riff, file.size() - 8);
            EXPECT_EQ(w.data, c.expected_data);
        } else {
            EXPECT_FALSE(fs::exists(out));
            EXPECT_EQ(read_all(stdout_file), "");
        }
        fs::remove(out);
    }
}

// --marks: each mark as "name TAB milliseconds TAB byte-offset", or WebVTT
// cues from each mark to the next later one (the last to the end of the
// audio) for a .vtt file; names cannot break the lines or the cues.
TEST_F(Tts2wav, WritesTheMarksAsLinesOrWebVtt) {
    // 16 kHz 16-bit: 32 bytes a millisecond, so 100 bytes of voice are
    // 3.125 ms and 64,000 bytes are 2 s.
    const std::string first(32000, 'a'), second(32000, 'b');
    auto serve_marks = [&](FakeServer &srv) {
        srv.expect(kRequestSize + 5)
            .send(cat({record(0, first, 0),
                       mark_block(2, {{0, 0, 1, "start"}, {250, 8000, 7, "tab\there"}})}))
            .send(cat({record(0, second, 1),
                       mark_block(2, {{250, 8000, 9, "same <b>&"}, {1500, 48000, 20, "end\nx"}})}))
            .start();
    };
    // The same marks as lines and as WebVTT cues.
    const struct {
        const char *file;
        std::string expected;
    } cases[] = {
        {"m.txt", "start\t0\t0\ntab here\t250\t8000\nsame <b>&\t250\t8000\nend x\t1500\t48000\n"},
        {"m.vtt",
         "WEBVTT\n"
         "\n00:00:00.000 --> 00:00:00.250\nstart\n"
         "\n00:00:00.250 --> 00:00:01.500\ntab\there\n"
         "\n00:00:00.250 --> 00:00:01.500\nsame &lt;b&gt;&amp;\n"
         "\n00:00:01.500 --> 00:00:02.000\nend x\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        FakeServer srv;
        serve_marks(srv);
        const Outcome r = run_tts2wav({"--ssml", "--marks", path(c.file), "127.0.0.1",
                                       std::to_string(srv.port()), text(), path("o.wav")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_all(path(c.file)), c.expected);
    }
    {  // A failed exchange leaves neither file.
        FakeServer srv;
        srv.expect(kRequestSize + 5)
            .send(cat({record(0, "ab", 0), mark_block(1, {{1, 2, 3, "m"}})}))
            .send(record(-12, "", 1))
            .start();
        const Outcome r = run_tts2wav({"--ssml", "--marks", path("f.txt"), "127.0.0.1",
                                       std::to_string(srv.port()), text(), path("f.wav")});
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(fs::exists(path("f.txt")));
        EXPECT_FALSE(fs::exists(path("f.wav")));
    }
    {  // Marks without SSML are refused before anything is sent.
        FakeServer srv;
        srv.start();
        const Outcome r = run_tts2wav({"--marks", path("x.txt"), "127.0.0.1",
                                       std::to_string(srv.port()), text(), path("x.wav")});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("--marks needs --ssml"), std::string::npos) << r.err;
        EXPECT_FALSE(srv.connected());
    }
}

// --timeout sets the library's receive timeout: a server that holds back
// its first record fails the request after that many seconds, not the
// library's default of minutes.
TEST_F(Tts2wav, TimeoutBoundsTheWaitForARecord) {
    FakeServer srv;
    srv.expect(kRequestSize + 5).start();  // then silence
    const auto started = std::chrono::steady_clock::now();
    const Outcome r = run_tts2wav(
        {"--timeout", "1", "127.0.0.1", std::to_string(srv.port()), text(), path("t.wav")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(TTSResultText(-4)), std::string::npos) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_FALSE(fs::exists(path("t.wav")));
    for (const char *bad : {"0", "-1", "x"}) {
        const Outcome b = run_tts2wav({"--timeout", bad, "127.0.0.1", "7000", text(), "-"});
        EXPECT_EQ(b.status, 2) << bad;
        EXPECT_NE(b.err.find("bad value for --timeout"), std::string::npos) << b.err;
    }
}

// On a terminal, standard error shows the seconds of audio received so far.
TEST_F(Tts2wav, ProgressOnATerminalCountsSecondsOfAudio) {
    FakeServer srv;
    // 8 kHz 16-bit: 16,000 bytes a second.
    srv.expect(kRequestSize + 5)
        .send(record(0, std::string(8000, 'a'), 0))
        .send(record(0, std::string(16000, 'b'), 1))
        .start();
    Running run({"--format", "4", "127.0.0.1", std::to_string(srv.port()), text(), path("p.wav")},
                path("stdout"), path("stderr"), true);
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.err();
    EXPECT_NE(run.err().find("\r0.5 s of audio received"), std::string::npos) << run.err();
    EXPECT_NE(run.err().find("\r1.5 s of audio received"), std::string::npos) << run.err();
}

TEST_F(Tts2wav, HelpGoesToStandardOutput) {
    const Outcome r = run_tts2wav({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: tts2wav"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

}  // namespace
