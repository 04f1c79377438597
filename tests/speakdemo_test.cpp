// speakdemo run as a process against the scripted fake server: its standard
// output byte for byte, its exit status, and what it sent.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fake_server.h"
#include "process.h"

namespace {

using tts::test::ByteVec;
using tts::test::cat;
using tts::test::FakeServer;
using tts::test::response;
using namespace std::chrono_literals;

using tts::test::Outcome;

// Runs speakdemo with `args` after the program name. `as_limit`, when not 0,
// bounds the child's address space.
Outcome run_speakdemo(const std::vector<std::string> &args, rlim_t as_limit = 0) {
    return tts::test::run_program(SPEAKDEMO_PATH, args, as_limit);
}

std::string lines(std::initializer_list<std::string> ls) {
    std::string s;
    for (const auto &l : ls)
        s += l + "\n";
    return s;
}

const std::string kUsage =
    "Invalid arg!!!\n"
    "USAGE: speakdemo request_type argument1, argument2,...\n\n"
    "[TTSRequestFile]\n"
    "\t$./speakdemo 1 server_ip port text_file dir_name file_name spk_id voice_format\n\n"
    "[TTSRequestFileEx]\n"
    "\t$./speakdemo 2 server_ip port text_file dir_name file_name spk_id voice_format "
    "text_format volume speed pitch dict_id\n\n"
    "[TTSRequestBuffer]\n"
    "\t$./speakdemo 3 server_ip port text_file spk_id voice_format bFirst bAll\n\n"
    "[TTSRequestBufferEx]\n"
    "\t$./speakdemo 4 server_ip port text_file spk_id voice_format text_format bFirst bAll\n\n"
    "[TTSRequestStatus]\n"
    "\t$./speakdemo 8 server_ip port\n\n";

constexpr std::size_t kRequestSize = 1 + 366;  // mode byte and header, before the text

// Text files for the runs, in a directory of their own. Command-line words
// may name them through placeholders:
//   {port}     the fake server's port     {refused}  a port nobody listens on
//   {text}     "hello"                    {empty}    an empty file
//   {nul}      "ab", a zero byte, "cd"    {missing}  a file that does not exist
class Speakdemo : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = ::testing::TempDir() + "speakdemo-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
        dir_ = tmpl;
        vars_["{text}"] = write_file("text.txt", "hello");
        vars_["{empty}"] = write_file("empty.txt", "");
        vars_["{nul}"] = write_file("nul.txt", std::string("ab\0cd", 5));
        vars_["{missing}"] = dir_ + "/missing.txt";
    }
    void TearDown() override {
        for (const auto &f : files_)
            ::unlink(f.c_str());
        ::rmdir(dir_.c_str());
    }

    std::string write_file(const std::string &name, const std::string &content) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        files_.push_back(path);
        return path;
    }

    std::vector<std::string> expand(std::vector<std::string> args, int port) const {
        for (auto &a : args) {
            if (a == "{port}") a = std::to_string(port);
            if (a == "{refused}") a = std::to_string(tts::test::unused_port());
            if (auto it = vars_.find(a); it != vars_.end()) a = it->second;
        }
        return args;
    }

    // One run per case: the server runs `script` (none: it never accepts), and
    // the output must be `want` with exit status 0.
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::function<void(FakeServer &)> script;
        std::string want;
    };
    void check_runs(const std::vector<Case> &cases) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            FakeServer srv;
            if (c.script) c.script(srv);
            const Outcome o = run_speakdemo(expand(c.args, srv.port()));
            EXPECT_EQ(o.out, c.want);
            EXPECT_EQ(o.status, 0);
            if (!c.script) {
                EXPECT_FALSE(srv.pending_connection()) << "connected unexpectedly";
            }
        }
    }

    std::string dir_;
    std::vector<std::string> files_;
    std::map<std::string, std::string> vars_;
};

// Replies to a request carrying the 5-byte "hello".
std::function<void(FakeServer &)> replies(ByteVec reply) {
    return [reply](FakeServer &s) { s.expect(kRequestSize + 5).send(reply).start(); };
}

// `args` with its word i (0: the request type) replaced.
std::vector<std::string> with(std::vector<std::string> args, std::size_t i, std::string word) {
    args[i] = std::move(word);
    return args;
}

ByteVec with_voice(ByteVec record, std::string_view voice) {
    return cat({std::move(record), tts::test::bytes_of(voice)});
}

// What a run says about the text file it reads: the length line, then
// whether it freed the text.
struct TextLines {
    const char *read;
    const char *freed;
};
const TextLines kHello{"Text length : 5", "pText free!!!"};
const TextLines kEmpty{"Text length : 0", "pText free!!!"};
const TextLines kMissing{"The file was not opened", "pText not free!!!"};

// The output of a run of request type 1 to 4 that gets as far as its call:
// a file request (1, 2) prints its outcome before the pText line, a buffer
// request (3, 4) after it.
std::string transcript(int type, const std::string &outcome, const TextLines &text) {
    static const char *const calls[] = {"TTSRequestFile", "TTSRequestFileEx", "TTSRequestBuffer",
                                        "TTSRequestBufferEx"};
    const std::string call = calls[type - 1];
    const std::string result = call + " " + outcome;
    if (type <= 2) return lines({call + "...", text.read, result, text.freed});
    return lines({call + "...", text.read, text.freed, result});
}

std::string succeeded(int type, const TextLines &text = kHello) {
    return transcript(type, "Success!!!", text);
}

std::string failed(int type, int code, const TextLines &text = kHello) {
    return transcript(type, "Failed(" + std::to_string(code) + ")" + (type <= 2 ? "" : "!!!"),
                      text);
}

TEST_F(Speakdemo, RefusedCommandLinesPrintTheUsage) {
    const std::string w199(199, 'd'), w200(200, 'd');
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"no arguments", {}, 255},
        {"type 8, as the usage text shows for the status", {"8", "127.0.0.1", "{port}"}, 0},
        {"type 0", {"0", "127.0.0.1", "{port}"}, 0},
        {"type that is not a number", {"status", "127.0.0.1", "{port}"}, 0},
        {"type -2", {"-2", "127.0.0.1", "{port}"}, 0},
        {"type 6", {"6", "127.0.0.1", "{port}"}, 0},
        {"type 1 with 4 words", {"1", "127.0.0.1", "{port}"}, 255},
        {"type 4 with the ten words of its usage line",
         {"4", "127.0.0.1", "{port}", "{text}", "250", "2", "0", "1", "1"},
         255},
        {"type 2 with the words of type 1",
         {"2", "127.0.0.1", "{port}", "{text}", "d", "f", "250", "2"},
         255},
        {"type 3 with 14 words",
         {"3", "127.0.0.1", "{port}", "{text}", "250", "2", "0", "100", "100", "100", "0", "1",
          "1"},
         255},
        {"type 5 with a text file", {"5", "127.0.0.1", "{port}", "{text}"}, 255},
        {"type 1 with a directory of 200 characters",
         {"1", "127.0.0.1", "{port}", "{text}", w200, "f", "250", "2"},
         255},
        {"type 5 with a server name of 200 characters", {"5", w200, "{port}"}, 255},
        {"type 3 with a 200-character number",
         {"3", "127.0.0.1", "{port}", "{text}", "250", "2", "1", "1" + w199},
         255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;  // never accepts: a connection would wait in its backlog
        const Outcome o = run_speakdemo(expand(c.args, srv.port()));
        EXPECT_EQ(o.out, kUsage);
        EXPECT_EQ(o.status, c.status);
        EXPECT_FALSE(srv.pending_connection()) << "connected although the usage was printed";
    }
}

// A word of 199 characters still fits its copy and reaches the library, whose
// name rule refuses a directory of that length.
TEST_F(Speakdemo, WordOf199CharactersIsPassedOn) {
    check_runs({
        {"directory of 199 characters",
         {"1", "127.0.0.1", "{port}", "{text}", std::string(199, 'd'), "f", "250", "2"},
         nullptr,
         failed(1, -8)},
    });
}

// A full command line of request type 1 to 4 for the text "hello".
const std::vector<std::string> &words(int type) {
    static const std::vector<std::string> by_type[] = {
        {"1", "127.0.0.1", "{port}", "{text}", "out", "a.wav", "250", "2"},
        {"2", "127.0.0.1", "{port}", "{text}", "out", "a.wav", "250", "2", "0", "100", "100", "100",
         "0"},
        {"3", "127.0.0.1", "{port}", "{text}", "250", "2", "1", "1"},
        {"4", "127.0.0.1", "{port}", "{text}", "250", "2", "0", "100", "100", "100", "0", "1", "1"},
    };
    return by_type[type - 1];
}

// File runs print the outcome before the pText line.
TEST_F(Speakdemo, FileRequestOutcomes) {
    check_runs({
        {"type 1 success", words(1), replies(response(1)), succeeded(1)},
        {"type 1 server code -12", words(1), replies(response(-12)), failed(1, -12)},
        {"type 1 server code 0", words(1), replies(response(0)), failed(1, 0)},
        {"type 2 success", words(2), replies(response(1)), succeeded(2)},
        {"type 2 server code 7", words(2), replies(response(7)), failed(2, 7)},
    });
}

// Buffer runs print the pText line before the outcome, and take one record
// only, whatever follows it.
TEST_F(Speakdemo, BufferRequestOutcomes) {
    const auto voice = [](ByteVec record, std::string_view bytes) {
        return replies(with_voice(std::move(record), bytes));
    };
    check_runs({
        {"type 3 last record with voice", words(3), voice(response(1, 4, 1), "RIFF"), succeeded(3)},
        {"type 3 voice with more records announced", words(3), voice(response(1, 4, 0), "RIFF"),
         succeeded(3)},
        {"type 3 last record without voice", words(3), replies(response(1, 0, 1)), failed(3, 1)},
        {"type 3 no voice, more records announced", words(3), replies(response(1, 0, 0)),
         failed(3, 0)},
        {"type 3 server code -7", words(3), replies(response(-7)), failed(3, -7)},
        {"type 4 last record with voice", words(4), voice(response(1, 3, 1), "wav"), succeeded(4)},
        {"type 4 server code -20", words(4), replies(response(-20)), failed(4, -20)},
    });
}

// Every request type fails alike before a reply: it prints the library's
// code, and for a text file that is empty or missing, says so.
TEST_F(Speakdemo, FailuresBeforeAReply) {
    const struct {
        const char *what;
        std::size_t word;  // the word replaced
        const char *value;
        int code;
        const TextLines &text;
    } failures[] = {
        {"connection refused", 2, "{refused}", -3, kHello},
        {"port that is not a number", 2, "http", -1, kHello},
        {"empty text", 3, "{empty}", -6, kEmpty},
        {"missing text file", 3, "{missing}", -6, kMissing},
    };
    std::vector<Case> cases;
    for (int type = 1; type <= 4; ++type) {
        for (const auto &f : failures)
            cases.push_back({"type " + std::to_string(type) + " " + f.what,
                             with(words(type), f.word, f.value), nullptr,
                             failed(type, f.code, f.text)});
    }
    check_runs(cases);
}

TEST_F(Speakdemo, StatusRequestOutcomes) {
    const std::vector<std::string> type5{"5", "127.0.0.1", "{port}"};
    // The status value is read from the seventh character of the line on.
    auto answers = [](std::string line) {
        return [line](FakeServer &s) { s.expect(5).send(line).start(); };
    };
    const std::string on = lines({"TTSRequestStatus...", "Service On"});
    const std::string off = lines({"TTSRequestStatus...", "Service Off"});
    check_runs({
        {"service on", type5, answers("+OK   1\n"), on},
        {"service off", type5, answers("+OK   0\n"), off},
        {"reply that is not +OK", type5, answers("-ERR busy\n"), off},
        {"server closes at once", type5, [](FakeServer &s) { s.close().start(); }, off},
        {"connection refused", {"5", "127.0.0.1", "{refused}"}, nullptr, off},
        {"port that is not a number", {"5", "127.0.0.1", "status"}, nullptr, off},
    });
}

TEST_F(Speakdemo, StatusRequestSpeaksTheStatusDialogue) {
    FakeServer srv;
    srv.expect(5).send("+OK   1\n").start();
    const Outcome o = run_speakdemo({"5", "127.0.0.1", std::to_string(srv.port())});
    EXPECT_EQ(o.out, lines({"TTSRequestStatus...", "Service On"}));
    const ByteVec sent = srv.received();
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "SMON\nQUIT\n");
}

// The words land in the right fields of the request.
TEST_F(Speakdemo, ArgumentsReachTheirHeaderFields) {
    struct Header {
        unsigned kind;
        std::string dir, file, text_len, spk_id;
        unsigned voice_format, text_format, dict, volume, speed, pitch, b_all;
    };
    struct Case {
        const char *name;
        std::vector<std::string> args;
        ByteVec reply;
        std::string want_out;
        Header want;
        std::string payload;
    } cases[] = {
        {"type 1",
         {"1", "127.0.0.1", "{port}", "{text}", "voices/out", "a.wav", "250", "2"},
         response(1),
         succeeded(1),
         {0, "voices/out", "a.wav", "5", "250", 2, 0, 0, 255, 255, 255, 0},
         "hello"},
        {"type 2",
         {"2", "127.0.0.1", "{port}", "{text}", "dir", "b.wav", "250", "2", "1", "200", "300",
          "120", "7"},
         response(1),
         succeeded(2),
         {0, "dir", "b.wav", "5", "250", 2, 1, 7, 100, 150, 60, 0},
         "hello"},
        // The text goes up to its first zero byte; the length line shows the file.
        {"type 3, text with a zero byte",
         {"3", "127.0.0.1", "{port}", "{nul}", "250", "4", "1", "2"},
         with_voice(response(1, 3, 1), "wav"),
         succeeded(3),
         {1, "", "", "2", "250", 4, 0, 0, 255, 255, 255, 2},
         "ab"},
        {"type 4",
         {"4", "127.0.0.1", "{port}", "{text}", "250", "3", "2", "200", "300", "120", "7", "1",
          "3"},
         with_voice(response(1, 3, 1), "wav"),
         succeeded(4),
         {1, "", "", "5", "250", 3, 2, 7, 100, 150, 60, 3},
         "hello"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        srv.expect(kRequestSize + c.payload.size()).send(c.reply).start();
        const Outcome o = run_speakdemo(expand(c.args, srv.port()));
        EXPECT_EQ(o.out, c.want_out);
        EXPECT_EQ(o.status, 0);

        const ByteVec sent = srv.received();
        ASSERT_GE(sent.size(), kRequestSize);
        const unsigned char *h = sent.data() + 1;
        auto str = [h](std::size_t off) {
            return std::string(reinterpret_cast<const char *>(h + off));
        };
        const Header &w = c.want;
        EXPECT_EQ(sent[0], 1u) << "session mode";
        EXPECT_EQ(h[0], w.kind);
        EXPECT_EQ(str(1), w.dir);
        EXPECT_EQ(str(129), w.file);
        EXPECT_EQ(str(289), w.text_len);
        EXPECT_EQ(str(321), w.spk_id);
        EXPECT_EQ(h[325], w.voice_format);
        EXPECT_EQ(h[326], w.text_format);
        EXPECT_EQ(h[328], w.dict);
        EXPECT_EQ(h[329], w.volume);
        EXPECT_EQ(h[330], w.speed);
        EXPECT_EQ(h[331], w.pitch);
        EXPECT_EQ(h[333], w.b_all);
        EXPECT_EQ(std::string(sent.begin() + kRequestSize, sent.end()), c.payload);
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SPEAKDEMO_SANITIZED 1
#endif

// A text buffer that cannot be allocated ends the run with a message and 255.
TEST_F(Speakdemo, OutOfMemoryEndsTheRunWithAMessage) {
#ifdef SPEAKDEMO_SANITIZED
    GTEST_SKIP() << "the sanitizer runtime cannot run under an address-space limit";
#else
    // A sparse file larger than the child's whole address space.
    const std::string big = write_file("big.txt", "");
    ASSERT_EQ(::truncate(big.c_str(), 1L << 30), 0) << std::strerror(errno);
    FakeServer srv;
    const Outcome o =
        run_speakdemo({"1", "127.0.0.1", std::to_string(srv.port()), big, "d", "f", "250", "2"},
                      rlim_t{256} << 20);
    EXPECT_EQ(o.out, lines({"TTSRequestFile...", "speakdemo: out of memory"}));
    EXPECT_EQ(o.status, 255);
    EXPECT_FALSE(srv.pending_connection());
#endif
}

}  // namespace
