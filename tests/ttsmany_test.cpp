// ttsmany run as a process in a scratch directory against the scripted fake
// server: the voice lands in N.pcm, and an output it cannot write fails the
// run instead of passing for a success.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "fake_server.h"
#include "process.h"
#include "records.h"
#include "sent.h"

namespace {

using namespace tts::test;
namespace fs = std::filesystem;

std::string read_all(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two records for the text "hello", the second the last.
void serve_hello(FakeServer &srv) {
    srv.expect(kRequestSize + 5).send(record(0, "ab", 0)).send(record(0, "cd", 1)).start();
}

TEST(Ttsmany, WritesTheVoiceOrFailsWhenItCannot) {
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> prepare;  // the scratch directory
        bool served;                                    // a request reaches the server
        int status;
        const char *err;      // part of standard error ("" for none)
        const char *written;  // 1.pcm afterwards (null: not checked)
    } cases[] = {
        {"the voice in 1.pcm", [](const fs::path &) {}, true, 0, "", "abcd"},
        {"1.pcm cannot be opened", [](const fs::path &d) { fs::create_directory(d / "1.pcm"); },
         false, 1, "text 1: cannot write 1.pcm", nullptr},
        {"1.pcm cannot be written",
         [](const fs::path &d) { fs::create_symlink("/dev/full", d / "1.pcm"); }, true, 1,
         "text 1: cannot write 1.pcm", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char tmpl[] = "/tmp/ttsmany-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        const fs::path dir = tmpl;
        c.prepare(dir);
        FakeServer srv;
        if (c.served) serve_hello(srv);
        const Outcome r =
            run_program("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" 127.0.0.1 \"$2\" hello",
                                    dir.string(), TTSMANY_PATH, std::to_string(srv.port())});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.err[0] == '\0') {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
        if (c.written != nullptr) {
            EXPECT_EQ(read_all(dir / "1.pcm"), c.written);
        }
        if (!c.served) {
            EXPECT_FALSE(srv.pending_connection()) << "no request, nowhere for its voice";
        }
        fs::remove_all(dir);
    }
}

}  // namespace
