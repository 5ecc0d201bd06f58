// ctest-labels: tsan
// The call trace from several consumer threads at once: it shares no state between calls, each line is
// written whole, and a thread's two lines carry that thread's id.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/SystemInfo.h"
#include "tests/gentl/GenTLTestSupport.h"
#include "vezer_izov/api/GenTLSrvLogged.h"

namespace {

using namespace GenTLCore;

// Answers every call with the count it writes through the interface-count pointer.
class CountingService : public GenTLSrv {
public:
#define THREAD_SERVICE_OPERATION(name, params, args)                                                         \
    GC_ERROR name params override                                                                            \
    {                                                                                                        \
        static_cast<void>(std::forward_as_tuple args);                                                       \
        calls.fetch_add(1);                                                                                  \
        return GC_ERR_SUCCESS;                                                                               \
    }
    GENTL_FUNCTION_TABLE(THREAD_SERVICE_OPERATION)
#undef THREAD_SERVICE_OPERATION

    std::atomic<int> calls{0};
};

TEST(CallTraceThreads, LinesOfConcurrentCallsStayWholeAndPaired)
{
    gentl_test::ScopedLogLevel level(4);
    CountingService fake;
    GenTLSrvLogged logged(&fake);
    gentl_test::CapturedOutput out;
    constexpr int kThreads = 4;
    constexpr int kCalls = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&logged, t] {
            const std::string id = "IF_" + std::to_string(t);
            for (int i = 0; i < kCalls; ++i) {
                void* iface = nullptr;
                logged.TLOpenInterface(reinterpret_cast<void*>(0x100 + t), id.c_str(), &iface);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(fake.calls.load(), kThreads * kCalls);

    const std::vector<std::string> lines = out.Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(2 * kThreads * kCalls));
    // Per thread id: call and return lines alternate, and the call lines name that thread's own id.
    std::map<std::string, std::vector<std::string>> by_thread;
    for (const std::string& line : lines) {
        ASSERT_EQ(line.rfind("TLCall      Info    ", 0), 0u) << line;
        by_thread[line.substr(20, 8)].push_back(line.substr(48));
    }
    ASSERT_EQ(by_thread.size(), static_cast<size_t>(kThreads));
    for (const auto& [thread_id, bodies] : by_thread) {
        ASSERT_EQ(bodies.size(), static_cast<size_t>(2 * kCalls));
        const size_t at = bodies[0].find("*sIfaceID=IF_");
        ASSERT_NE(at, std::string::npos) << bodies[0];
        const std::string own_id = bodies[0].substr(at, 14);
        for (size_t i = 0; i < bodies.size(); i += 2) {
            EXPECT_EQ(bodies[i].rfind("Called TLOpenInterface (hTL=", 0), 0u) << bodies[i];
            EXPECT_NE(bodies[i].find(own_id), std::string::npos) << bodies[i];
            EXPECT_EQ(bodies[i + 1], "...returned 0 [GC_ERR_SUCCESS], *phIface=0000000000000000\n");
        }
    }
}

} // namespace
