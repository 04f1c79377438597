// The engine pool's queue, which needs no engine: the first-come order of
// jobs, paused ones included, and the wake-ups that tell a waiting job its
// turn has come (or room has freed) instead of a look every few milliseconds.
#include <poll.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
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

// ---- wake-ups ----

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Whatever frees the only slot signals the next in line, and only it: a job
// sleeping in poll() on its wake descriptor learns its turn has come.
TEST(ServerPoolWake, TheNextInLineIsWokenWhenTheSlotFrees) {
    using std::chrono::milliseconds;
    struct Case {
        const char *what;
        std::function<void(ttsd::Pool::Turn &)> free;
    };
    const Case cases[] = {
        {"the running job ends", [](ttsd::Pool::Turn &t) { t.leave(); }},
        {"the running job pauses", [](ttsd::Pool::Turn &t) { t.pause(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ttsd::Pool pool;  // one worker slot
        auto a = pool.enter();
        auto b = pool.enter();
        auto later = pool.enter();
        ASSERT_GE(b.wake_fd(), 0);
        ASSERT_TRUE(a.wait(milliseconds(0)));
        b.clear_wake();
        later.clear_wake();
        EXPECT_FALSE(readable(b.wake_fd())) << "woken while the slot was taken";
        c.free(a);
        EXPECT_TRUE(readable(b.wake_fd()));
        EXPECT_FALSE(readable(later.wake_fd())) << "woken behind another";
        ASSERT_TRUE(b.wait(milliseconds(0)));
    }
}

// A paused job that resumes is woken once it is first in line and the slot
// is free; a job that leaves the line hands the wake-up to the one behind.
TEST(ServerPoolWake, AResumedJobIsWokenInItsPlace) {
    using std::chrono::milliseconds;
    ttsd::Pool pool;
    auto early = pool.enter();
    auto b = pool.enter();
    auto c = pool.enter();
    ASSERT_TRUE(early.wait(milliseconds(0)));
    early.pause();
    ASSERT_TRUE(b.wait(milliseconds(0)));
    early.resume();
    early.clear_wake();
    EXPECT_FALSE(readable(early.wake_fd())) << "woken while b runs";
    b.leave();
    EXPECT_TRUE(readable(early.wake_fd()));
    c.clear_wake();
    early.leave();  // gave up while first in line
    EXPECT_TRUE(readable(c.wake_fd()));
}

// A job blocked in wait() returns as soon as the slot frees: it waits for
// the wake-up, not for its bound (here far longer than the test may take).
TEST(ServerPoolWake, ABlockedWaitReturnsWhenTheSlotFrees) {
    using std::chrono::milliseconds;
    ttsd::Pool pool;
    auto a = pool.enter();
    auto b = pool.enter();
    ASSERT_TRUE(a.wait(milliseconds(0)));
    auto waited = std::async(std::launch::async, [&b] { return b.wait(milliseconds(600000)); });
    a.leave();
    EXPECT_TRUE(waited.get());
    EXPECT_EQ(pool.running(), 1u);
}

// Room waiters: each is signalled once by the next wake_all() and then
// forgotten; one that stopped waiting is not signalled.
TEST(ServerPoolWake, RoomWaitersAreSignalledOnce) {
    ttsd::Waiters waiters;
    const ttsd::Wake one, two, gone;
    auto e1 = waiters.add(one.fd());
    auto e2 = waiters.add(two.fd());
    { auto e3 = waiters.add(gone.fd()); }  // stopped waiting
    waiters.wake_all();
    EXPECT_TRUE(readable(one.fd()));
    EXPECT_TRUE(readable(two.fd()));
    EXPECT_FALSE(readable(gone.fd()));
    one.clear();
    waiters.wake_all();
    EXPECT_FALSE(readable(one.fd())) << "signalled again without waiting again";
    e1 = waiters.add(one.fd());
    waiters.wake_all();
    EXPECT_TRUE(readable(one.fd()));
}

}  // namespace
