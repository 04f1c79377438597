// The web page's files, compiled in from web/page/ by the build (embed.cmake).
#pragma once

#include <cstddef>
#include <string_view>

namespace ttsweb {

struct PageFile {
    const char *path;  // "/" for index.html, else "/NAME"
    const char *type;  // Content-Type
    const unsigned char *data;
    std::size_t size;
};

// The file served at `path`, or nullptr.
const PageFile *find_page_file(std::string_view path);

}  // namespace ttsweb
