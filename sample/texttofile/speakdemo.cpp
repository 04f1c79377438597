// speakdemo: makes one request of the text-to-speech library and prints its
// outcome on standard output.
//
//   speakdemo 1 server_ip port text_file dir_name file_name spk_id voice_format
//   speakdemo 2 server_ip port text_file dir_name file_name spk_id voice_format
//               text_format volume speed pitch dict_id
//   speakdemo 3 server_ip port text_file spk_id voice_format bFirst bAll
//   speakdemo 4 server_ip port text_file spk_id voice_format text_format
//               volume speed pitch dict_id bFirst bAll
//   speakdemo 5 server_ip port
//
// Scripts parse what this program prints, so every line and its order is part
// of its interface. The exit status is 255 for a refused command line (no
// arguments, a wrong word count for a known request type, a word of 200 or
// more characters) and when the program runs out of memory; it is 0 otherwise,
// whatever the request's outcome.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ttsapi.h"

namespace {

constexpr std::size_t kArgSize = 200;  // one argument copy, its terminating zero included
constexpr int kRefused = -1;           // exit status 255

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
// A buffer from malloc: the library's voice data, and the text read from a file.
using HeapBuffer = std::unique_ptr<char, FreeDeleter>;

struct FileCloser {
    void operator()(std::FILE *fp) const noexcept { std::fclose(fp); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Zero-filled 200-byte copies of the command-line words. The runners read
// their arguments from these copies only. main refuses a word from argv[1] on
// that does not fit; the program name, which nobody reads, is shortened.
class ArgCopies {
  public:
    ArgCopies(char **argv, int argc) : words_(static_cast<std::size_t>(argc)) {
        for (std::size_t i = 0; i < words_.size(); ++i) {
            const std::size_t n = std::min(std::strlen(argv[i]), kArgSize - 1);
            std::memcpy(words_[i].data(), argv[i], n);
        }
    }
    const char *operator[](std::size_t i) const { return words_[i].data(); }
    int num(std::size_t i) const { return std::atoi(words_[i].data()); }

  private:
    std::vector<std::array<char, kArgSize>> words_;
};

// The usage text, byte for byte as scripts know it. It does not match what
// the program accepts, and must not be corrected: it gives type 8 for the
// status request, which is accepted as type 5, and lists eight words after
// the type for type 4, which takes twelve (it leaves out volume, speed, pitch
// and dict_id). Scripts match these lines, so they stay; the comment at the
// top of this file gives the accepted forms.
void print_usage() {
    static constexpr const char *kTexts[] = {
        "Invalid arg!!!",
        "USAGE: speakdemo request_type argument1, argument2,...\n",
        "[TTSRequestFile]\n\t$./speakdemo 1 server_ip port text_file dir_name file_name spk_id "
        "voice_format\n",
        "[TTSRequestFileEx]\n\t$./speakdemo 2 server_ip port text_file dir_name file_name spk_id "
        "voice_format text_format volume speed pitch dict_id\n",
        "[TTSRequestBuffer]\n\t$./speakdemo 3 server_ip port text_file spk_id voice_format bFirst "
        "bAll\n",
        "[TTSRequestBufferEx]\n\t$./speakdemo 4 server_ip port text_file spk_id voice_format "
        "text_format bFirst bAll\n",
        "[TTSRequestStatus]\n\t$./speakdemo 8 server_ip port\n",
    };
    for (const char *text : kTexts)
        std::puts(text);
}

// Reads the whole file into a zero-terminated buffer. A file that cannot be
// opened, or whose size cannot be measured (a pipe, say), yields no text.
HeapBuffer read_text_file(const char *path) {
    const File fp(std::fopen(path, "r"));
    long length = -1;
    if (fp && std::fseek(fp.get(), 0, SEEK_END) == 0) length = std::ftell(fp.get());
    if (length < 0 || std::fseek(fp.get(), 0, SEEK_SET) != 0) {
        std::puts("The file was not opened");
        return nullptr;
    }
    // The library takes the text length as an int.
    if (length >= INT_MAX) throw std::bad_alloc();
    HeapBuffer text(static_cast<char *>(std::malloc(static_cast<std::size_t>(length) + 1)));
    if (!text) throw std::bad_alloc();
    const std::size_t got = std::fread(text.get(), 1, static_cast<std::size_t>(length), fp.get());
    text.get()[got] = '\0';
    std::printf("Text length : %d\n", static_cast<int>(length));
    return text;
}

// The text of one request, read from its file.
class RequestText {
  public:
    explicit RequestText(const char *path) : text_(read_text_file(path)) {}
    const char *data() const { return text_.get(); }
    // The text is sent up to its first zero byte.
    int length() const { return text_ ? static_cast<int>(std::strlen(text_.get())) : 0; }
    // Frees the text, saying whether there was any.
    void release() {
        std::puts(text_ ? "pText free!!!" : "pText not free!!!");
        text_.reset();
    }

  private:
    HeapBuffer text_;
};

void print_file_outcome(const char *request, int result) {
    if (result == 1) {
        std::printf("%s Success!!!\n", request);
    } else {
        std::printf("%s Failed(%d)\n", request, result);
    }
}

void print_buffer_outcome(const char *request, const HeapBuffer &voice, int result) {
    if (voice) {
        std::printf("%s Success!!!\n", request);
    } else {
        std::printf("%s Failed(%d)!!!\n", request, result);
    }
}

void run_file(char **argv) {
    const ArgCopies arg(argv, 9);
    RequestText text(arg[4]);
    const int result = TTSRequestFile(arg[2], arg.num(3), text.data(), text.length(), arg[5],
                                      arg[6], arg.num(7), arg.num(8));
    print_file_outcome("TTSRequestFile", result);
    text.release();
}

void run_file_ex(char **argv) {
    const ArgCopies arg(argv, 14);
    RequestText text(arg[4]);
    const int result = TTSRequestFileEx(arg[2], arg.num(3), text.data(), text.length(), arg[5],
                                        arg[6], arg.num(7), arg.num(8), arg.num(9), arg.num(10),
                                        arg.num(11), arg.num(12), arg.num(13));
    print_file_outcome("TTSRequestFileEx", result);
    text.release();
}

// The buffer runners take one record and stop there: a connection the library
// keeps open for further records ends with the process.
void run_buffer(char **argv) {
    int sockfd = -1;
    int voice_len = 0;
    int result = 0;
    const ArgCopies arg(argv, 9);
    RequestText text(arg[4]);
    const HeapBuffer voice(TTSRequestBuffer(&sockfd, arg[2], arg.num(3), text.data(), text.length(),
                                            &voice_len, arg.num(5), arg.num(6), arg.num(7),
                                            arg.num(8), &result));
    text.release();
    print_buffer_outcome("TTSRequestBuffer", voice, result);
}

void run_buffer_ex(char **argv) {
    int sockfd = -1;
    int voice_len = 0;
    int result = 0;
    const ArgCopies arg(argv, 14);
    RequestText text(arg[4]);
    const HeapBuffer voice(TTSRequestBufferEx(&sockfd, arg[2], arg.num(3), text.data(),
                                              text.length(), &voice_len, arg.num(5), arg.num(6),
                                              arg.num(7), arg.num(8), arg.num(9), arg.num(10),
                                              arg.num(11), arg.num(12), arg.num(13), &result));
    text.release();
    print_buffer_outcome("TTSRequestBufferEx", voice, result);
}

void run_status(char **argv) {
    const ArgCopies arg(argv, 4);
    const int result = TTSRequestStatus(arg[2], arg.num(3));
    std::puts(result == 1 ? "Service On" : "Service Off");
}

struct RequestType {
    int argc;
    const char *line;
    void (*run)(char **argv);
};

// Indexed by request type - 1.
constexpr RequestType kRequestTypes[] = {
    {9, "TTSRequestFile...", run_file},     {14, "TTSRequestFileEx...", run_file_ex},
    {9, "TTSRequestBuffer...", run_buffer}, {14, "TTSRequestBufferEx...", run_buffer_ex},
    {4, "TTSRequestStatus...", run_status},
};

bool words_fit(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strlen(argv[i]) >= kArgSize) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    int status = 0;
    try {
        status = [&] {
            if (argc < 2) {
                print_usage();
                return kRefused;
            }
            const int kind = std::atoi(argv[1]);
            if (kind < 1 || kind > 5) {
                print_usage();
                return 0;
            }
            const RequestType &type = kRequestTypes[kind - 1];
            if (argc != type.argc || !words_fit(argc, argv)) {
                print_usage();
                return kRefused;
            }
            std::puts(type.line);
            type.run(argv);
            return 0;
        }();
    } catch (const std::bad_alloc &) {
        std::puts("speakdemo: out of memory");
        status = kRefused;
    }
    std::fflush(stdout);
    return status;
}
