// Files the clients ask for, always inside the server's root directory.
//
// The directory name is relative: '\' counts as '/', empty and "." parts are
// skipped, and an absolute name or a ".." part is refused. Each part is
// opened without following symbolic links, and missing parts are created, so
// no name can lead outside the root. The file name is one plain part that
// must not be a symbolic link. A file is written under a temporary name
// beside its target and renamed into place once complete.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "result.h"  // kPathRefused, kWriteFailed

namespace ttsd {

class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // 0, or kPathRefused / kWriteFailed.
    int open(int root_fd, std::string_view dir_name, std::string_view file_name);
    bool write(std::span<const unsigned char> bytes);
    bool write_at(std::size_t offset, std::span<const unsigned char> bytes);
    bool commit();  // renames the complete file into place

  private:
    int dir_fd_ = -1;
    int fd_ = -1;
    std::string temp_;
    std::string name_;
};

}  // namespace ttsd
