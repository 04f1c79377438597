// The engine pool's queue, which needs no engine: the first-come order of
// jobs, paused ones included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pool.h"

namespace {

TEST(ServerPoolQueue, JobsRunInTheOrderTheyCame) {
    ttsd::Pool pool;  // one worker slot; no engine needed for the queue
    auto a = pool.enter();
    auto b = pool.enter();
    auto c = pool.enter();
    auto d = pool.enter();
    EXPECT_TRUE(a.wait(std::chrono::milliseconds(0)));
    EXPECT_FALSE(c.wait(std::chrono::milliseconds(0)));
    EXPECT_EQ(pool.running(), 1u);
    EXPECT_EQ(pool.queued(), 3u);
    b.leave();  // gave up while waiting
    EXPECT_FALSE(d.wait(std::chrono::milliseconds(0))) << "d overtook c";
    a.leave();
    EXPECT_FALSE(d.wait(std::chrono::milliseconds(0))) << "d overtook c";
    EXPECT_TRUE(c.wait(std::chrono::milliseconds(0)));
    EXPECT_EQ(pool.queued(), 1u);
    c.leave();
    EXPECT_TRUE(d.wait(std::chrono::milliseconds(0)));
    EXPECT_EQ(pool.queued(), 0u);
    EXPECT_EQ(pool.running(), 1u);
}

// A paused job gives its slot to the next in line, is counted as paused (not
// queued) until it runs again, and when it resumes takes its place by arrival:
// ahead of jobs that came after it, behind those that came before.
TEST(ServerPoolQueue, APausedJobGivesItsSlotUpAndResumesInItsPlace) {
    using std::chrono::milliseconds;
    ttsd::Pool pool;  // one worker slot
    auto early = pool.enter();
    auto a = pool.enter();
    auto b = pool.enter();
    ASSERT_TRUE(early.wait(milliseconds(0)));
    early.pause();
    EXPECT_EQ(pool.paused(), 1u);
    EXPECT_EQ(pool.running(), 0u);
    ASSERT_TRUE(a.wait(milliseconds(0))) << "the paused job kept its slot";
    auto late = pool.enter();
    a.pause();
    EXPECT_EQ(pool.paused(), 2u);
    a.resume();      // behind nobody: it came before b and late
    early.resume();  // ahead of a
    EXPECT_EQ(pool.paused(), 2u);
    EXPECT_EQ(pool.queued(), 2u) << "resuming jobs are not new jobs in the queue";
    EXPECT_FALSE(a.wait(milliseconds(0))) << "a overtook the job that came first";
    EXPECT_FALSE(b.wait(milliseconds(0)));
    ASSERT_TRUE(early.wait(milliseconds(0)));
    EXPECT_EQ(pool.paused(), 1u);
    early.leave();
    EXPECT_FALSE(b.wait(milliseconds(0))) << "b overtook a";
    ASSERT_TRUE(a.wait(milliseconds(0)));
    a.pause();
    a.leave();  // a paused job that ends
    EXPECT_EQ(pool.paused(), 0u);
    EXPECT_FALSE(late.wait(milliseconds(0))) << "late overtook b";
    ASSERT_TRUE(b.wait(milliseconds(0)));
    b.leave();
    ASSERT_TRUE(late.wait(milliseconds(0)));
    EXPECT_EQ(pool.queued(), 0u);
    EXPECT_EQ(pool.running(), 1u);
}

}  // namespace
