/*
 * Test harness that runs the server binary as a child process and talks to it over loopback. Ttsd
 * makes a temporary base directory and spawns the server on port 0 with a root below the base. It
 * learns the port from the server's first stdout line, and the metrics port from the second when
 * --metrics is given. On destruction it stops the child and deletes the base. RawClient wraps one
 * TCP connection with deadline-bounded sends and receives, and the header and response helpers
 * build and parse wire messages for it.
 */
#include "ttsd_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

extern char **environ;

namespace tts::e2e {

namespace {

std::string make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ttsd-e2e-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the pattern string itself becomes the path; an
    // empty string reports failure.
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

// The first line on the server's stdout, awaited for at most `bound`.
std::string read_first_line(int fd, std::chrono::milliseconds bound) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c = 0;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return {};
}

}  // namespace

Ttsd::Ttsd(std::vector<std::string> extra_args) {
    base_ = make_temp_dir();
    if (base_.empty()) {
        ADD_FAILURE() << "no temporary directory";
        return;
    }
    root_ = base_ + "/root";
    // Port 0 lets the system pick a free port, which is then read back from the server's
    // announcement.
    std::vector<std::string> args = {TTSD_PATH, "--listen", "127.0.0.1:0", "--root", root_};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    // O_CLOEXEC keeps the pipe out of later children; the dup2 action still hands the server the
    // write end as its stdout.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    const std::string log_path = base_ + "/ttsd.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // stderr goes to ttsd.log under the base, which log() reads back.
    posix_spawn_file_actions_addopen(&fa, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = ::posix_spawn(&pid_, TTSD_PATH, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
        pid_ = -1;
        ::close(out[0]);
        ADD_FAILURE() << "cannot start " << TTSD_PATH;
        return;
    }
    const std::string line = read_first_line(out[0], 20s);
    // With --metrics the second line names the metrics port.
    const bool metrics = std::find(args.begin(), args.end(), "--metrics") != args.end();
    const std::string second = metrics ? read_first_line(out[0], 20s) : "";
    ::close(out[0]);  // the server never writes to stdout again
    const std::string prefix = "listening on 127.0.0.1:";
    const std::string metrics_prefix = "metrics on 127.0.0.1:";
    // A missing or wrong announcement stops the child and returns before port_ is set.
    if (line.rfind(prefix, 0) != 0 || (metrics && second.rfind(metrics_prefix, 0) != 0)) {
        ADD_FAILURE() << "unexpected first lines \"" << line << "\", \"" << second << "\"; log:\n"
                      << log();
        stop();
        return;
    }
    port_ = std::atoi(line.c_str() + prefix.size());
    if (metrics) metrics_port_ = std::atoi(second.c_str() + metrics_prefix.size());
}

Ttsd::~Ttsd() {
    stop();
    if (!base_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
}

int Ttsd::stop(std::chrono::milliseconds bound) {
    // Sends SIGTERM and polls every 10 ms until bound passes, then falls back to SIGKILL and
    // returns -1. Otherwise it returns the exit code, or -2 for death by signal or when no child
    // runs. Resetting pid_ makes later calls return -2.
    if (pid_ <= 0) return -2;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    pid_t r = 0;
    while ((r = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
        ::usleep(10000);
    if (r == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

std::string Ttsd::log() const {
    std::ifstream in(base_ + "/ttsd.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Bytes Ttsd::read_file(const std::string &relative) const {
    std::ifstream in(root_ + "/" + relative, std::ios::binary);
    // A file that cannot be opened gives an empty result.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool file_exists(const std::string &path) {
    struct stat st {};
    // lstat, not stat, so a dangling symlink still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

RawClient::RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect closes the socket, leaving fd_ at -1 so later sends and receives fail.
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) close();
}

RawClient::~RawClient() {
    close();
}

bool RawClient::send(const Bytes &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE;
        // partial sends loop until every byte is out.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool RawClient::send(const std::string &text) {
    return send(Bytes(text.begin(), text.end()));
}

Bytes RawClient::recv(std::size_t n, std::chrono::milliseconds bound) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    unsigned char buf[65536];
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        // Never asks for more than the bytes still missing, so data past n stays queued for the
        // next call. Timeout, EOF or error return what has arrived so far.
        const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

Bytes RawClient::recv_all(std::chrono::milliseconds bound) {
    Bytes out;
    read_to_end(bound, &out);
    return out;
}

bool RawClient::closed_by_server(std::chrono::milliseconds bound) {
    return read_to_end(bound, nullptr);
}

// Returns true once recv reports the peer's close or an error, and false if bound passes first;
// out, when given, gathers the data read on the way.
bool RawClient::read_to_end(std::chrono::milliseconds bound, Bytes *out) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    unsigned char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r <= 0) return true;
        if (out != nullptr) out->insert(out->end(), buf, buf + r);
    }
    return false;
}

bool RawClient::readable_within(std::chrono::milliseconds bound) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) > 0;
}

void RawClient::shutdown_write() {
    ::shutdown(fd_, SHUT_WR);
}

void RawClient::reset() {
    if (fd_ < 0) return;
    // Linger on with a zero timeout makes close abort the connection with a reset instead of a
    // normal close.
    const linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

wire::RequestHeader header(unsigned kind, int text_len, unsigned format, unsigned b_all) {
    wire::RequestHeader h;
    h.kind = kind;
    h.text_len = text_len;
    h.voice_format = format;
    h.b_all = b_all;
    h.volume = h.speed = h.pitch = 255;
    return h;
}

Bytes header_bytes(const wire::RequestHeader &h) {
    Bytes b(wire::kHeaderSize, 0);
    EXPECT_TRUE(wire::encode_header(h, b));
    return b;
}

Bytes plain_request(const wire::RequestHeader &h, const std::string &text) {
    Bytes b{wire::kModePlain};
    const Bytes head = header_bytes(h);
    b.insert(b.end(), head.begin(), head.end());
    b.insert(b.end(), text.begin(), text.end());
    return b;
}

wire::Response read_response(RawClient &c) {
    const Bytes r = c.recv(wire::kResponseSize);
    // A short read gives the response {-1000, 0, 0} instead of decoding partial bytes.
    if (r.size() != wire::kResponseSize) return {-1000, 0, 0};
    return wire::decode_response(r);
}

std::vector<short> pcm16(const Bytes &bytes, std::size_t from) {
    std::vector<short> s;
    // Little-endian pairs, so the bytes 0x34 0x12 give 0x1234; a trailing odd byte is dropped.
    for (std::size_t i = from; i + 1 < bytes.size(); i += 2)
        s.push_back(static_cast<short>(bytes[i] | (bytes[i + 1] << 8)));
    return s;
}

double rms(const std::vector<short> &samples) {
    // Empty input gives 0 rather than dividing by zero.
    if (samples.empty()) return 0;
    double sum = 0;
    for (const short s : samples)
        sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace tts::e2e
