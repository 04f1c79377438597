// Connection and stream I/O against socket pairs and loopback peers.
#include "stream_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "connect.h"
#include "descriptor.h"
#include "fake_server.h"
#include "guards.h"
#include "ttsapi.h"

namespace tts {
namespace {

using namespace std::chrono;

// A connected pair of stream sockets, closed at the end of the test.
struct Pair {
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
    void put(const std::string &s) { ASSERT_EQ(::write(b, s.data(), s.size()), ssize_t(s.size())); }
    void close_peer() {
        ::close(b);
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

bool fd_is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(Readline, Cases) {
    struct Case {
        const char *name;
        std::string input;
        bool close_after;
        int maxlen;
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
            std::memset(buf, '#', sizeof buf);
            EXPECT_EQ(timed ? readline_timed(p.a, buf, c.maxlen, 1) : readline(p.a, buf, c.maxlen),
                      c.want);
            EXPECT_EQ(std::string(buf, c.stored.size()), c.stored);
            if (!c.left.empty()) {
                char rest[32] = {};
                EXPECT_EQ(::read(p.a, rest, sizeof rest), ssize_t(c.left.size()));
                EXPECT_EQ(std::string(rest), c.left);
            }
        }
    }
}

TEST(Readline, ClosedAtOnceReturnsZeroAndLeavesTheBuffer) {
    Pair p;
    p.close_peer();
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(readline(p.a, buf, 8), 0);
    EXPECT_EQ(buf[0], '#');
}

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
        EXPECT_EQ(readn(p.a, buf, 0), -1);
    }
}

TEST(Readn, SilentPeerFailsAfterTheReceiveTimeout) {
    Pair p;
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
        g_nSendReceiveTimeout = t;
        EXPECT_EQ(readn(p.a, buf, 4), -1) << t;
    }
}

TEST(Readstimeout, TimeoutZeroEndOfStreamAndSilence) {
    Pair p;
    char buf[8];
    errno = 0;
    EXPECT_EQ(readstimeout(p.a, buf, 8, 0), -1);
    EXPECT_EQ(errno, 0);  // nothing tried
    const auto t0 = steady_clock::now();
    EXPECT_EQ(readstimeout(p.a, buf, 8, 1), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(steady_clock::now() - t0, 3s);
    p.put("abc");
    EXPECT_EQ(readstimeout(p.a, buf, 8, 1), 3);
    p.close_peer();
    EXPECT_EQ(reads(p.a, buf, 8), -1);
    EXPECT_EQ(errno, EIO);
}

TEST(Writen, ZeroBytesAndWholeBuffers) {
    Pair p;
    EXPECT_EQ(writen(p.a, "", 0), 0);
    const std::string big(200000, 'w');
    std::thread reader([&] {
        std::vector<char> sink(big.size());
        std::size_t got = 0;
        while (got < sink.size()) {
            const ssize_t r = ::read(p.b, sink.data() + got, sink.size() - got);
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
    srv.expect(1).reset().start();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in addr = loopback(srv.port());
    ASSERT_EQ(ConnectTimeout(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr, 3), 1);
    ASSERT_EQ(writen(fd, "x", 1), 1);
    srv.received();  // the server has reset the connection
    const std::string chunk(65536, 'x');
    int r = 0;
    for (int i = 0; i < 100 && r >= 0; ++i)
        r = writen(fd, chunk.data(), int(chunk.size()));
    EXPECT_EQ(r, -1);
    ::close(fd);
}

TEST(Writen, PlainDescriptorsStillWork) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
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
    EXPECT_EQ(::fcntl(fd, F_GETFL), flags);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ::close(fd);
}

TEST(ConnectTimeout, RefusedClosesTheDescriptor) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in addr = loopback(test::unused_port());
    EXPECT_EQ(ConnectTimeout(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr, 3), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_FALSE(fd_is_open(fd));
}

TEST(ConnectTimeout, BadDescriptorFails) {
    const sockaddr_in addr = loopback(1);
    EXPECT_EQ(ConnectTimeout(-1, reinterpret_cast<const sockaddr *>(&addr), sizeof addr, 3), -1);
}

TEST(ConnectTimeout, WorksAboveDescriptor1024) {
    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max < 2100) GTEST_SKIP() << "descriptor limit too low";
    const rlimit saved = lim;
    lim.rlim_cur = 2100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

    test::FakeServer srv;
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
    p.a = -1;
}

TEST(Resolve, DottedNamesAndFailures) {
    sockaddr_in a;
    EXPECT_EQ(resolve_ipv4("127.0.0.1", 70000, a), 0);
    EXPECT_EQ(ntohs(a.sin_port), 70000 & 0xFFFF);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(resolve_ipv4("localhost", 80, a), 0);
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(resolve_ipv4(nullptr, 80, a), -1);
    EXPECT_EQ(resolve_ipv4(test::kUnresolvableHost, 80, a), -1);
}

// One resolver serves the clients and the server: numbers and dots as
// inet_addr reads them (the short and hexadecimal forms too), then the
// system's resolver; a failure is reported by its getaddrinfo code, whose
// text the server puts in its message.
TEST(Resolve, OneResolverWithItsCodes) {
    const in_addr_t loop = htonl(INADDR_LOOPBACK);
    const struct {
        const char *host;
        bool ok;
        in_addr_t addr;
    } cases[] = {
        {"127.0.0.1", true, loop},           {"127.1", true, loop},
        {"0x7f.0.0.1", true, loop},          {"255.255.255.255", true, htonl(INADDR_BROADCAST)},
        {"localhost", true, loop},           {nullptr, false, 0},
        {test::kUnresolvableHost, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host != nullptr ? c.host : "(null)");
        in_addr a{};
        const int code = resolve_ipv4(c.host, a);
        if (c.ok) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(a.s_addr, c.addr);
        } else {
            EXPECT_NE(code, 0);
            EXPECT_STREQ(resolve_error(code), ::gai_strerror(code));
        }
    }
    in_addr unused{};
    EXPECT_EQ(resolve_ipv4(nullptr, unused), EAI_NONAME);
    EXPECT_STREQ(resolve_error(kNoAddress), "no address");
}

// A copy of a descriptor (as a forked child holds one) keeps a connection
// open past a plain close, not past the closing sequence: the peer of a
// Socket sees the end at once, the peer of an Fd does not.
template <class Owner>
bool peer_sees_the_end() {
    Pair p;
    const int copy = ::dup(p.a);
    { Owner owner(p.a); }
    p.a = -1;
    char c;
    const ssize_t n = ::recv(p.b, &c, 1, MSG_DONTWAIT);
    ::close(copy);
    return n == 0;
}

TEST(DescriptorOwners, TheClosingActionIsTheType) {
    EXPECT_TRUE(peer_sees_the_end<Socket>());
    EXPECT_FALSE(peer_sees_the_end<Fd>());

    // Moving hands the descriptor over; releasing gives it up unclosed.
    Pair p;
    Fd a(p.a);
    Fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), p.a);
    EXPECT_EQ(b.release(), p.a);
    EXPECT_FALSE(b.valid());
    EXPECT_TRUE(fd_is_open(p.a));
}

std::vector<iovec> pieces_of(std::vector<std::string> &pieces) {
    std::vector<iovec> iov;
    for (auto &piece : pieces)
        iov.push_back({piece.data(), piece.size()});
    return iov;
}

std::string joined(const std::vector<std::string> &pieces) {
    std::string all;
    for (const auto &piece : pieces)
        all += piece;
    return all;
}

// `n` bytes that differ from their neighbours, so that a byte sent twice or
// skipped shows.
std::string counting(std::size_t n, int seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) % 251);
    return s;
}

// What has arrived at `fd` now, appended to `got`.
void take_what_is_there(int fd, std::string &got) {
    char buf[8192];
    ssize_t n = 0;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        got.append(buf, static_cast<std::size_t>(n));
}

// A pair whose buffers hold little, so that sends are cut.
struct SmallPair : Pair {
    SmallPair() {
        const int small = 4096;
        for (int fd : {a, b}) {
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
    }
};

// Every byte goes, in order, however the socket cuts the sends: the peer is
// read only when the sender finds it full, so pieces go out in part.
TEST(SendPieces, EveryByteInOrderHoweverTheSendsAreCut) {
    const struct {
        const char *name;
        std::vector<std::string> pieces;
    } cases[] = {
        {"one piece larger than the buffers", {counting(300000, 0)}},
        {"empty pieces among them", {"", "head", "", counting(100000, 1), ""}},
        {"a head and its payload", {"hhhhh", counting(250000, 2)}},
        {"several pieces, each cut",
         {counting(7000, 3), counting(9001, 4), counting(5, 5), counting(20000, 6)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SmallPair p;
        std::vector<std::string> pieces = c.pieces;
        std::vector<iovec> iov = pieces_of(pieces);
        std::string got;
        int waits = 0;
        const bool ok = send_pieces(p.a, iov, MSG_DONTWAIT, [&](int err, std::size_t sent) {
            EXPECT_EQ(err, EAGAIN);
            take_what_is_there(p.b, got);
            EXPECT_LE(got.size(), sent);
            return ++waits < 100000;
        });
        take_what_is_there(p.b, got);
        EXPECT_TRUE(ok);
        EXPECT_GT(waits, 0);  // the sends were cut
        EXPECT_EQ(got.size(), joined(c.pieces).size());
        EXPECT_TRUE(got == joined(c.pieces));
    }
}

TEST(SendPieces, GivesUpWhenTheWaitSaysSoOrThePeerIsGone) {
    // SIGPIPE keeps its default disposition: a raised signal would end the test.
    ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
    std::string big(300000, 'x');
    for (const bool peer_gone : {false, true}) {
        SCOPED_TRACE(peer_gone ? "peer gone" : "the wait gives up");
        SmallPair p;
        if (peer_gone) p.close_peer();
        iovec piece{big.data(), big.size()};
        int waits = 0;
        EXPECT_FALSE(send_pieces(p.a, {&piece, 1}, MSG_DONTWAIT, [&](int, std::size_t) {
            ++waits;
            return false;
        }));
        EXPECT_EQ(waits, peer_gone ? 0 : 1);
    }
}

// The step sends what fits now and says so; the pieces are advanced past it.
TEST(SendStep, TakesWhatFitsAndNeverWaits) {
    SmallPair p;
    std::string big(300000, 's');
    iovec piece{big.data(), big.size()};
    std::span<iovec> pieces(&piece, 1);
    std::size_t total = 0;
    ssize_t n = 0;
    while ((n = send_step(p.a, pieces)) > 0)
        total += static_cast<std::size_t>(n);
    EXPECT_EQ(n, 0);  // full: nothing now, no error
    EXPECT_GT(total, 0u);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces.front().iov_base, big.data() + total);
    EXPECT_EQ(pieces.front().iov_len, big.size() - total);
    p.close_peer();
    EXPECT_EQ(send_step(p.a, pieces), -1);
}

TEST(SendPieces, AdvanceDropsWhatWentAndKeepsTheRest) {
    const struct {
        std::vector<std::size_t> lengths;
        std::size_t sent;
        std::size_t first_left;  // of the first piece left
        std::size_t pieces_left;
    } cases[] = {
        {{0, 3, 4}, 0, 3, 2},  // an empty piece in front goes at once
        {{3, 4}, 2, 1, 2},     // a piece sent in part keeps its rest
        {{3, 4}, 3, 4, 1},     // exactly the first piece
        {{3, 0, 4}, 3, 4, 1},  // and the empty one after it
        {{3, 4}, 5, 2, 1},     // into the second piece
        {{3, 4}, 7, 0, 0},     // everything
    };
    for (const auto &c : cases) {
        std::vector<unsigned char> bytes(16);
        std::vector<iovec> iov;
        std::size_t at = 0;
        for (const std::size_t len : c.lengths) {
            iov.push_back({bytes.data() + at, len});
            at += len;
        }
        std::span<iovec> pieces(iov);
        advance(pieces, c.sent);
        ASSERT_EQ(pieces.size(), c.pieces_left) << c.sent;
        if (pieces.empty()) continue;
        EXPECT_EQ(pieces.front().iov_len, c.first_left);
        // The first byte left is the one after the `sent` bytes.
        EXPECT_EQ(pieces.front().iov_base, bytes.data() + c.sent);
    }
}

}  // namespace
}  // namespace tts
