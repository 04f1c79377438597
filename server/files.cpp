#include "files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ttsd {

namespace {

int open_dir_at(int dir_fd, const std::string &part) {
    return ::openat(dir_fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool plain_part(std::string_view part) {
    return !part.empty() && part != "." && part != ".." &&
           part.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Opens root/dir_name, creating missing parts; the descriptor, or a negative
// result code.
int open_dir(int root_fd, std::string_view dir_name) {
    if (!dir_name.empty() && (dir_name.front() == '/' || dir_name.front() == '\\'))
        return kPathRefused;
    int cur = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    if (cur < 0) return kWriteFailed;
    std::size_t i = 0;
    while (i <= dir_name.size()) {
        std::size_t j = dir_name.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = dir_name.size();
        const std::string part(dir_name.substr(i, j - i));
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.find('\0') != std::string::npos) {
            ::close(cur);
            return kPathRefused;
        }
        int next = open_dir_at(cur, part);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(cur, part.c_str(), 0755) != 0 && errno != EEXIST) {
                ::close(cur);
                return kWriteFailed;
            }
            next = open_dir_at(cur, part);
        }
        ::close(cur);
        if (next < 0) return errno == ELOOP || errno == ENOTDIR ? kPathRefused : kWriteFailed;
        cur = next;
    }
    return cur;
}

}  // namespace

OutputFile::~OutputFile() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlinkat(dir_fd_, temp_.c_str(), 0);
    }
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

int OutputFile::open(int root_fd, std::string_view dir_name, std::string_view file_name) {
    if (!plain_part(file_name)) return kPathRefused;
    const int dir = open_dir(root_fd, dir_name);
    if (dir < 0) return dir;
    dir_fd_ = dir;
    name_ = std::string(file_name);
    struct stat st {};
    if (::fstatat(dir_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return kPathRefused;  // a link could lead anywhere
    unsigned tag = 0;
    if (::getrandom(&tag, sizeof tag, 0) != sizeof tag) tag = static_cast<unsigned>(::getpid());
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%08x.part", tag);
    temp_ = "." + name_.substr(0, 200) + suffix;
    fd_ = ::openat(dir_fd_, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0644);
    return fd_ < 0 ? kWriteFailed : 0;
}

bool OutputFile::write(std::span<const unsigned char> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool OutputFile::write_at(std::size_t offset, std::span<const unsigned char> bytes) {
    return ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
           static_cast<ssize_t>(bytes.size());
}

bool OutputFile::commit() {
    const bool ok =
        ::close(fd_) == 0 && ::renameat(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str()) == 0;
    if (!ok) ::unlinkat(dir_fd_, temp_.c_str(), 0);
    fd_ = -1;
    return ok;
}

}  // namespace ttsd
