// The call trace when memory runs out while a line is built: the line is dropped whole (never sent cut
// short), the wrapped operation is still called exactly once and its result returned.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tests/gentl/FailingAllocation.h"
#include "tests/gentl/GenTLTestSupport.h"
#include "vezer_izov/api/GenTLSrvLogged.h"

namespace {

using namespace GenTLCore;

// Counts calls without allocating, so that only the trace's own allocations can fail.
class NonAllocatingService : public GenTLSrv {
public:
// forward_as_tuple only binds references to the arguments, which marks them as used without
// copying or allocating anything.
#define NON_ALLOCATING_SERVICE_OPERATION(name, params, args)                                                 \
    GC_ERROR name params override                                                                            \
    {                                                                                                        \
        static_cast<void>(std::forward_as_tuple args);                                                       \
        ++calls;                                                                                             \
        return result;                                                                                       \
    }
    GENTL_FUNCTION_TABLE(NON_ALLOCATING_SERVICE_OPERATION)
#undef NON_ALLOCATING_SERVICE_OPERATION

    int calls = 0;
    GC_ERROR result = GC_ERR_SUCCESS;
};

// Cut off before comparing, since the prefix holds data such as the thread id; substr throws
// std::out_of_range if a line is shorter than this.
constexpr size_t kLineHeaderLength = 48;

TEST(CallTraceMemory, ALineThatCannotBeBuiltIsDroppedWhole)
{
    gentl_test::ScopedLogLevel level(4);
    NonAllocatingService fake;
    // An error code other than the default success, so a result made up on the failure path would
    // not pass for the wrapped operation's own.
    fake.result = GC_ERR_BUFFER_TOO_SMALL;
    GenTLSrvLogged logged(&fake);
    gentl_test::CapturedOutput out;
    const std::string id(200, 'i');
    void* device = nullptr;
    auto call = [&] { return logged.IFOpenDevice(reinterpret_cast<void*>(0x10), id.c_str(), 3, &device); };

    // A first run with no failure armed supplies the two complete bodies that later runs are
    // compared with.
    ASSERT_EQ(call(), GC_ERR_BUFFER_TOO_SMALL);
    std::vector<std::string> whole;
    for (const std::string& line : out.Lines())
        whole.push_back(line.substr(kLineHeaderLength));
    ASSERT_EQ(whole.size(), 2u);
    ASSERT_EQ(whole[0].rfind("Called IFOpenDevice (", 0), 0u);

    int runs_with_a_line_dropped = 0;
    bool finished = false;
    // Each run lets one more allocation through: 0 fails the first, 1 the second, and so on until
    // a run needs no more than it was given. The bound of 500 stops a search that never gets
    // there.
    for (int succeeding = 0; succeeding < 500 && !finished; ++succeeding) {
        out.Clear();
        fake.calls = 0;
        gentl_test::FailAllocationAfter(succeeding);
        const GC_ERROR result = call();
        finished = gentl_test::t_fail_countdown > 0; // no allocation failed this time
        // Disarmed before the trace text and the line vector below allocate, but after the
        // countdown has been read.
        gentl_test::t_fail_countdown = 0;
        SCOPED_TRACE("allocations before the failure: " + std::to_string(succeeding));
        EXPECT_EQ(result, GC_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(fake.calls, 1);
        const std::vector<std::string> lines = out.Lines();
        for (const std::string& line : lines) {
            const std::string body = line.substr(kLineHeaderLength);
            EXPECT_TRUE(body == whole[0] || body == whole[1]) << "cut line: " << body;
        }
        if (lines.size() < 2)
            ++runs_with_a_line_dropped;
    }
    EXPECT_TRUE(finished) << "some run should need no more allocations than allowed";
    // Without this the test could pass although no failure ever hit a line under construction.
    EXPECT_GT(runs_with_a_line_dropped, 0);
}

} // namespace
