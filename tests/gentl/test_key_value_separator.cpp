// The separator of composite key-value ids is read once: at its first use after a branding is installed,
// and kept for the rest of the process.  A program of its own, since no other test may have used it first.

#include <gtest/gtest.h>

#include "tests/gentl/GenTLTestSupport.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace {

using namespace GenTLCore;
using gentl_test::ScopedBranding;
using gentl_test::TestBranding;

TEST(KeyValueSeparator, IsReadOnceABrandingIsInstalledAndKept)
{
    // Before installation the default branding has no separator, and that answer is not remembered.
    EXPECT_FALSE(IsKeyValueID("#ip#1.2.3.4"));
    {
        ScopedBranding installed(new TestBranding);
        EXPECT_TRUE(IsKeyValueID("#ip#1.2.3.4"));
    }
    // Another branding (another separator) no longer changes the answer.
    auto* dollar = new TestBranding;
    dollar->separator = '$';
    ScopedBranding installed(dollar);
    EXPECT_TRUE(IsKeyValueID("#ip#1.2.3.4"));
    EXPECT_FALSE(IsKeyValueID("$ip$1.2.3.4"));
}

} // namespace
