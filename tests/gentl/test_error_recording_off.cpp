// Once error recording is switched off (library unload), failures are neither logged nor recorded and
// no record is read.  A program of its own: the switch is never cleared.

#include <gtest/gtest.h>

#include "tests/gentl/GenTLTestSupport.h"
#include "vezer_izov/runtime/ErrorHandling.h"

namespace {

using namespace GenTLCore;

TEST(ErrorRecordingOff, ShutdownStopsLoggingRecordingAndReading)
{
    gentl_test::ScopedLogLevel level(kLogLevelTrace);
    gentl_test::CapturedOutput out;
    ReportError(GC_ERR_IO, "before");
    ASSERT_EQ(out.Lines().size(), 1u);
    TLSControl* control = GetTLSControl();
    ASSERT_NE(control, nullptr);
    ASSERT_FALSE(IsErrorRecordingOff());

    control->Shutdown();
    EXPECT_TRUE(IsErrorRecordingOff());
    out.Clear();
    EXPECT_EQ(ReportError(GC_ERR_TIMEOUT, "after"), GC_ERR_TIMEOUT) << "the code still comes back";
    EXPECT_FALSE(ReportErrorRecorded(GC_ERR_TIMEOUT, "after"));
    EXPECT_TRUE(out.Lines().empty());
    LastErrorInfo info;
    EXPECT_FALSE(GetLastErrorInfo(info));
    ResetAllLastErrors(); // does nothing now

    // The record from before the switch is untouched: read it through the control itself.
    ASSERT_TRUE(control->GetLastError(info));
    EXPECT_EQ(info.code, GC_ERR_IO);
    EXPECT_EQ(info.text, "before");

    // Freeing the thread's record still works (unload frees the unloading thread's record).
    const size_t count = control->RecordCount();
    ReleaseThreadLastError();
    EXPECT_EQ(control->RecordCount(), count - 1);
}

} // namespace
