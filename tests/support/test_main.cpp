// The main of every test binary: GoogleTest, plus a check that no test leaves
// a descriptor open. (Memory is checked by LeakSanitizer in the sanitizer
// build.)
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fake_server.h"

namespace {

class DescriptorCheck : public ::testing::EmptyTestEventListener {
  public:
    void OnTestStart(const ::testing::TestInfo &) override { before_ = tts::test::open_fd_count(); }
    void OnTestEnd(const ::testing::TestInfo &info) override {
        const int after = tts::test::open_fd_count();
        if (after != before_) {
            leaks_.push_back(std::string(info.test_suite_name()) + "." + info.name() + ": " +
                             std::to_string(before_) + " descriptors before, " +
                             std::to_string(after) + " after");
        }
    }
    void OnTestProgramEnd(const ::testing::UnitTest &) override {
        for (const auto &l : leaks_)
            std::fprintf(stderr, "descriptor leak: %s\n", l.c_str());
    }
    bool clean() const { return leaks_.empty(); }

  private:
    int before_ = 0;
    std::vector<std::string> leaks_;
};

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto owned = std::make_unique<DescriptorCheck>();
    const DescriptorCheck *check = owned.get();
    // GoogleTest's listener list takes ownership.
    ::testing::UnitTest::GetInstance()->listeners().Append(owned.release());
    const int rc = RUN_ALL_TESTS();
    return rc != 0 || !check->clean() ? 1 : 0;
}
