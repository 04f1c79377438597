// Connection and stream I/O against socket pairs and loopback peers.
#include "rdwrn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "fake_server.h"
#include "guards.h"
#include "ttsapi.h"

namespace tts {
namespace {

using namespace std::chrono;

// A connected pair of stream sockets, closed at the end of the test.
struct Pair {
    // The end the code under test reads or writes is a, and put writes to the peer end b. A value
    // of -1 marks an end that is already closed, so the destructor skips it. Tests that close an
    // end themselves set it to -1.
    int a = -1, b = -1;
    Pair() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        a = sv[0];
        b = sv[1];
    }
    ~Pair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
    // A single write must take the whole string. The strings used here are small, so no reader has
    // to drain b first. ASSERT_EQ here returns only from put, not from the test.
    void put(const std::string &s) { ASSERT_EQ(::write(b, s.data(), s.size()), ssize_t(s.size())); }
    // Closing b makes reads on a return the bytes already buffered and then end of stream.
    void close_peer() {
        ::close(b);
        // Resetting b keeps the destructor from closing the descriptor a second time.
        b = -1;
    }
};

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// F_GETFD fails once the descriptor is closed, which is how the tests tell that ConnectTimeout or
// CloseKQSocket closed it.
bool fd_is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(Readline, Cases) {
    struct Case {
        const char *name;
        std::string input;
        bool close_after;
        int maxlen;
        // The return value counts the stored bytes plus one when the line did not end in a
        // newline. For "fills the buffer", 9 bytes are stored, the NUL goes at index 9, 10 is
        // returned and "9AB" stays unread. For "cut by end of stream", "ab" gives 3.
        int want;
        std::string stored;  // what must stand in the buffer, NUL included
        std::string left;    // what must still be in the socket
    } cases[] = {
        {"line with newline", "+OK 1\nrest", false, 10, 6, std::string("+OK 1\n\0", 7), "rest"},
        {"cut by end of stream", "ab", true, 10, 3, std::string("ab\0", 3), ""},
        {"fills the buffer", "0123456789AB", false, 10, 10, std::string("012345678\0", 10), "9AB"},
        {"carriage return is ordinary", "a\r\n", false, 10, 3, std::string("a\r\n\0", 4), ""},
        {"maxlen 1 reads nothing", "xyz", false, 1, 1, std::string("\0", 1), "xyz"},
        {"newline only", "\n", false, 10, 1, std::string("\n\0", 2), ""},
        {"newline as the last byte that fits", "12345678\nX", false, 10, 9,
         std::string("12345678\n\0", 10), "X"},
        {"empty line then more", "\nabc\n", false, 10, 1, std::string("\n\0", 2), "abc\n"},
    };
    // The exported readline reads a byte at a time; the timed one used by the
    // status request reads a piece at a time. Both give the same results.
    for (const bool timed : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (timed ? " (timed)" : ""));
            Pair p;
            p.put(c.input);
            if (c.close_after) p.close_peer();
            char buf[32];
            // The '#' fill proves that the expected bytes and the NUL were really written by the
            // call and are not left over from zeroed memory.
            std::memset(buf, '#', sizeof buf);
            // Both variants are checked against the same left, so the timed one must not consume
            // bytes past what it stores. It is given a timeout of 1.
            EXPECT_EQ(timed ? readline_timed(p.a, buf, c.maxlen, 1) : readline(p.a, buf, c.maxlen),
                      c.want);
            EXPECT_EQ(std::string(buf, c.stored.size()), c.stored);
            // The remainder is read only when something must be left, because a read on an empty
            // socket whose peer is still open would block.
            if (!c.left.empty()) {
                char rest[32] = {};
                EXPECT_EQ(::read(p.a, rest, sizeof rest), ssize_t(c.left.size()));
                EXPECT_EQ(std::string(rest), c.left);
            }
        }
    }
}

// When the stream ends before any byte arrives, readline returns 0 and leaves the buffer
// untouched, without even a NUL.
TEST(Readline, ClosedAtOnceReturnsZeroAndLeavesTheBuffer) {
    Pair p;
    p.close_peer();
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(readline(p.a, buf, 8), 0);
    EXPECT_EQ(buf[0], '#');
}

// A maxlen of 0 leaves no room for the terminating NUL, so the call fails with -1 and writes
// nothing.
TEST(Readline, NoRoomForTheNulStoresNothing) {
    Pair p;
    p.put("x\n");
    char buf[1] = {'#'};
    EXPECT_EQ(readline(p.a, buf, 0), -1);
    EXPECT_EQ(buf[0], '#');
}

TEST(ReadlineTimed, SilentPeerTimesOut) {
    Pair p;
    char buf[10];
    const auto t0 = steady_clock::now();
    EXPECT_EQ(readline_timed(p.a, buf, 10, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // The 3 s bound tolerates scheduling slack but catches a call that ignores its timeout and
    // hangs.
    EXPECT_LT(steady_clock::now() - t0, 3s);
}

TEST(Readn, ExactShortAndEnd) {
    {
        Pair p;
        p.put(std::string(46, 'r'));
        char buf[46];
        EXPECT_EQ(readn(p.a, buf, 46), 46);
    }
    {
        // A short read followed by end of stream is a failure with EIO, not a partial count.
        SCOPED_TRACE("20 of 46 bytes, then the end");
        Pair p;
        p.put(std::string(20, 'r'));
        p.close_peer();
        char buf[46];
        EXPECT_EQ(readn(p.a, buf, 46), -1);
        EXPECT_EQ(errno, EIO);
    }
    {
        SCOPED_TRACE("zero bytes count as the end of stream");
        Pair p;
        p.put("x");
        char buf[1];
        // A length of 0 returns -1 even though a byte is waiting.
        EXPECT_EQ(readn(p.a, buf, 0), -1);
    }
}

TEST(Readn, SilentPeerFailsAfterTheReceiveTimeout) {
    Pair p;
    // readn takes its wait from the receive timeout that this guard sets. With 1, the call must
    // give up well within 3 s.
    const tts::test::ReceiveTimeout timeout(1);
    char buf[4];
    const auto t0 = steady_clock::now();
    EXPECT_EQ(readn(p.a, buf, 4), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(steady_clock::now() - t0, 3s);
}

TEST(Readn, NonPositiveTimeoutFailsAtOnce) {
    Pair p;
    p.put("data");
    char buf[4];
    const tts::test::ReceiveTimeout restore(300);
    for (int t : {0, -5}) {
        // Both 0 and -5 make readn fail at once although four bytes are ready.
        g_nSendReceiveTimeout = t;
        EXPECT_EQ(readn(p.a, buf, 4), -1) << t;
    }
}

TEST(Readstimeout, TimeoutZeroEndOfStreamAndSilence) {
    Pair p;
    char buf[8];
    errno = 0;
    // A timeout of 0 fails without any attempt, so the errno preset to 0 stays untouched.
    EXPECT_EQ(readstimeout(p.a, buf, 8, 0), -1);
    EXPECT_EQ(errno, 0);  // nothing tried
    const auto t0 = steady_clock::now();
    EXPECT_EQ(readstimeout(p.a, buf, 8, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(steady_clock::now() - t0, 3s);
    p.put("abc");
    // Only 3 bytes are available, and readstimeout returns those without waiting for all 8.
    EXPECT_EQ(readstimeout(p.a, buf, 8, 1), 3);
    p.close_peer();
    // reads, the untimed form, reports the end of stream as -1 with EIO.
    EXPECT_EQ(reads(p.a, buf, 8), -1);
    EXPECT_EQ(errno, EIO);
}

TEST(Writen, ZeroBytesAndWholeBuffers) {
    Pair p;
    EXPECT_EQ(writen(p.a, "", 0), 0);
    // 200000 bytes exceed a socket buffer, so writen must loop over partial writes. The reader
    // thread drains b at the same time, or writen would block forever.
    const std::string big(200000, 'w');
    std::thread reader([&] {
        std::vector<char> sink(big.size());
        std::size_t got = 0;
        while (got < sink.size()) {
            const ssize_t r = ::read(p.b, sink.data() + got, sink.size() - got);
            // Stopping on end or error keeps the thread from spinning, and the count check below
            // then fails.
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        EXPECT_EQ(got, big.size());
    });
    EXPECT_EQ(writen(p.a, big.data(), static_cast<int>(big.size())), int(big.size()));
    reader.join();
}

TEST(Writen, ResetPeerFailsWithoutKillingTheProcess) {
    // SIGPIPE keeps its default disposition: a raised signal would end the test.
    ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    test::FakeServer srv;
    // The server expects one byte and then resets the connection.
    srv.expect(1).reset().start();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in addr = loopback(srv.port());
    // ConnectTimeout returns 1 on success. The last argument is the timeout.
    ASSERT_EQ(ConnectTimeout(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr, 3), 1);
    ASSERT_EQ(writen(fd, "x", 1), 1);
    srv.received();  // the server has reset the connection
    const std::string chunk(65536, 'x');
    int r = 0;
    // Writes that follow the reset may still succeed until the reset reaches this side, so up to
    // 100 chunks of 64 KiB are sent until writen returns -1 without raising SIGPIPE.
    for (int i = 0; i < 100 && r >= 0; ++i)
        r = writen(fd, chunk.data(), int(chunk.size()));
    EXPECT_EQ(r, -1);
    ::close(fd);
}

TEST(Writen, PlainDescriptorsStillWork) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    // writen must also accept descriptors that are not sockets.
    EXPECT_EQ(writen(pipefd[1], "abc", 3), 3);
    char buf[3];
    EXPECT_EQ(::read(pipefd[0], buf, 3), 3);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
}

TEST(ConnectTimeout, ConnectsAndRestoresBlockingFlags) {
    test::FakeServer srv;
    srv.start();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int flags = ::fcntl(fd, F_GETFL);
    const sockaddr_in addr = loopback(srv.port());
    ASSERT_EQ(ConnectTimeout(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr, 3), 1);
    // ConnectTimeout may change the descriptor's flags while it connects, but it must leave them
    // as they were before the call and in blocking mode.
    EXPECT_EQ(::fcntl(fd, F_GETFL), flags);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ::close(fd);
}

TEST(ConnectTimeout, RefusedClosesTheDescriptor) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in addr = loopback(test::unused_port());
    EXPECT_EQ(ConnectTimeout(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr, 3), -1);
    // On refusal ConnectTimeout closes the descriptor itself, so the caller must not close it
    // again.
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_FALSE(fd_is_open(fd));
}

TEST(ConnectTimeout, BadDescriptorFails) {
    const sockaddr_in addr = loopback(1);
    EXPECT_EQ(ConnectTimeout(-1, reinterpret_cast<const sockaddr *>(&addr), sizeof addr, 3), -1);
}

// A descriptor of 2000 is above the usual 1024-entry size of a select fd_set, so the connect wait
// must not depend on one.
TEST(ConnectTimeout, WorksAboveDescriptor1024) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    // The soft limit is raised to 2100 so that F_DUPFD can reach 2000. The test is skipped when
    // the hard limit does not allow this.
    if (lim.rlim_max < 2100) GTEST_SKIP() << "descriptor limit too low";
    const rlimit saved = lim;
    lim.rlim_cur = 2100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

    test::FakeServer srv;
    // The server expects the 5 bytes "12345" and answers with "hello".
    srv.expect(5).send("hello").start();
    const int low = ::socket(AF_INET, SOCK_STREAM, 0);
    const int fd = ::fcntl(low, F_DUPFD, 2000);
    ::close(low);
    ASSERT_GE(fd, 2000);
    const sockaddr_in addr = loopback(srv.port());
    ASSERT_EQ(ConnectTimeout(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr, 3), 1);
    EXPECT_EQ(writen(fd, "12345", 5), 5);
    char buf[5];
    EXPECT_EQ(readn(fd, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(CloseKQSocket(fd), 0);
    EXPECT_EQ(srv.received(), test::bytes_of("12345"));
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(CloseKQSocket, MinusOneMakesNoCall) {
    EXPECT_EQ(CloseKQSocket(-1), -1);
    Pair p;
    EXPECT_EQ(CloseKQSocket(p.a), 0);
    EXPECT_FALSE(fd_is_open(p.a));
    // The descriptor is already closed, so the Pair destructor must not close it, or a reused
    // descriptor number could be closed.
    p.a = -1;
}

TEST(Resolve, DottedNamesAndFailures) {
    sockaddr_in a;
    EXPECT_EQ(resolve_ipv4("127.0.0.1", 70000, a), 0);
    // The port is cut to 16 bits: 70000 & 0xFFFF is 4464.
    EXPECT_EQ(ntohs(a.sin_port), 70000 & 0xFFFF);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(resolve_ipv4("localhost", 80, a), 0);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(resolve_ipv4(nullptr, 80, a), -1);
    EXPECT_EQ(resolve_ipv4(test::kUnresolvableHost, 80, a), -1);
}

}  // namespace
}  // namespace tts
