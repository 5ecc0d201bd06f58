#include "tests/gentl_product/TestSystem.h"

#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/InfoCommandHandling.h"

namespace gentl_test {

using GenTLCore::SmartPointer;

TestInterface::TestInterface(const SmartPointer<GenTLCore::InterfaceTag>& tag) : GenTLInterface(tag) {}

TestInterface::~TestInterface()
{
    if (on_destroy)
        on_destroy(GetID());
}

GC_ERROR TestInterface::OpenInterface()
{
    opens.fetch_add(1);
    if (open_result != GC_ERR_SUCCESS)
        return GenTLCore::ReportError(open_result, "OpenInterface: refused by the test");
    return GC_ERR_SUCCESS;
}

void TestInterface::CloseInterface()
{
    closes.fetch_add(1);
}

GC_ERROR TestInterface::GetCustomInterfaceInfo(INTERFACE_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer,
                                               size_t* size)
{
    if (cmd == INTERFACE_INFO_CUSTOM_ID)
        return GenTLCore::WriteInfoUInt32(type, buffer, size, custom_info_value);
    return GenTLInterface::GetCustomInterfaceInfo(cmd, type, buffer, size);
}

TestSystem::TestSystem() = default;
TestSystem::~TestSystem() = default;

void TestSystem::ScriptRun(const TagList& candidates)
{
    scripted_.push_back(candidates);
}
void TestSystem::SetSteady(const TagList& candidates)
{
    steady_ = candidates;
}

GC_ERROR TestSystem::DiscoverInterfaces(TagList& candidates, uint64_t timeout_ms)
{
    discover_calls.fetch_add(1);
    timeouts.push_back(timeout_ms);
    if (discover_result != GC_ERR_SUCCESS)
        return GenTLCore::ReportError(discover_result, "DiscoverInterfaces: refused by the test");
    if (!scripted_.empty()) {
        candidates = scripted_.front();
        scripted_.pop_front();
    } else {
        candidates = steady_;
    }
    return GC_ERR_SUCCESS;
}

SmartPointer<GenTLCore::GenTLInterface>
TestSystem::CreateInterface(const SmartPointer<GenTLCore::InterfaceTag>& tag)
{
    const int n = create_calls.fetch_add(1) + 1;
    if (n == create_null_at)
        return SmartPointer<GenTLCore::GenTLInterface>();
    SmartPointer<TestInterface> itf(new TestInterface(tag));
    if (on_create)
        on_create(*itf);
    return itf;
}

GC_ERROR TestSystem::GetCustomTLInfo(TL_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size)
{
    if (cmd == TL_INFO_CUSTOM_ID)
        return GenTLCore::WriteInfoUInt32(type, buffer, size, custom_info_value);
    return GenTLSystem::GetCustomTLInfo(cmd, type, buffer, size);
}

} // namespace gentl_test
