// Memory running out anywhere while GCInitLib creates the product system or TLUpdateInterfaceList creates
// the product interface: the call fails with GC_ERR_OUT_OF_MEMORY and leaves nothing half made, and the
// next call succeeds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/gentl/AssertionRecord.h"
#include "tests/gentl/FailingAllocation.h"
#include "tests/producer/ProductLibraryFixture.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace {

using namespace GenTLCore;
using gentl_test::FailAllocationAfter;
using producer_test::kInterfaceID;

std::vector<std::string> g_memoryAssertions;
void CollectMemoryAssertion(const char* condition, const char* source, int line)
{
    gentl_test::RecordAssertion(condition, source, line);
    g_memoryAssertions.push_back(condition);
}

class ProductMemory : public producer_test::ProductLibrary {
protected:
    ProductMemory() : previous_(SetAssertionHandler(CollectMemoryAssertion)) { g_memoryAssertions.clear(); }
    ~ProductMemory() override { SetAssertionHandler(previous_); }

    AssertionHandler previous_;
};

// Far more allocations than either call makes.
constexpr int kMaxAllocations = 100000;

// Whether the allocation chosen to fail was reached by the call that just returned (then the next
// allocation number is worth a try); stops failing allocations either way.
bool FailureWasReached()
{
    const bool reached = gentl_test::t_fail_countdown == 0;
    gentl_test::t_fail_countdown = 0;
    return reached;
}

TEST_F(ProductMemory, InitFailsCleanlyWhereverMemoryRunsOut)
{
    int failures = 0;
    int n = 0;
    for (; n < kMaxAllocations; ++n) {
        FailAllocationAfter(n);
        const GC_ERROR result = library_->InitLib();
        const bool reached = FailureWasReached();
        if (result == GC_ERR_SUCCESS) {
            // A failure the library could do without; the system is whole.
            EXPECT_EQ(LibText(TL_INFO_ID), "Ortivane_GenTL_1_6") << "allocation " << n;
            ASSERT_EQ(library_->CloseLib(), GC_ERR_SUCCESS) << "allocation " << n;
        } else {
            ++failures;
            ASSERT_EQ(result, GC_ERR_OUT_OF_MEMORY) << "allocation " << n;
            ASSERT_FALSE(library_->IsInitialized()) << "allocation " << n;
        }
        ASSERT_EQ(GenTLSystem::InstanceCount(), 0) << "allocation " << n;
        if (!reached)
            break;
    }
    EXPECT_LT(n, kMaxAllocations);
    EXPECT_GT(failures, 0);
    EXPECT_TRUE(g_memoryAssertions.empty()) << g_memoryAssertions.front();
}

TEST_F(ProductMemory, InterfaceUpdateFailsCleanlyWhereverMemoryRunsOut)
{
    int failures = 0;
    int n = 0;
    for (; n < kMaxAllocations; ++n) {
        InitAndOpen();
        bool changed = false;
        FailAllocationAfter(n);
        const GC_ERROR result = system_->UpdatePublishedInterfaceList(&changed, 0);
        const bool reached = FailureWasReached();
        if (result == GC_ERR_SUCCESS) {
            ASSERT_EQ(NumInterfaces(), 1u) << "allocation " << n;
            EXPECT_EQ(InterfaceIdAt(0), kInterfaceID) << "allocation " << n;
        } else {
            ++failures;
            ASSERT_EQ(result, GC_ERR_OUT_OF_MEMORY) << "allocation " << n;
            ASSERT_EQ(NumInterfaces(), 0u) << "allocation " << n;
        }
        // Whatever the failed run left behind, the next one publishes exactly the one interface.
        UpdateInterfaceList(0);
        ASSERT_EQ(NumInterfaces(), 1u) << "allocation " << n;
        EXPECT_EQ(InterfaceIdAt(0), kInterfaceID) << "allocation " << n;
        ASSERT_EQ(library_->CloseLib(), GC_ERR_SUCCESS) << "allocation " << n;
        if (!reached)
            break;
    }
    EXPECT_LT(n, kMaxAllocations);
    EXPECT_GT(failures, 0);
    EXPECT_TRUE(g_memoryAssertions.empty()) << g_memoryAssertions.front();
}

} // namespace
