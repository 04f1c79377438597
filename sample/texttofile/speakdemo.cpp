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
#include <utility>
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

// The text of the current request; empty until FileRead has run.
HeapBuffer pText;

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

int Usage() {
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
    return 1;
}

// Reads the whole file into a zero-terminated buffer. A file that cannot be
// opened, or whose size cannot be measured (a pipe, say), yields no text.
HeapBuffer FileRead(const char *inFile) {
    const File fp(std::fopen(inFile, "r"));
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

// The text is sent up to its first zero byte.
int text_len() {
    return pText ? static_cast<int>(std::strlen(pText.get())) : 0;
}

// Frees the text, saying whether there was any.
void release_text() {
    std::puts(pText ? "pText free!!!" : "pText not free!!!");
    pText.reset();
}

void print_file_outcome(const char *request, int nRet, std::array<char, kArgSize> &strErr) {
    if (nRet == 1) {
        std::printf("%s Success!!!\n", request);
    } else {
        std::snprintf(strErr.data(), strErr.size(), "%s Failed(%d)\n", request, nRet);
        std::fputs(strErr.data(), stdout);
    }
}

void print_buffer_outcome(const char *request, HeapBuffer pData, int nRet) {
    if (pData) {
        std::printf("%s Success!!!\n", request);
    } else {
        std::printf("%s Failed(%d)!!!\n", request, nRet);
    }
}

int _TTSFile(char **argv) {
    std::array<char, kArgSize> strErr{};
    const ArgCopies strArg(argv, 9);
    pText = FileRead(strArg[4]);
    const int nRet = TTSRequestFile(strArg[2], strArg.num(3), pText.get(), text_len(), strArg[5],
                                    strArg[6], strArg.num(7), strArg.num(8));
    print_file_outcome("TTSRequestFile", nRet, strErr);
    release_text();
    return 1;
}

int _TTSFileEx(char **argv) {
    std::array<char, kArgSize> strErr{};
    const ArgCopies strArg(argv, 14);
    pText = FileRead(strArg[4]);
    const int nRet =
        TTSRequestFileEx(strArg[2], strArg.num(3), pText.get(), text_len(), strArg[5], strArg[6],
                         strArg.num(7), strArg.num(8), strArg.num(9), strArg.num(10),
                         strArg.num(11), strArg.num(12), strArg.num(13));
    print_file_outcome("TTSRequestFileEx", nRet, strErr);
    release_text();
    return 1;
}

// The buffer runners take one record and stop there: a connection the library
// keeps open for further records ends with the process.
int _TTSBuffer(char **argv) {
    int sockfd = -1;
    int nVoiceLen = 0;
    int nRet = 0;
    const ArgCopies strArg(argv, 9);
    pText = FileRead(strArg[4]);
    HeapBuffer pData(TTSRequestBuffer(&sockfd, strArg[2], strArg.num(3), pText.get(), text_len(),
                                      &nVoiceLen, strArg.num(5), strArg.num(6), strArg.num(7),
                                      strArg.num(8), &nRet));
    release_text();
    print_buffer_outcome("TTSRequestBuffer", std::move(pData), nRet);
    return 1;
}

int _TTSBufferEx(char **argv) {
    int sockfd = -1;
    int nVoiceLen = 0;
    int nRet = 0;
    const ArgCopies strArg(argv, 14);
    pText = FileRead(strArg[4]);
    HeapBuffer pData(TTSRequestBufferEx(&sockfd, strArg[2], strArg.num(3), pText.get(), text_len(),
                                        &nVoiceLen, strArg.num(5), strArg.num(6), strArg.num(7),
                                        strArg.num(8), strArg.num(9), strArg.num(10),
                                        strArg.num(11), strArg.num(12), strArg.num(13), &nRet));
    release_text();
    print_buffer_outcome("TTSRequestBufferEx", std::move(pData), nRet);
    return 1;
}

int _TTSStatus(char **argv) {
    const ArgCopies strArg(argv, 4);
    const int nRet = TTSRequestStatus(strArg[2], strArg.num(3));
    std::puts(nRet == 1 ? "Service On" : "Service Off");
    return 1;
}

struct RequestType {
    int argc;
    const char *line;
    int (*runner)(char **argv);
};

// Indexed by request type - 1.
constexpr RequestType kRequestTypes[] = {
    {9, "TTSRequestFile...", _TTSFile},     {14, "TTSRequestFileEx...", _TTSFileEx},
    {9, "TTSRequestBuffer...", _TTSBuffer}, {14, "TTSRequestBufferEx...", _TTSBufferEx},
    {4, "TTSRequestStatus...", _TTSStatus},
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
                Usage();
                return kRefused;
            }
            const int nKind = std::atoi(argv[1]);
            if (nKind < 1 || nKind > 5) {
                Usage();
                return 0;
            }
            const RequestType &type = kRequestTypes[nKind - 1];
            if (argc != type.argc || !words_fit(argc, argv)) {
                Usage();
                return kRefused;
            }
            std::puts(type.line);
            type.runner(argv);
            return 0;
        }();
    } catch (const std::bad_alloc &) {
        std::puts("speakdemo: out of memory");
        status = kRefused;
    }
    std::fflush(stdout);
    return status;
}
