// ctest-labels: tsan
// Per-thread last errors: defaults, isolation between threads, reset of all, records freed with their
// thread, and the failure line with the code names.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "vezer_izov/runtime/ErrorHandling.h"

namespace {

using namespace GenTLCore;

// Fills the struct with a code and text that no test here records before asking for the last
// error. If GetLastErrorInfo returned true without writing its output, callers would see 12345 and
// "unset" instead of a plausible result.
LastErrorInfo Read()
{
    LastErrorInfo info;
    info.code = 12345;
    info.text = "unset";
    EXPECT_TRUE(GetLastErrorInfo(info));
    return info;
}

TEST(LastError, ThreadThatNeverFailedReadsNoError)
{
    // Runs on a new thread because the test's own thread may still hold an error left by another
    // test.
    std::thread([] {
        const LastErrorInfo info = Read();
        EXPECT_EQ(info.code, 0);
        EXPECT_EQ(info.text, "No Error");
    }).join();
}

TEST(LastError, ReportErrorRecordsAndReturnsTheCode)
{
    EXPECT_EQ(ReportError(GC_ERR_INVALID_ID, "Op: bad id"), GC_ERR_INVALID_ID);
    LastErrorInfo info = Read();
    EXPECT_EQ(info.code, GC_ERR_INVALID_ID);
    EXPECT_EQ(info.text, "Op: bad id");
    // The second report goes through the variant that returns a bool, and the reads below show
    // that it replaces the first code and text instead of adding to them.
    EXPECT_TRUE(ReportErrorRecorded(GC_ERR_IO, "Op: second"));
    info = Read();
    EXPECT_EQ(info.code, GC_ERR_IO);
    EXPECT_EQ(info.text, "Op: second");
}

TEST(LastError, EachThreadReadsItsOwn)
{
    constexpr int kThreads = 6;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread gets its own pair: t = 0 reports -1001 with "Thread 0", t = 5 reports
            // -1006 with "Thread 5". A value leaking from another thread therefore fails the
            // comparison.
            const GC_ERROR code = GC_ERR_ERROR - t;
            const std::string text = "Thread " + std::to_string(t);
            for (int i = 0; i < 100; ++i) {
                ReportError(code, text);
                const LastErrorInfo info = Read();
                // A failed ASSERT only returns from this lambda, so that thread stops early while
                // the others run on and are still joined.
                ASSERT_EQ(info.code, code);
                ASSERT_EQ(info.text, text);
            }
        });
    }
    for (auto& th : threads)
        th.join();
}

TEST(LastError, ResetAllSetsEveryThreadBackToNoError)
{
    std::mutex m;
    std::condition_variable cv;
    int stage = 0; // 1: the other thread recorded; 2: reset done
    std::thread other([&] {
        ReportError(GC_ERR_TIMEOUT, "Other: timed out");
        {
            std::lock_guard<std::mutex> g(m);
            stage = 1;
        }
        cv.notify_all();
        std::unique_lock<std::mutex> lk(m);
        // Keeps this thread alive, with its error recorded, until the main thread has done the
        // reset. The predicate also covers a notification sent before the wait begins.
        cv.wait(lk, [&] { return stage == 2; });
        const LastErrorInfo info = Read();
        EXPECT_EQ(info.code, 0);
        EXPECT_EQ(info.text, "No Error");
    });
    // The calling thread records an error too, so the test covers the reset for the caller as well
    // as for another thread.
    ReportError(GC_ERR_ABORT, "Main: aborted");
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return stage == 1; });
    }
    ResetAllLastErrors();
    const LastErrorInfo info = Read();
    EXPECT_EQ(info.code, 0);
    EXPECT_EQ(info.text, "No Error");
    {
        std::lock_guard<std::mutex> g(m);
        stage = 2;
    }
    cv.notify_all();
    other.join();
}

TEST(LastError, ThreadThatEndsFreesItsRecord)
{
    TLSControl* control = GetTLSControl();
    ASSERT_NE(control, nullptr);
    // Counts are compared with this starting value because the process-wide control may already
    // hold a record for the main thread.
    const size_t before = control->RecordCount();
    std::thread([&] {
        ReportError(GC_ERR_BUSY, "Busy");
        EXPECT_EQ(control->RecordCount(), before + 1);
    }).join();
    EXPECT_EQ(control->RecordCount(), before);

    // A thread that only read its last error never had a record.
    std::thread([&] { Read(); }).join();
    EXPECT_EQ(control->RecordCount(), before);
}

TEST(LastError, ReleaseThreadLastErrorFreesTheCallersRecord)
{
    // Guarantees that the caller has a record, so the count is at least 1 and the unsigned
    // with_record - 1 below cannot wrap.
    ReportError(GC_ERR_NO_DATA, "No data");
    TLSControl* control = GetTLSControl();
    const size_t with_record = control->RecordCount();
    ReleaseThreadLastError();
    EXPECT_EQ(control->RecordCount(), with_record - 1);
    const LastErrorInfo info = Read();
    EXPECT_EQ(info.code, 0);
    EXPECT_EQ(info.text, "No Error");
    ReleaseThreadLastError(); // no record: nothing happens
    EXPECT_EQ(control->RecordCount(), with_record - 1);
}

TEST(LastError, DeletingAControlFreesEveryRecord)
{
    // A control of its own, so the process-wide one is not disturbed.
    auto* control = new TLSControl();
    ASSERT_TRUE(control->IsValid());
    std::mutex m;
    std::condition_variable cv;
    bool recorded = false, release = false;
    // This thread stays blocked after recording, so its record still exists when the control is
    // deleted from the main thread.
    std::thread holder([&] {
        EXPECT_TRUE(control->SetLastError(GC_ERR_IO, "held"));
        std::unique_lock<std::mutex> lk(m);
        recorded = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return recorded; });
    }
    EXPECT_TRUE(control->SetLastError(GC_ERR_ERROR, "main"));
    LastErrorInfo info;
    EXPECT_TRUE(control->GetLastError(info));
    EXPECT_EQ(info.text, "main");
    // One record belongs to the holder and one to the main thread.
    EXPECT_EQ(control->RecordCount(), 2u);
    delete control; // LeakSanitizer reports a record this misses
    {
        // The holder is let go only after the delete, which fixes the order under test: control
        // first, thread second.
        std::lock_guard<std::mutex> g(m);
        release = true;
    }
    cv.notify_all();
    holder.join(); // the ending thread must not touch the deleted control
}

TEST(LastError, FailureLineNamesTheCode)
{
    gentl_test::ScopedLogLevel level(kLogLevelError);
    gentl_test::CapturedOutput out;
    ReportError(GC_ERR_INVALID_PARAMETER, "Op: bad pointer");
    ReportError(GC_ERR_AMBIGUOUS, "Op: ambiguous");
    ReportError(-10001, "Op: custom");
    const auto lines = out.Lines();
    ASSERT_EQ(lines.size(), 3u);
    // The first 20 characters are two padded columns: "TLErr" filled to 12 and "Error" filled to
    // 8. Characters 20 to 47 are not compared, and the message starts at offset 48.
    EXPECT_EQ(lines[0].substr(0, 20), "TLErr       Error   ");
    EXPECT_EQ(lines[0].substr(48),
              "GenTL interface call failure: GC_ERR_INVALID_PARAMETER, Op: bad pointer\n");
    EXPECT_EQ(lines[1].substr(48), "GenTL interface call failure: Unknown error code, Op: ambiguous\n");
    EXPECT_EQ(lines[2].substr(48), "GenTL interface call failure: Unknown error code, Op: custom\n");
}

TEST(LastError, CodeZeroIsRecordedWithoutALine)
{
    // With logging at trace level, the missing line is due to the zero code and not to a filter on
    // errors.
    gentl_test::ScopedLogLevel level(kLogLevelTrace);
    gentl_test::CapturedOutput out;
    EXPECT_EQ(ReportError(GC_ERR_SUCCESS, "nothing wrong"), GC_ERR_SUCCESS);
    EXPECT_TRUE(out.Lines().empty());
    const LastErrorInfo info = Read();
    EXPECT_EQ(info.code, 0);
    // The given text is kept even for code 0; "No Error" appears only when nothing is recorded.
    EXPECT_EQ(info.text, "nothing wrong");
}

TEST(LastError, BelowErrorLevelFailuresAreRecordedButNotLogged)
{
    gentl_test::ScopedLogLevel level(kLogLevelAlways);
    gentl_test::CapturedOutput out;
    ReportError(GC_ERR_ACCESS_DENIED, "Op: denied");
    EXPECT_TRUE(out.Lines().empty());
    EXPECT_EQ(Read().code, GC_ERR_ACCESS_DENIED);
}

TEST(LastError, CodeNames)
{
    // Codes are written as numbers so that the table checks the values behind the names too. The
    // last four rows probe the edges: -1023 and -1000 lie just outside the named range -1022 to
    // -1001, 1 has the wrong sign, and -10000 is far below.
    const std::pair<GC_ERROR, const char*> cases[] = {
        {0, "GC_ERR_SUCCESS"},
        {-1001, "GC_ERR_ERROR"},
        {-1002, "GC_ERR_NOT_INITIALIZED"},
        {-1003, "GC_ERR_NOT_IMPLEMENTED"},
        {-1004, "GC_ERR_RESOURCE_IN_USE"},
        {-1005, "GC_ERR_ACCESS_DENIED"},
        {-1006, "GC_ERR_INVALID_HANDLE"},
        {-1007, "GC_ERR_INVALID_ID"},
        {-1008, "GC_ERR_NO_DATA"},
        {-1009, "GC_ERR_INVALID_PARAMETER"},
        {-1010, "GC_ERR_IO"},
        {-1011, "GC_ERR_TIMEOUT"},
        {-1012, "GC_ERR_ABORT"},
        {-1013, "GC_ERR_INVALID_BUFFER"},
        {-1014, "GC_ERR_NOT_AVAILABLE"},
        {-1015, "GC_ERR_INVALID_ADDRESS"},
        {-1016, "GC_ERR_BUFFER_TOO_SMALL"},
        {-1017, "GC_ERR_INVALID_INDEX"},
        {-1018, "GC_ERR_PARSING_CHUNK_DATA"},
        {-1019, "GC_ERR_INVALID_VALUE"},
        {-1020, "GC_ERR_RESOURCE_EXHAUSTED"},
        {-1021, "GC_ERR_OUT_OF_MEMORY"},
        {-1022, "GC_ERR_BUSY"},
        {-1023, "Unknown error code"},
        {-1000, "Unknown error code"},
        {1, "Unknown error code"},
        {-10000, "Unknown error code"},
    };
    for (const auto& [code, name] : cases)
        EXPECT_STREQ(ErrorCodeName(code), name) << code;
}

} // namespace
