// The server's limits under abuse and its start-up checks: requests must
// arrive whole within their deadline however steadily they trickle, status
// and load are answered while every synthesis slot is taken, no temporary
// file outlives a failed write, and a root that cannot serve is refused
// before anything is created.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "ttsapi.h"
#include "ttsd_process.h"

namespace {

namespace wire = tts::wire;
namespace fs = std::filesystem;
using namespace tts::e2e;
using namespace std::chrono_literals;

constexpr const char *kStaging = ".ttsd-staging";

// Every file below `dir`, as paths relative to it.
std::vector<std::string> files_below(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_directory()) out.push_back(fs::relative(it->path(), dir).string());
    return out;
}

// The records of a buffer exchange up to the last: the voice bytes, or -1
// when a record failed or came short.
long voice_bytes(RawClient &cl) {
    long total = 0;
    for (int i = 0; i < 10000; ++i) {
        const wire::Response r = read_response(cl);
        if (r.result_code != 1 || r.data_len < 0) return -1;
        const auto n = static_cast<std::size_t>(r.data_len);
        if (cl.recv(n).size() != n) return -1;
        total += r.data_len;
        if (r.last_chunk != 0) return total;
    }
    return -1;
}

// A fresh directory, removed at the end of the test.
struct TempDir {
    std::string path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "ttsd-limits-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void write_file(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
}

// Clients that trickle a byte at a time, faster than the timeout, are still
// dropped once their request (or short dialogue) has had its time: the
// deadline covers the whole request, not each read.
TEST(E2eLimits, TricklingClientsAreDroppedAtTheirDeadline) {
    Ttsd srv({"--timeout", "2"});
    ASSERT_TRUE(srv.running());
    struct Case {
        const char *what;
        unsigned char first;
    };
    const Case cases[] = {
        {"synthesis header", wire::kModePlain},
        {"encrypted request", wire::kModeEncrypted},
        {"effect record", 0},
        {"status line", 'S'},
        {"load query", '0'},
    };
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const Case &c : cases) {
        clients.push_back(std::make_unique<RawClient>(srv.port()));
        ASSERT_TRUE(clients.back()->connected());
        ASSERT_TRUE(clients.back()->send(Bytes{c.first}));
    }
    // One byte every 100 ms to each: a per-read bound of 2 s never fires.
    // The encrypted client first gets the handshake and challenge; its
    // reads are drained as part of the close check.
    std::vector<bool> dropped(clients.size(), false);
    const auto bound = std::chrono::steady_clock::now() + 20s;
    std::size_t left = clients.size();
    while (left > 0 && std::chrono::steady_clock::now() < bound) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (dropped[i]) continue;
            if (!clients[i]->send(Bytes{' '}) || clients[i]->closed_by_server(20ms)) {
                dropped[i] = true;
                --left;
            }
        }
    }
    for (std::size_t i = 0; i < clients.size(); ++i)
        EXPECT_TRUE(dropped[i]) << cases[i].what << " still open after 10x its deadline";
    EXPECT_EQ(TTSRequestStatus("127.0.0.1", srv.port()), 1);
    EXPECT_EQ(srv.stop(), 0) << srv.log();
}

// A buffer exchange in delivery mode 0 waits for a continuation byte with a
// deadline of its own, and a client that never sends one is dropped.
TEST(E2eLimits, ContinuationWaitHasADeadline) {
    Ttsd srv({"--timeout", "1", "--record", "512"});
    ASSERT_TRUE(srv.running());
    const std::string text = "A sentence long enough for more than one record of voice.";
    RawClient cl(srv.port());
    ASSERT_TRUE(cl.send(
        plain_request(header(wire::kKindBuffer, static_cast<int>(text.size()), 5, 0), text)));
    const wire::Response first = read_response(cl);
    ASSERT_EQ(first.result_code, 1);
    ASSERT_EQ(first.last_chunk, 0u);
    EXPECT_EQ(cl.recv(static_cast<std::size_t>(first.data_len)).size(),
              static_cast<std::size_t>(first.data_len));
    EXPECT_TRUE(cl.closed_by_server(10s));
    EXPECT_EQ(srv.stop(), 0) << srv.log();
}

// Every synthesis slot held mid-request, more requests waiting behind them,
// more connections silent, and stalled short dialogues filling the reserve:
// status and load are still answered, and every waiting request is served
// once the slots free, in full.
TEST(E2eLimits, StatusAndLoadAnsweredWhileEverySlotIsTaken) {
    Ttsd srv({"--max-conn", "4", "--timeout", "30"});
    ASSERT_TRUE(srv.running());
    std::vector<std::unique_ptr<RawClient>> busy, waiting, silent, stalled;
    for (int i = 0; i < 4; ++i) {
        busy.push_back(std::make_unique<RawClient>(srv.port()));
        ASSERT_TRUE(busy.back()->send(Bytes{wire::kModePlain}));
    }
    const std::string text = "Served in turn.";
    for (int i = 0; i < 40; ++i) {
        waiting.push_back(std::make_unique<RawClient>(srv.port()));
        ASSERT_TRUE(waiting.back()->send(
            plain_request(header(wire::kKindBuffer, static_cast<int>(text.size()), 5), text)));
    }
    for (int i = 0; i < 200; ++i) {
        silent.push_back(std::make_unique<RawClient>(srv.port()));
        ASSERT_TRUE(silent.back()->connected());
    }
    for (int i = 0; i < 20; ++i) {  // more than the reserve; each ends at its short deadline
        stalled.push_back(std::make_unique<RawClient>(srv.port()));
        ASSERT_TRUE(stalled.back()->send(std::string("S")));
    }
    EXPECT_FALSE(waiting.front()->readable_within(300ms)) << "served beyond --max-conn";
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(TTSRequestStatus("127.0.0.1", srv.port()), 1) << "status " << i;
    char record[343];
    ASSERT_EQ(TTSOverloadRequest("127.0.0.1", srv.port(), 7, record), 1);
    long connections = 0;
    ASSERT_EQ(std::sscanf(record, "connections %ld", &connections), 1);
    EXPECT_GE(connections, 4 + 40 + 200) << record;

    busy.clear();  // the slots free up
    for (std::size_t i = 0; i < waiting.size(); ++i)
        EXPECT_GT(voice_bytes(*waiting[i]), 0) << "waiting request " << i;
    EXPECT_EQ(srv.stop(), 0) << srv.log();
}

// Out of descriptors, the server closes its longest-silent connections to
// accept new ones, so a status query is not stuck behind them in the backlog.
TEST(E2eLimits, StatusAnsweredWhenDescriptorsRunOut) {
    Ttsd srv({"--timeout", "60"});
    ASSERT_TRUE(srv.running());
    const rlimit few{64, 64};
    ASSERT_EQ(::prlimit(srv.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 100; ++i) {
        silent.push_back(std::make_unique<RawClient>(srv.port()));
        ASSERT_TRUE(silent.back()->connected());
    }
    struct Timeout {  // the status line is awaited for at most this long
        int saved = g_nSendReceiveTimeout;
        Timeout() { g_nSendReceiveTimeout = 10; }
        ~Timeout() { g_nSendReceiveTimeout = saved; }
    } timeout;
    EXPECT_EQ(TTSRequestStatus("127.0.0.1", srv.port()), 1);
    EXPECT_TRUE(silent.front()->closed_by_server(10s)) << "the oldest made room";
    EXPECT_EQ(srv.stop(), 0) << srv.log();
}

// Runs a server whose files may not grow past `limit` bytes (SIGXFSZ
// ignored, so a write past it fails with EFBIG), as a full disk would.
std::unique_ptr<Ttsd> start_with_file_limit(rlim_t limit, std::vector<std::string> args) {
    struct Restore {
        rlimit lim{};
        struct sigaction act {};
        Restore() {
            ::getrlimit(RLIMIT_FSIZE, &lim);
            struct sigaction ign {};
            ign.sa_handler = SIG_IGN;
            ::sigaction(SIGXFSZ, &ign, &act);
        }
        ~Restore() {
            ::setrlimit(RLIMIT_FSIZE, &lim);
            ::sigaction(SIGXFSZ, &act, nullptr);
        }
    } restore;
    const rlimit small{limit, restore.lim.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return nullptr;
    return std::make_unique<Ttsd>(std::move(args));
}

// Whatever way a file fails (the disk full mid-write, the name taken by a
// directory), the client gets -13, the log names the file and the reason,
// and no partial file is left anywhere below the root.
TEST(E2eLimits, NoTemporaryFileSurvivesAFailedWrite) {
    auto srv = start_with_file_limit(64 * 1024, {"--timeout", "10", "--max-text", "200000"});
    ASSERT_TRUE(srv && srv->running());
    std::string long_text;
    while (long_text.size() < 600)
        long_text += "Far more speech than the disk has room for. ";
    ASSERT_EQ(::mkdir((srv->root() + "/taken").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((srv->root() + "/taken/dir.wav").c_str(), 0755), 0);

    struct Case {
        const char *what;
        std::string text, dir, file, reason;
    };
    const Case cases[] = {
        {"disk full mid-write", long_text, "full", "long.wav", "File too large"},
        {"a directory in the way", "Short.", "taken", "dir.wav", "Is a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            TTSRequestFile("127.0.0.1", srv->port(), c.text.c_str(),
                           static_cast<int>(c.text.size()), c.dir.c_str(), c.file.c_str(), 0, 1),
            -13);
        const std::string shown = srv->root() + "/" + c.dir + "/" + c.file;
        EXPECT_NE(srv->log().find("ttsd: cannot write " + shown + ": " + c.reason),
                  std::string::npos)
            << srv->log();
    }
    // The effect request stores its payload the same way.
    const std::string payload(100 * 1024, 'x');
    EXPECT_EQ(TTSRequestEffect("127.0.0.1", srv->port(), payload.data(),
                               static_cast<int>(payload.size()), "fx", "big.bin", nullptr, 0, 0, 0),
              -9);
    EXPECT_NE(srv->log().find("cannot write " + srv->root() + "/fx/big.bin: File too large"),
              std::string::npos)
        << srv->log();
    // A file within the limit still goes through.
    EXPECT_EQ(TTSRequestFile("127.0.0.1", srv->port(), "Fine.", 5, "ok", "fine.wav", 0, 1), 1);

    std::vector<std::string> left = files_below(srv->root());
    EXPECT_EQ(left, std::vector<std::string>{"ok/fine.wav"});
    EXPECT_EQ(srv->stop(), 0) << srv->log();
    EXPECT_TRUE(files_below(srv->root() + "/" + kStaging).empty());
}

// No request can name the staging folder, in any spelling of the path.
TEST(E2eLimits, TheStagingFolderCannotBeNamed) {
    Ttsd srv;
    ASSERT_TRUE(srv.running());
    const char *dirs[][2] = {{kStaging, "a.wav"},
                             {"./.ttsd-staging", "a.wav"},
                             {"\\.ttsd-staging", "a.wav"},
                             {".ttsd-staging/x", "a.wav"},
                             {"", kStaging},
                             {".", kStaging}};
    for (const auto &d : dirs)
        EXPECT_EQ(TTSRequestFile("127.0.0.1", srv.port(), "Hi.", 3, d[0], d[1], 0, 1), -8)
            << d[0] << " " << d[1];
    // The same name deeper down is an ordinary directory.
    EXPECT_EQ(TTSRequestFile("127.0.0.1", srv.port(), "Hi.", 3, "sub/.ttsd-staging", "a.wav", 0, 1),
              1);
    EXPECT_EQ(srv.stop(), 0) << srv.log();
}

// Leftovers of a server that is gone are swept at start-up; the folder of a
// server still running (its lock held) is left alone.
TEST(E2eLimits, LeftoversAreSweptAtStartUp) {
    TempDir base;
    ASSERT_FALSE(base.path.empty());
    const std::string root = base.path + "/root";
    const std::string staging = root + "/" + kStaging;
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((staging + "/run-gone").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((staging + "/run-alive").c_str(), 0700), 0);
    write_file(staging + "/run-gone/0123456789abcdef.part", std::string(1000, 'x'));
    write_file(staging + "/stray.part", "x");
    write_file(staging + "/run-alive/fedcba9876543210.part", "x");
    const int alive = ::open((staging + "/run-alive").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(alive, 0);
    ASSERT_EQ(::flock(alive, LOCK_EX), 0);

    {
        Ttsd srv({"--root", root});
        ASSERT_TRUE(srv.running());
        EXPECT_FALSE(file_exists(staging + "/run-gone"));
        EXPECT_FALSE(file_exists(staging + "/stray.part"));
        EXPECT_TRUE(file_exists(staging + "/run-alive/fedcba9876543210.part"));
        EXPECT_EQ(TTSRequestFile("127.0.0.1", srv.port(), "Hi.", 3, "", "a.wav", 0, 1), 1);
        EXPECT_EQ(srv.stop(), 0);
    }
    ::close(alive);
    // The stopped server removed its own folder; the live one stays.
    EXPECT_EQ(files_below(staging), std::vector<std::string>{"run-alive/fedcba9876543210.part"});
}

// A bound socket that never accepts: its port is taken.
struct TakenPort {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    TakenPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~TakenPort() { ::close(fd); }
};

// Start-up refuses what cannot work with one clear line naming the path or
// address and the error, and creates nothing when it stops.
TEST(E2eLimits, StartUpRefusesWhatCannotWork) {
    TempDir base;
    ASSERT_FALSE(base.path.empty());
    write_file(base.path + "/plain", "not a directory");
    ASSERT_EQ(::mkdir((base.path + "/staged").c_str(), 0755), 0);
    write_file(base.path + "/staged/.ttsd-staging", "in the way");
    TakenPort taken;
    ASSERT_GT(taken.port, 0);
    const std::string busy = "127.0.0.1:" + std::to_string(taken.port);

    struct Case {
        const char *what;
        std::string listen, root, message;
    };
    std::vector<Case> cases = {
        {"root is a file", "127.0.0.1:0", base.path + "/plain",
         "ttsd: cannot open the root directory " + base.path + "/plain: Not a directory"},
        {"parent missing", "127.0.0.1:0", base.path + "/none/root",
         "ttsd: cannot create the root directory " + base.path +
             "/none/root: No such file or directory"},
        {"staging name taken", "127.0.0.1:0", base.path + "/staged",
         "ttsd: cannot open the staging folder " + base.path +
             "/staged/.ttsd-staging: Not a directory"},
        {"port taken", busy, base.path + "/fresh",
         "ttsd: cannot listen on " + busy +
             ": Address already in use (another server? --listen ADDR:0 picks a free port)"},
    };
    // A root on a file system where nothing may be made (root permissions
    // do not help there); only where such a directory exists.
    struct stat st {};
    if (::stat("/sys", &st) == 0 && S_ISDIR(st.st_mode)) {
        const int made = ::mkdir("/sys/.ttsd-probe", 0700);
        const int err = errno;
        if (made == 0)
            ::rmdir("/sys/.ttsd-probe");  // writable after all: no such case here
        else if (err != EEXIST)
            cases.push_back({"read-only file system", "127.0.0.1:0", "/sys",
                             "ttsd: cannot write in the root directory /sys: " +
                                 std::string(std::strerror(err))});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto r =
            tts::test::run_program(TTSD_PATH, {"--listen", c.listen, "--root", c.root}, 0, 30s);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message + "\n"), std::string::npos) << r.err;
    }
    // Nothing was made for the server that could not listen.
    EXPECT_FALSE(file_exists(base.path + "/fresh"));
    EXPECT_FALSE(file_exists(base.path + "/none"));
}

// A bad command line says what is wrong in one line and points to --help
// (exit status 2), before anything is started.
TEST(E2eLimits, ABadCommandLineSaysWhatIsWrong) {
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--listen", "127.0.0.1:0", "--root", "r", "--bogus", "1"}, "unknown option --bogus"},
        {{"--listen", "127.0.0.1:99999", "--root", "r"}, "port 99999 is out of range 0-65535"},
        {{"--listen", "127.0.0.1", "--root", "r"}, "--listen wants ADDR:PORT, not \"127.0.0.1\""},
        {{"--listen", "127.0.0.1:x", "--root", "r"},
         "--listen wants ADDR:PORT with a numeric port, not \"127.0.0.1:x\""},
        {{"--listen", "127.0.0.1:0", "--root"}, "missing value for --root"},
        {{"--listen", "127.0.0.1:0", "--root", "r", "--workers", "0"},
         "--workers wants a number from 1 to 1024, not \"0\""},
        {{"--root", "r"}, "--listen and --root are required"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const auto r = tts::test::run_program(TTSD_PATH, c.args, 0, 30s);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "ttsd: " + std::string(c.message) + "\nttsd: see ttsd --help for the options\n");
    }
}

// "localhost" is resolved as the clients resolve it, and the first line
// names the address bound.
TEST(E2eLimits, ListensOnLocalhostByName) {
    Ttsd srv({"--listen", "localhost:0"});
    ASSERT_TRUE(srv.running()) << srv.log();
    EXPECT_EQ(TTSRequestStatus("127.0.0.1", srv.port()), 1);
    EXPECT_EQ(srv.stop(), 0) << srv.log();
}

// The server never plays sound: starting and speaking, it contacts no sound
// server, even one that the environment names.
TEST(E2eLimits, NoSoundServerIsContacted) {
    TempDir base;
    ASSERT_FALSE(base.path.empty());
    const std::string path = base.path + "/sound.sock";
    const int sound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sound, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof a.sun_path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(sound, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(sound, 4), 0);
    ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    auto srv = std::make_unique<Ttsd>();
    ::unsetenv("PULSE_SERVER");
    ASSERT_TRUE(srv->running());
    EXPECT_EQ(TTSRequestFile("127.0.0.1", srv->port(), "Quiet.", 6, "", "q.wav", 0, 1), 1);
    pollfd p{sound, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 500), 0) << "the sound server was contacted";
    EXPECT_EQ(srv->stop(), 0) << srv->log();
    ::close(sound);
}

}  // namespace
