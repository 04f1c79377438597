// Runs a built program as a child process, as a user would: its standard
// output and standard error captured, its exit status, a bounded wait.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <string>
#include <vector>

namespace tts::test {

struct Outcome {
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
    int status = -1;  // exit status; -1 when it did not exit by itself in time
};

// Runs `path` with `args` after the program name. `as_limit`, when not 0,
// bounds the child's address space. A run that outlasts `bound` is killed and
// reported as a test failure.
Outcome run_program(const std::string &path, const std::vector<std::string> &args,
                    rlim_t as_limit = 0,
                    std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace tts::test
