// Files the clients ask for, always inside the server's root directory.
//
// The directory name is relative: '\' counts as '/', empty and "." parts are
// skipped, and an absolute name or a ".." part is refused. Each part is
// opened without following symbolic links, and missing parts are created, so
// no name can lead outside the root. The file name is one plain part that
// must not be a symbolic link.
//
// A file is written in the server's private staging folder below the root
// (kStagingName, which no request can name) and renamed into place once
// complete, so a half-written file is never seen under its name, and the
// server can always remove what it did not finish, whatever happens to the
// target directory meanwhile. Each running server has a folder of its own in
// there, locked while it runs; at start-up a server removes the folders of
// servers that are gone (a crash leaves its partial files behind).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace ttsd {

inline constexpr int kPathRefused = -8;   // result code of a refused name
inline constexpr int kWriteFailed = -13;  // result code of a failed write

inline constexpr char kStagingName[] = ".ttsd-staging";

// The root directory and this server's staging folder in it.
class Root {
  public:
    Root() = default;
    ~Root();  // removes this server's staging folder
    Root(const Root &) = delete;
    Root &operator=(const Root &) = delete;

    // Creates `path` when missing (not its parents), proves that files can be
    // made in it, makes this server's staging folder and sweeps the leftovers
    // of servers that are gone. False with a message naming the path and the
    // error.
    bool open(const std::string &path, std::string &error);

    int fd() const { return fd_; }
    int staging_fd() const { return own_fd_; }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
    std::string own_;   // name of this server's folder in the staging folder
    int fd_ = -1;       // the root
    int staging_ = -1;  // the staging folder
    int own_fd_ = -1;   // this server's folder in it, locked while open
};

class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();  // an uncommitted file is removed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // 0, or kPathRefused / kWriteFailed. Every failure to write logs the
    // file's path and the reason on stderr.
    int open(const Root &root, std::string_view dir_name, std::string_view file_name);
    bool write(std::span<const unsigned char> bytes);
    bool write_at(std::size_t offset, std::span<const unsigned char> bytes);
    bool commit();  // renames the complete file into place

  private:
    bool failed(const char *what, int err);  // logs once; false
    void discard();

    int staging_fd_ = -1;
    int dir_fd_ = -1;
    int fd_ = -1;
    bool logged_ = false;
    std::string temp_;
    std::string name_;
    std::string shown_;  // the path for the log
};

}  // namespace ttsd
