// The processor count follows the affinity mask, not the machine.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "platform/CpuCount.h"

namespace {

// Restores the calling thread's mask when the test ends, whatever it asserted.
class AffinityGuard {
public:
    AffinityGuard() { ok_ = sched_getaffinity(0, sizeof(saved_), &saved_) == 0; }
    ~AffinityGuard()
    {
        if (ok_)
            sched_setaffinity(0, sizeof(saved_), &saved_);
    }
    bool ok() const { return ok_; }
    const cpu_set_t& saved() const { return saved_; }

private:
    cpu_set_t saved_{};
    bool ok_ = false;
};

TEST(CpuCount, FollowsTheAffinityMask)
{
    AffinityGuard guard;
    ASSERT_TRUE(guard.ok());
    const int allowed = CPU_COUNT(&guard.saved());
    EXPECT_EQ(platform::CpuCount(), static_cast<unsigned>(allowed));
    EXPECT_LE(platform::CpuCount(), static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));

    // Narrowed to the first allowed CPU (and to two, where there are two), the count follows.
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    int picked = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && picked < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &guard.saved()))
            continue;
        CPU_SET(cpu, &narrow);
        ++picked;
        ASSERT_EQ(sched_setaffinity(0, sizeof(narrow), &narrow), 0);
        EXPECT_EQ(platform::CpuCount(), static_cast<unsigned>(picked));
    }
}

} // namespace
