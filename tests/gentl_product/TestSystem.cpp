/*
 * Plays back scripted discovery results and builds the interfaces and devices that follow from
 * them. Both discovery methods record the call, then either fail on request or hand out the front
 * list of a queue, with the steady list as fallback. The create methods number their calls, give
 * null at a chosen one, and otherwise let a hook configure the new object before it is returned.
 * The interface guards its lists with a mutex, while the system's lists have no lock of their own.
 */
#include "tests/gentl_product/TestSystem.h"

#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/InfoCommandHandling.h"

namespace gentl_test {

using GenTLCore::SmartPointer;

TestInterface::TestInterface(const SmartPointer<GenTLCore::InterfaceTag>& tag) : GenTLInterface(tag) {}

TestInterface::~TestInterface()
{
    // The base part is still alive in this body, so GetID() can be asked here. An unset hook must
    // be skipped, because calling an empty std::function throws.
    if (on_destroy)
        on_destroy(GetID());
}

void TestInterface::ScriptDevices(const DeviceTagList& candidates)
{
    std::lock_guard<std::mutex> guard(script_mutex_);
    scripted_devices_.push_back(candidates);
}

void TestInterface::SetSteadyDevices(const DeviceTagList& candidates)
{
    std::lock_guard<std::mutex> guard(script_mutex_);
    steady_devices_ = candidates;
}

GC_ERROR TestInterface::DiscoverDevices(DeviceTagList& candidates, uint64_t timeout_ms)
{
    discover_device_calls.fetch_add(1);
    device_timeouts.push_back(timeout_ms);
    // A refused run has already been counted and its timeout logged, but it takes no list: the
    // next successful run gets the one this run would have had.
    if (discover_devices_result != GC_ERR_SUCCESS)
        return GenTLCore::ReportError(discover_devices_result, "DiscoverDevices: refused by the test");
    std::lock_guard<std::mutex> guard(script_mutex_);
    // With lists A and B scripted and S steady, four runs answer A, B, S, S. An empty scripted
    // list still uses up a run.
    if (!scripted_devices_.empty()) {
        candidates = scripted_devices_.front();
        scripted_devices_.pop_front();
    } else {
        candidates = steady_devices_;
    }
    return GC_ERR_SUCCESS;
}

GC_ERROR TestInterface::ProbeSpecificDevice(const std::string& key, const std::string& value,
                                            SmartPointer<GenTLCore::DeviceTag>& tag)
{
    // The default probe is neither logged in `probes` nor subject to probe_result.
    if (default_probe)
        return GenTLInterface::ProbeSpecificDevice(key, value, tag);
    probes.push_back(key + "/" + value);
    if (probe_result != GC_ERR_SUCCESS)
        return GenTLCore::ReportError(probe_result, "ProbeSpecificDevice: refused by the test");
    const auto answer = probe_answers.find(key + "/" + value);
    // The copy takes the destroyed counter along, so its destruction is counted there as well.
    // Table entries must not be null, since they are dereferenced. Without an entry, `tag` stays
    // as the caller passed it and the probe still succeeds.
    if (answer != probe_answers.end())
        tag = SmartPointer<GenTLCore::DeviceTag>(new TestDeviceTag(*answer->second));
    return GC_ERR_SUCCESS;
}

SmartPointer<GenTLCore::GenTLLocalDevice>
TestInterface::CreateDevice(const SmartPointer<GenTLCore::DeviceTag>& tag)
{
    // fetch_add returns the old count, so adding 1 numbers the calls from 1. With
    // create_device_null_at = 2 the second call gives null; the default 0 matches none of them.
    const int n = create_device_calls.fetch_add(1) + 1;
    if (n == create_device_null_at)
        return SmartPointer<GenTLCore::GenTLLocalDevice>();
    SmartPointer<TestLocalDevice> device(new TestLocalDevice(tag));
    if (on_create_device)
        on_create_device(*device);
    return device;
}

GC_ERROR TestInterface::OpenInterface()
{
    // Refused opens count too, so `opens` can run ahead of `closes`.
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
    // The null creation keeps its number and skips on_create, so later creations are numbered as
    // if it had succeeded.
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
