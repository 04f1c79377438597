#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "metrics.h"

namespace ttsd {

Server::~Server() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (root_fd_ >= 0) ::close(root_fd_);
}

int Server::open(std::string &error) {
    ::mkdir(config_.root.c_str(), 0755);  // the root may exist already
    root_fd_ = ::open(config_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd_ < 0) {
        error = "cannot open the root directory " + config_.root + ": " + std::strerror(errno);
        return -1;
    }
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (wake_fd_ < 0 || listen_fd_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(config_.port));
    if (::inet_pton(AF_INET, config_.host.c_str(), &addr.sin_addr) != 1) {
        error = "not an IPv4 address: " + config_.host;
        return -1;
    }
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, SOMAXCONN) != 0) {
        error = "cannot listen on " + config_.host + ":" + std::to_string(config_.port) + ": " +
                std::strerror(errno);
        return -1;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    return ntohs(addr.sin_port);
}

void Server::start_session(int fd) {
    auto conn = std::make_unique<Conn>();
    Conn *c = conn.get();
    c->fd = fd;
    ++active_;
    {
        std::lock_guard lock(mu_);
        conns_.push_back(std::move(conn));
    }
    c->thread = std::thread([this, c] {
        const auto open = metrics::connection_opened();
        run_session(*this, c->fd);
        close_conn(*c);
        --active_;
        c->finished = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
    });
}

// The registry closes descriptors under its lock, so a shutdown never hits a
// descriptor number that has been reused.
void Server::close_conn(Conn &c) {
    std::lock_guard lock(mu_);
    if (c.fd >= 0) {
        ::shutdown(c.fd, SHUT_RDWR);
        ::close(c.fd);
        c.fd = -1;
    }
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

void Server::serve(int signal_fd) {
    for (;;) {
        pollfd fds[3] = {{signal_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        // At the connection limit the listening socket is not polled: further
        // clients wait in the backlog.
        const nfds_t n = active_ < config_.max_conn ? 3 : 2;
        if (::poll(fds, n, 1000) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) break;
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto r = ::read(wake_fd_, &count, sizeof count);
            reap(false);
        }
        if (n == 3 && (fds[2].revents & POLLIN)) {
            while (active_ < config_.max_conn) {
                const int fd =
                    ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    // Out of descriptors: back off instead of spinning.
                    if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 100);
                    break;
                }
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                start_session(fd);
            }
        }
    }
    // Shutdown: no new clients; wake every session and wait for it.
    stopping_ = true;
    ::close(listen_fd_);
    listen_fd_ = -1;
    {
        std::lock_guard lock(mu_);
        for (auto &c : conns_)
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    reap(true);
}

}  // namespace ttsd
