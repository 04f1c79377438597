/*
 * Manages the output root and the files written under it. Root::open creates the root and a
 * staging folder in it, then makes a randomly named run folder holding an exclusive flock. It also
 * removes other run folders whose lock can be taken. OutputFile resolves a relative directory one
 * part at a time with openat and O_NOFOLLOW, refusing absolute paths, "..", NUL bytes and the
 * staging folder. It writes to a temporary ".part" file in the staging folder and renames it into
 * place on commit, so the final name only ever names a finished file. Calls go open, write or
 * write_at, then commit; the destructor discards anything uncommitted.
 */
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace ttsd {

namespace {

int open_dir_at(int dir_fd, const char *part) {
    // With O_NOFOLLOW and O_DIRECTORY, a symlink fails with ELOOP and a plain file with ENOTDIR;
    // open_dir maps both to kPathRefused.
    return ::openat(dir_fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool plain_part(std::string_view part) {
    // The view has length 3, so NUL is among the refused characters along with '/' and '\\'.
    return !part.empty() && part != "." && part != ".." &&
           part.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string reason(int err) {
    return std::strerror(err);
}

// A random name that no other file of the staging folder has yet.
std::string random_name(const char *prefix, const char *suffix) {
    unsigned long long tag = 0;
    // If getrandom fails, the fallback is the pid shifted into the high half XORed with the time.
    // The name is the prefix, 16 hex digits and the suffix.
    if (::getrandom(&tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag))
        tag = static_cast<unsigned long long>(::getpid()) << 32 ^
              static_cast<unsigned long long>(::time(nullptr));
    char name[64];
    std::snprintf(name, sizeof name, "%s%016llx%s", prefix, tag, suffix);
    return name;
}

// Calls `fn` with the name of every entry of a directory but "." and "..".
template <class Fn>
void for_each_entry(int dir_fd, Fn fn) {
    // fdopendir takes ownership of the descriptor it gets and closedir closes it, so a duplicate
    // is used and dir_fd stays open for the caller.
    const int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    DIR *d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return;
    }
    while (const dirent *e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") fn(e->d_name);
    }
    ::closedir(d);
}

// Removes every entry of a directory that is not a directory itself.
void remove_files(int dir_fd) {
    // With flags 0, unlinkat fails on directories, so subfolders are left in place.
    for_each_entry(dir_fd, [&](const char *name) { ::unlinkat(dir_fd, name, 0); });
}

// Removes the folders of servers that are gone from the staging folder: a
// folder whose lock can be taken has no server any more. Stray files go too.
void sweep(int staging_fd, const std::string &own) {
    for_each_entry(staging_fd, [&](const char *name) {
        if (name == own) return;
        const int sub = open_dir_at(staging_fd, name);
        if (sub < 0) {
            ::unlinkat(staging_fd, name, 0);
            return;
        }
        // A non-blocking lock that succeeds means no live server holds this folder. Closing `sub`
        // below releases the lock.
        if (::flock(sub, LOCK_EX | LOCK_NB) == 0) {
            remove_files(sub);
            ::unlinkat(staging_fd, name, AT_REMOVEDIR);
        }
        ::close(sub);
    });
}

struct DirResult {
    int fd = -1;        // the directory, or a negative result code
    int err = 0;        // errno of a failure to write
    std::string shown;  // the clean relative path, for the log
};

// Opens root/dir_name, creating missing parts.
DirResult open_dir(int root_fd, std::string_view dir_name) {
    DirResult r;
    // A leading separator makes the path absolute, so it is refused.
    if (!dir_name.empty() && (dir_name.front() == '/' || dir_name.front() == '\\')) {
        r.fd = kPathRefused;
        return r;
    }
    int cur = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    if (cur < 0) {
        r.fd = kWriteFailed;
        r.err = errno;
        return r;
    }
    std::size_t i = 0;
    // `<=` lets the last part be handled. Empty and "." parts from "a//b", "a/./b" or a trailing
    // separator are skipped, so "a/./b/" opens a then b and shows "a/b/".
    while (i <= dir_name.size()) {
        std::size_t j = dir_name.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = dir_name.size();
        const std::string part(dir_name.substr(i, j - i));
        i = j + 1;
        if (part.empty() || part == ".") continue;
        // The staging name is refused only as the first part, the one directly under the root.
        const bool staging = r.shown.empty() && part == kStagingName;
        if (part == ".." || part.find('\0') != std::string::npos || staging) {
            ::close(cur);
            r.fd = kPathRefused;
            return r;
        }
        r.shown += part + "/";
        int next = open_dir_at(cur, part.c_str());
        if (next < 0 && errno == ENOENT) {
            // EEXIST is tolerated in case another process created the folder between the open and
            // the mkdir; the open is then retried.
            if (::mkdirat(cur, part.c_str(), 0755) != 0 && errno != EEXIST) {
                r.err = errno;
                ::close(cur);
                r.fd = kWriteFailed;
                return r;
            }
            next = open_dir_at(cur, part.c_str());
        }
        // Saved because close() below may change errno.
        const int err = errno;
        ::close(cur);
        if (next < 0) {
            r.fd = err == ELOOP || err == ENOTDIR ? kPathRefused : kWriteFailed;
            r.err = err;
            return r;
        }
        cur = next;
    }
    r.fd = cur;
    return r;
}

}  // namespace

Root::~Root() {
    if (own_fd_ >= 0) {
        // Only the files of the run folder are removed; the folder removal then fails if
        // subfolders remain.
        remove_files(own_fd_);
        ::unlinkat(staging_, own_.c_str(), AT_REMOVEDIR);
        ::close(own_fd_);
    }
    if (staging_ >= 0) ::close(staging_);
    if (fd_ >= 0) ::close(fd_);
}

bool Root::open(const std::string &path, std::string &error) {
    path_ = path;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create the root directory " + path + ": " + reason(errno);
        return false;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        error = "cannot open the root directory " + path + ": " + reason(errno);
        return false;
    }
    if (::mkdirat(fd_, kStagingName, 0700) != 0 && errno != EEXIST) {
        error = "cannot write in the root directory " + path + ": " + reason(errno);
        return false;
    }
    const std::string staging_path = path + "/" + kStagingName;
    staging_ = open_dir_at(fd_, kStagingName);
    if (staging_ < 0) {
        error = "cannot open the staging folder " + staging_path + ": " + reason(errno);
        return false;
    }
    // Servers sharing a root take turns here, so none sweeps the folder that
    // another has made but not locked yet.
    ::flock(staging_, LOCK_EX);
    // Releases the staging lock on every return below, including the error paths.
    struct Unlock {
        int fd;
        ~Unlock() { ::flock(fd, LOCK_UN); }
    } unlock{staging_};
    // Up to 8 names are tried; only EEXIST moves on to a new name.
    for (int tries = 0; own_fd_ < 0 && tries < 8; ++tries) {
        const std::string name = random_name("run-", "");
        if (::mkdirat(staging_, name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            error = "cannot write in the root directory " + path + ": " + reason(errno);
            return false;
        }
        own_ = name;
        own_fd_ = open_dir_at(staging_, name.c_str());
        // Holding this lock is what makes other servers' sweeps skip this folder.
        if (own_fd_ < 0 || ::flock(own_fd_, LOCK_EX | LOCK_NB) != 0) {
            error = "cannot open the staging folder " + staging_path + ": " + reason(errno);
            return false;
        }
    }
    if (own_fd_ < 0) {
        error = "cannot make a folder in " + staging_path;
        return false;
    }
    // Runs while the staging lock is still held and after the own folder is locked.
    sweep(staging_, own_);
    return true;
}

OutputFile::~OutputFile() {
    discard();
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

// Can be called more than once; after commit, temp_ is empty, so nothing is unlinked.
void OutputFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlinkat(staging_fd_, temp_.c_str(), 0);
    temp_.clear();
}

bool OutputFile::failed(const char *what, int err) {
    // Only the first failure of a file is logged. Returning false lets callers end with `return
    // failed(...)`.
    if (!logged_)
        std::fprintf(stderr, "ttsd: cannot write %s: %s (%s)\n", shown_.c_str(),
                     reason(err).c_str(), what);
    logged_ = true;
    return false;
}

int OutputFile::open(const Root &root, std::string_view dir_name, std::string_view file_name) {
    if (!plain_part(file_name)) return kPathRefused;
    DirResult dir = open_dir(root.fd(), dir_name);
    // shown_ is set before any check, so later failure messages name the full requested path.
    shown_ = root.path() + "/" + dir.shown + std::string(file_name);
    if (dir.fd < 0) {
        if (dir.fd == kWriteFailed) failed("directory", dir.err);
        return dir.fd;
    }
    dir_fd_ = dir.fd;
    name_ = std::string(file_name);
    // Keeps a file from taking the staging folder's name directly in the root.
    if (dir.shown.empty() && name_ == kStagingName) return kPathRefused;
    struct stat st {};
    if (::fstatat(dir_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return kPathRefused;  // a link could lead anywhere
    staging_fd_ = root.staging_fd();
    for (int tries = 0; fd_ < 0 && tries < 8; ++tries) {
        const std::string temp = random_name("", ".part");
        // O_EXCL never opens an existing file: a name collision gives EEXIST and another name is
        // tried.
        fd_ = ::openat(staging_fd_, temp.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ >= 0) {
            temp_ = temp;
        } else if (errno != EEXIST) {
            failed("create", errno);
            return kWriteFailed;
        }
    }
    return fd_ < 0 ? kWriteFailed : 0;
}

bool OutputFile::write(std::span<const unsigned char> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes is reported as ENOSPC rather than looping forever.
        if (n <= 0) return failed("write", n < 0 ? errno : ENOSPC);
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool OutputFile::write_at(std::size_t offset, std::span<const unsigned char> bytes) {
    // One pwrite; a short write is not retried and counts as a failure.
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n == static_cast<ssize_t>(bytes.size())) return true;
    return failed("write", n < 0 ? errno : ENOSPC);
}

bool OutputFile::commit() {
    // Closing first lets an error reported at close fail the commit before the file gets its final
    // name.
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) {
        failed("close", errno);
        discard();
        return false;
    }
    // Moves the temporary file out of the staging folder into place, replacing any existing file
    // of that name.
    if (::renameat(staging_fd_, temp_.c_str(), dir_fd_, name_.c_str()) != 0) {
        failed("rename", errno);
        discard();
        return false;
    }
    // Cleared so the destructor's discard() does not unlink the committed file.
    temp_.clear();
    return true;
}

}  // namespace ttsd
