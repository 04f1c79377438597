// C programs with a readline of their own (GNU readline's, linked before or
// after the library, or one they define) reach their readline and make a
// buffer request alike: the library never takes the name from them, and
// never calls through it.
#include <gtest/gtest.h>

#include <string>

#include "fake_server.h"
#include "process.h"
#include "records.h"

namespace {

using namespace tts::test;

#ifndef GNU_LIBRARY_FIRST
#define GNU_LIBRARY_FIRST ""
#define GNU_READLINE_FIRST ""
#endif

struct Client {
    const char *what;
    const char *path;
    const char *line;  // what its readline gives
};

const Client kClients[] = {
    {"GNU readline, linked after the library", GNU_LIBRARY_FIRST, "a line"},
    {"GNU readline, linked before the library", GNU_READLINE_FIRST, "a line"},
    {"its own readline, shared library", OWN_SHARED, "own readline"},
    {"its own readline, static library", OWN_STATIC, "own readline"},
};

TEST(IoNames, ProgramsWithTheirOwnReadline) {
    constexpr std::size_t kRequestSize = 1 + 366;
    for (const Client &c : kClients) {
        SCOPED_TRACE(c.what);
        if (*c.path == '\0') {
            ADD_FAILURE() << "not built: GNU readline (libreadline-dev) was not found";
            continue;
        }
        FakeServer srv;
        srv.expect(kRequestSize + 5).send(record(0, "voice", 1)).start();
        const Outcome o = run_program(c.path, {std::to_string(srv.port())});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, "readline: " + std::string(c.line) + "\nbuffer: 1 5 voice\n");
    }
}

}  // namespace
