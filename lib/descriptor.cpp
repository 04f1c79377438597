/*
 * Closes descriptors while keeping errno, so a caller can still report the error that led to the
 * close.
 */
#include "descriptor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tts {

void close_socket(int fd) noexcept {
    if (fd < 0) return;
    const int saved = errno;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    errno = saved;
}

void close_fd(int fd) noexcept {
    if (fd < 0) return;
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

int shutdown_close(int fd) {
    // Unlike the two above, errno may change here.
    if (fd == -1) return -1;
    ::shutdown(fd, SHUT_RDWR);
    return ::close(fd);
}

}  // namespace tts
