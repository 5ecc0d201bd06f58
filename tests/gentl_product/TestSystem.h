#pragma once
// The test product's system and interface: the system's interface discovery and the interface's device
// discovery answer with scripted candidate lists, one list per run; the interface's probe answers from a
// table of key/value pairs; both classes count what the framework asks of them and fail on request.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/gentl_product/TestLocalDevice.h"
#include "tests/gentl_product/TestTags.h"
#include "vezer_izov/modules/GenTLInterface.h"
#include "vezer_izov/modules/GenTLSystem.h"

namespace gentl_test {

class TestInterface : public GenTLCore::GenTLInterface {
public:
    using DeviceTagList = std::vector<GenTLCore::SmartPointer<GenTLCore::DeviceTag>>;

    explicit TestInterface(const GenTLCore::SmartPointer<GenTLCore::InterfaceTag>& tag);
    ~TestInterface() override;

    // Each device discovery answers the next scripted list; with none left, the steady list.  Safe while
    // the interface discovers on another thread.
    void ScriptDevices(const DeviceTagList& candidates);
    void SetSteadyDevices(const DeviceTagList& candidates);

    GC_ERROR DiscoverDevices(DeviceTagList& candidates, uint64_t timeout_ms) override;
    // Logs "<key>/<value>" and answers a fresh copy of probe_answers["<key>/<value>"] (null when absent), as
    // a probe makes a new tag each time; fails with probe_result (reported) when it is not 0; the
    // framework's own default probe when default_probe.
    GC_ERROR ProbeSpecificDevice(const std::string& key, const std::string& value,
                                 GenTLCore::SmartPointer<GenTLCore::DeviceTag>& tag) override;
    // A TestLocalDevice (configured by on_create_device); null at the create_device_null_at-th creation.
    GenTLCore::SmartPointer<GenTLCore::GenTLLocalDevice>
    CreateDevice(const GenTLCore::SmartPointer<GenTLCore::DeviceTag>& tag) override;

    // Refuses the open with open_result (reported) when it is not 0.
    GC_ERROR OpenInterface() override;
    void CloseInterface() override;
    // Command 1000 answers custom_info_value as a UINT32; any other custom command: the framework's default.
    GC_ERROR GetCustomInterfaceInfo(INTERFACE_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer,
                                    size_t* size) override;

    GC_ERROR open_result = GC_ERR_SUCCESS;
    uint32_t custom_info_value = 0x1F00D;
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<int> marked_inaccessible{0};
    // Called from the destructor (tests see when the list released an interface).
    std::function<void(const std::string& id)> on_destroy;

    // Device discovery.  discover_devices_result: every discovery fails with it (reported) when not 0.
    GC_ERROR discover_devices_result = GC_ERR_SUCCESS;
    GC_ERROR probe_result = GC_ERR_SUCCESS;
    bool default_probe = false;
    std::map<std::string, GenTLCore::SmartPointer<TestDeviceTag>> probe_answers;
    int create_device_null_at = 0;
    std::function<void(TestLocalDevice&)> on_create_device;
    std::atomic<int> discover_device_calls{0};
    std::atomic<int> create_device_calls{0};
    // Written under the interface's lock (the discovery runs under it).
    std::vector<uint64_t> device_timeouts;
    std::vector<std::string> probes;

protected:
    void OnMarkedInaccessible() override { marked_inaccessible.fetch_add(1); }

private:
    std::mutex script_mutex_;
    std::deque<DeviceTagList> scripted_devices_;
    DeviceTagList steady_devices_;
};

class TestSystem : public GenTLCore::GenTLSystem {
public:
    using TagList = std::vector<GenTLCore::SmartPointer<GenTLCore::InterfaceTag>>;

    TestSystem();
    ~TestSystem() override;

    // Each discovery run answers the next scripted list; with none left, the steady list.
    void ScriptRun(const TagList& candidates);
    void SetSteady(const TagList& candidates);

    GC_ERROR DiscoverInterfaces(TagList& candidates, uint64_t timeout_ms) override;
    GenTLCore::SmartPointer<GenTLCore::GenTLInterface>
    CreateInterface(const GenTLCore::SmartPointer<GenTLCore::InterfaceTag>& tag) override;
    // Command 1000 answers custom_info_value as a UINT32; any other: the framework's default.
    GC_ERROR GetCustomTLInfo(TL_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size) override;

    // Failure injection.  discover_result: every run fails with it (reported) when not 0.
    // create_null_at: the n-th creation (counted from 1 over the system's life) gives null.
    GC_ERROR discover_result = GC_ERR_SUCCESS;
    int create_null_at = 0;
    uint32_t custom_info_value = 0xC0FFEE;
    // Runs on every interface created, before the framework finishes it.
    std::function<void(TestInterface&)> on_create;

    // Counters.
    std::atomic<int> discover_calls{0};
    std::atomic<int> create_calls{0};
    std::vector<uint64_t> timeouts;

private:
    std::deque<TagList> scripted_;
    TagList steady_;
};

} // namespace gentl_test
