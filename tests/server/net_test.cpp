// The server's socket I/O: listening sockets and their messages, and the
// sends that wait for a client a tick at a time.
#include "net.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "descriptor.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The listening socket takes the host as the clients read it; a host that
// cannot be resolved or a port that is taken is refused with its reason.
TEST(ServerListen, HostsAsTheClientsReadThemAndTheReasonsForRefusal) {
    std::string error;
    const ttsd::Listening taken = ttsd::listen_ipv4("127.0.0.1", 0, 4, "listen on", error);
    ASSERT_GE(taken.fd, 0) << error;
    const tts::Fd taken_fd(taken.fd);
    const struct {
        std::string host;
        int port;
        std::string address;  // empty: refused
        std::string message;  // how the refusal begins
    } cases[] = {
        {"127.0.0.1", 0, "127.0.0.1", ""},
        {"127.1", 0, "127.0.0.1", ""},
        {"localhost", 0, "127.0.0.1", ""},
        {"no..such..host", 0, "", "cannot resolve no..such..host to an IPv4 address: "},
        {"127.0.0.1", taken.port, "",
         "cannot listen on 127.0.0.1:" + std::to_string(taken.port) + ": "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        error.clear();
        const ttsd::Listening l = ttsd::listen_ipv4(c.host, c.port, 4, "listen on", error);
        const tts::Fd owned(l.fd);
        if (!c.address.empty()) {
            EXPECT_GE(l.fd, 0) << error;
            EXPECT_EQ(l.address, c.address);
            EXPECT_GT(l.port, 0);
        } else {
            EXPECT_LT(l.fd, 0);
            EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
            EXPECT_GT(error.size(), c.message.size()) << "no reason given";
        }
    }
}

// A connected pair whose buffers hold little, so that a large send waits.
struct Conversation {
    tts::Fd server, client;
    Conversation() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server.reset(fds[0]);
        client.reset(fds[1]);
        const int small = 4096;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
};

std::vector<unsigned char> counting(std::size_t n) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 7 % 251);
    return v;
}

// The server's two bounded sends: to a client (no progress for the timeout
// ends it, and so does shutdown) and to a worker (a deadline). A reader
// gets every byte; a peer that never reads makes each give up within its
// bound.
TEST(ServerSends, FinishForAReaderAndGiveUpOnAPeerThatNeverReads) {
    const auto big = counting(std::size_t{1} << 20);
    std::atomic<bool> running{false}, stopping{true};
    using Send = std::function<bool(int fd)>;
    const struct {
        const char *name;
        Send send;
        bool reader;
        bool ok;
    } cases[] = {
        {"client write", [&](int fd) { return ttsd::Peer(fd, running, 1).write(big); }, true, true},
        {"client write, never read", [&](int fd) { return ttsd::Peer(fd, running, 1).write(big); },
         false, false},
        {"client write at shutdown",
         [&](int fd) { return ttsd::Peer(fd, stopping, 30).write(big); }, false, false},
        {"worker send", [&](int fd) { return ttsd::send_until(fd, big, Clock::now() + 30s); }, true,
         true},
        {"worker send, never read",
         [&](int fd) { return ttsd::send_until(fd, big, Clock::now() + 300ms); }, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Conversation conv;
        std::vector<unsigned char> got;
        std::thread reader;
        if (c.reader) {
            reader = std::thread([&] {
                unsigned char buf[8192];
                ssize_t n = 0;
                while (got.size() < big.size() &&
                       (n = ::recv(conv.client.get(), buf, sizeof buf, 0)) > 0)
                    got.insert(got.end(), buf, buf + n);
            });
        }
        EXPECT_EQ(c.send(conv.server.get()), c.ok);
        if (reader.joinable()) reader.join();
        EXPECT_EQ(got == big, c.reader);
    }
}

// After an early reply the server stops sending and discards what the
// client still sends, until the client ends or its bound is reached.
TEST(ServerDrain, DiscardsUntilTheClientEndsOrTheBound) {
    std::atomic<bool> running{false};
    for (const bool client_ends : {true, false}) {
        SCOPED_TRACE(client_ends ? "client ends" : "client never stops");
        Conversation conv;
        std::atomic<bool> done{false};
        std::thread client([&] {
            const auto chunk = counting(4096);
            if (client_ends) {
                (void)::send(conv.client.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
                ::shutdown(conv.client.get(), SHUT_WR);
                return;
            }
            while (!done) {
                (void)::send(conv.client.get(), chunk.data(), chunk.size(),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
                std::this_thread::sleep_for(1ms);
            }
        });
        ttsd::Peer(conv.server.get(), running, 1).drain();
        done = true;
        client.join();
        // The server's side is shut for writing: the client sees the end.
        unsigned char b = 0;
        EXPECT_EQ(::recv(conv.client.get(), &b, 1, MSG_DONTWAIT), 0);
    }
}

}  // namespace
