#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "descriptor.h"
#include "metrics.h"
#include "net.h"
#include "wire.h"

namespace ttsd {

namespace {

constexpr int kAcceptsPerRound = 256;         // then the other connections get a turn
constexpr std::size_t kSpareDescriptors = 8;  // freed at once when they run out

}  // namespace

Dialogue classify(unsigned char first) {
    namespace wire = tts::wire;
    if (first == wire::status::kQuery[0]) return Dialogue::Status;
    if (first == wire::kModePlain) return Dialogue::Synthesis;
    if (first == wire::kModeEncrypted) return Dialogue::EncryptedSynthesis;
    if (first == wire::kEffectKind) return Dialogue::Effect;
    if ((first >= '0' && first <= '9') || first == '-' || first == '+' || first == ' ')
        return Dialogue::Load;  // the load query is a decimal field
    return Dialogue::Unknown;
}

Server::~Server() = default;

int Server::open(std::string &error) {
    if (!wake_) wake_ = Wake();  // again, for this errno
    if (!wake_) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return -1;
    }
    const Listening l = listen_ipv4(config_.host, config_.port, SOMAXCONN, "listen on", error);
    if (l.fd < 0) return -1;
    listen_.reset(l.fd);
    address_ = l.address;
    // The root only once the port is ours: a server that cannot start leaves
    // no directory behind.
    if (!root_.open(config_.root, error)) return -1;
    return l.port;
}

void Server::start_session(Spoke s) {
    auto conn = std::make_unique<Conn>();
    Conn *c = conn.get();
    c->fd = s.fd;
    c->dialogue = s.dialogue;
    ++(takes_slot(s.dialogue) ? sessions_ : short_sessions_);
    {
        std::lock_guard lock(mu_);
        conns_.push_back(std::move(conn));
    }
    const auto end = [this, c] {
        close_conn(*c);
        --(takes_slot(c->dialogue) ? sessions_ : short_sessions_);
        --open_;
        c->finished = true;
    };
    try {
        c->thread = std::thread([this, c, end] {
            run_session(*this, c->fd, c->dialogue);
            end();
            wake_.signal();
        });
    } catch (const std::system_error &) {
        end();  // no thread to be had: the connection is closed unserved
    }
}

// The registry closes descriptors under its lock, so a shutdown never hits a
// descriptor number that has been reused.
void Server::close_conn(Conn &c) {
    std::lock_guard lock(mu_);
    tts::close_socket(c.fd);
    c.fd = -1;
}

// A connection that never reached a session.
void Server::drop(int fd) {
    ::close(fd);
    --open_;
}

void Server::reap(bool all) {
    std::list<std::unique_ptr<Conn>> done;
    {
        std::lock_guard lock(mu_);
        for (auto it = conns_.begin(); it != conns_.end();) {
            if (all || (*it)->finished) {
                done.push_back(std::move(*it));
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &c : done)
        if (c->thread.joinable()) c->thread.join();
}

void Server::accept_all() {
    for (int i = 0; i < kAcceptsPerRound; ++i) {
        const int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const bool out_of_descriptors = errno == EMFILE || errno == ENFILE;
            if (out_of_descriptors && !silent_.empty()) {
                // The connections silent the longest make room for this one
                // and for what its session needs.
                const auto n = std::min<std::size_t>(silent_.size(), kSpareDescriptors);
                for (std::size_t k = 0; k < n; ++k)
                    drop(silent_[k].fd);
                silent_.erase(silent_.begin(), silent_.begin() + static_cast<std::ptrdiff_t>(n));
                continue;
            }
            // Out of descriptors with none to spare: back off instead of spinning.
            if (out_of_descriptors) ::poll(nullptr, 0, static_cast<int>(kTick.count()));
            return;
        }
        ++open_;
        metrics::count_connection();
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (silent_.size() >= kMaxSilent) {  // the one silent the longest makes room
            drop(silent_.front().fd);
            silent_.erase(silent_.begin());
        }
        silent_.push_back({fd, Clock::now() + std::chrono::seconds(config_.timeout)});
    }
}

void Server::dispatch(Spoke c) {
    if (!takes_slot(c.dialogue)) {
        if (short_sessions_ < kShortSlots)
            start_session(c);
        else if (short_waiting_.size() < kMaxWaiting)
            short_waiting_.push_back(c);
        else
            drop(c.fd);
    } else {
        if (sessions_ < config_.max_conn && waiting_.empty())
            start_session(c);
        else if (waiting_.size() < kMaxWaiting)
            waiting_.push_back(c);
        else
            drop(c.fd);
    }
}

void Server::start_waiting() {
    while (!short_waiting_.empty() && short_sessions_ < kShortSlots) {
        start_session(short_waiting_.front());
        short_waiting_.pop_front();
    }
    while (!waiting_.empty() && sessions_ < config_.max_conn) {
        start_session(waiting_.front());
        waiting_.pop_front();
    }
}

// The silent connections that spoke go to their dialogue (the byte stays
// unread for the session); those that closed or ran out of time are closed.
void Server::classify(std::vector<Silent> &silent, const pollfd *fds) {
    const auto now = Clock::now();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < silent.size(); ++i) {
        const Silent s = silent[i];
        if (fds[i].revents != 0) {
            unsigned char first = 0;
            const ssize_t n = ::recv(s.fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n == 1) {
                dispatch({s.fd, ttsd::classify(first)});
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                drop(s.fd);
                continue;
            }
        }
        if (now >= s.deadline) {
            drop(s.fd);
            continue;
        }
        silent[kept++] = s;
    }
    silent.resize(kept);
}

void Server::serve(int signal_fd) {
    constexpr std::size_t kFixed = 3;
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign({{signal_fd, POLLIN, 0}, {wake_.fd(), POLLIN, 0}, {listen_.get(), POLLIN, 0}});
        for (const Silent &s : silent_)
            fds.push_back({s.fd, POLLIN, 0});
        // The first silent connection is the first to run out of time.
        long long wait_ms = 1000;
        if (!silent_.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  silent_.front().deadline - Clock::now())
                                  .count() +
                              1;
            wait_ms = std::clamp<long long>(left, 0, wait_ms);
        }
        if (::poll(fds.data(), fds.size(), static_cast<int>(wait_ms)) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) break;
        if (fds[1].revents & POLLIN) {
            wake_.clear();
            reap(false);
            start_waiting();
        }
        classify(silent_, fds.data() + kFixed);
        if (fds[2].revents & POLLIN) accept_all();
    }
    // Shutdown: no new clients; close those that never started, wake every
    // session and wait for it.
    stopping_ = true;
    listen_.reset();
    for (const Silent &s : silent_)
        drop(s.fd);
    silent_.clear();
    for (const Spoke &c : waiting_)
        drop(c.fd);
    waiting_.clear();
    for (const Spoke &c : short_waiting_)
        drop(c.fd);
    short_waiting_.clear();
    {
        std::lock_guard lock(mu_);
        for (auto &c : conns_)
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    reap(true);
}

}  // namespace ttsd
