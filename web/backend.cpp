/*
 * Turns the library's buffer request calls into a sequence of records: start sends the text with
 * first=1 and reads the first record, and each next reads one more record on the same socket with
 * first=0. call copies the voice buffer and mark array the library returns, both freed with
 * std::free, into a Record. The socket and key slot persist between calls in sockfd_ and key_ and
 * are released by close as soon as a result other than TTS_MORE arrives.
 */
#include "backend.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace ttsweb {

int Exchange::start(const Upstream &up, const SpeakRequest &req, Record &first) {
    // Releases any earlier exchange's socket and key before this object is reused.
    close();
    ssml_ = req.ssml;
    encrypt_ = req.encrypt;
    // The library takes the length as an int, so a longer text is refused before any connection is
    // made.
    if (req.text.size() > static_cast<std::size_t>(INT_MAX)) return TTS_ERR_TEXT;
    return call(1, &up, &req, first);
}

int Exchange::next(Record &out) {
    // After the exchange has ended, further reads report TTS_SUCCESS and leave `out` untouched.
    if (!open()) return TTS_SUCCESS;
    return call(0, nullptr, nullptr, out);
}

int Exchange::call(int first, const Upstream *up, const SpeakRequest *req, Record &out) {
    const char *host = up ? up->host.c_str() : nullptr;
    const int port = up ? up->port : 0;
    const char *text = req ? req->text.c_str() : nullptr;
    const int text_len = req ? static_cast<int>(req->text.size()) : 0;
    const int speaker = req ? req->speaker : 0;
    const int format = req ? req->voice_format : 0;
    const int speed = req ? req->speed : -1;
    // With encryption the same key slot is handed to every call of the exchange; close frees it.
    char **key = encrypt_ ? &key_ : nullptr;
    int len = 0;
    int ret = 0;
    using Owned = std::unique_ptr<char, decltype(&std::free)>;
    Owned data(nullptr, &std::free);
    out.voice.clear();
    out.marks.clear();
    if (ssml_) {
        int count = 0;
        MarkEntry *raw = nullptr;
        data.reset(_TTSRequestBufferSSMLEx(&sockfd_, host, port, text, text_len, &len, speaker,
                                           format, -1, speed, -1, -1, &count, &raw, first, &ret,
                                           key));
        const std::unique_ptr<MarkEntry, decltype(&std::free)> marks(raw, &std::free);
        for (int i = 0; marks && i < count; ++i) {
            const MarkEntry &m = marks.get()[i];
            out.marks.push_back({m.value1, m.value2, m.value3, m.mark_name});
        }
    } else {
        // Delivery mode 1: the server pushes its records as it makes them.
        data.reset(_TTSRequestBufferEx(&sockfd_, host, port, text, text_len, &len, speaker, format,
                                       0, -1, speed, -1, -1, first, 1, &ret, key));
    }
    if (data && len > 0) out.voice.assign(data.get(), data.get() + len);
    // Any final or failed result closes the socket, so open() turns false and later next() calls
    // report success.
    if (ret != TTS_MORE) close();
    return ret;
}

Exchange::Wait Exchange::wait(int client_fd, clock::time_point deadline) const {
    // Loops because poll can be interrupted; a timeout with no event goes round again, and once no
    // time is left the result is Late.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return Wait::Late;
        pollfd fds[2] = {{sockfd_, POLLIN, 0}, {client_fd, POLLRDHUP, 0}};
        const int timeout = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
        const int n = ::poll(fds, client_fd >= 0 ? 2 : 1, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Wait::Ready;  // the read that follows reports the failure
        if (client_fd >= 0 && fds[1].revents != 0) return Wait::Hangup;
        if (fds[0].revents != 0) return Wait::Ready;
    }
}

void Exchange::close() noexcept {
    if (sockfd_ >= 0) CloseKQSocket(sockfd_);
    sockfd_ = -1;
    std::free(key_);
    key_ = nullptr;
}

int status(const Upstream &up) {
    return TTSRequestStatus(up.host.c_str(), up.port);
}

}  // namespace ttsweb
