// The product part of the test producer: a shared library with the framework's exported GenTL functions
// over the test product, named like the real product's branding (its variables, its prefix) so that the
// same consumer programs run against both.  Its system publishes one interface, "IF0", listing one device
// with one stream whose engine fills every buffer handed to it (its payload size 1024 bytes unless
// ORT_TEST_PRODUCER_PAYLOAD_SIZE gives another); two custom TL
// information commands throw, so that a consumer sees what an exception inside a call becomes:
// kThrowOutOfMemory throws std::bad_alloc, kThrowOther a std::runtime_error.  A program that hunts for
// faults reads what the last guards caught through TestProducerGuardedFaults, which only this library
// exports.

#include <cstdlib>
#include <new>
#include <stdexcept>

#include "tests/gentl_product/TestBranding.h"
#include "tests/gentl_product/TestLibrary.h"
#include "tests/gentl_product/TestTags.h"
#include "vezer_izov/api/GenTLCore.h"
#include "vezer_izov/runtime/ErrorHandling.h"

namespace {

constexpr TL_INFO_CMD kThrowOutOfMemory = static_cast<TL_INFO_CMD>(1001);
constexpr TL_INFO_CMD kThrowOther = static_cast<TL_INFO_CMD>(1002);

class ProducerSystem : public gentl_test::TestSystem {
public:
    GC_ERROR GetCustomTLInfo(TL_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size) override
    {
        if (cmd == kThrowOutOfMemory)
            throw std::bad_alloc();
        if (cmd == kThrowOther)
            throw std::runtime_error("test producer failure");
        return TestSystem::GetCustomTLInfo(cmd, type, buffer, size);
    }
};

class ProducerLibrary : public gentl_test::TestLibrary {
public:
    GenTLCore::SmartPointer<GenTLCore::GenTLSystem> CreateSystem() override
    {
        GenTLCore::SmartPointer<ProducerSystem> system(new ProducerSystem());
        system->SetSteady(
            {GenTLCore::SmartPointer<GenTLCore::InterfaceTag>(new gentl_test::TestInterfaceTag("IF0"))});
        // The interface lists one device with one stream whose engine fills every buffer it is given.
        system->on_create = [](gentl_test::TestInterface& itf) {
            itf.SetSteadyDevices(
                {GenTLCore::SmartPointer<GenTLCore::DeviceTag>(new gentl_test::TestDeviceTag("DEV0"))});
            itf.on_create_device = [](gentl_test::TestLocalDevice& device) {
                device.has_data_streams = true;
                device.on_create_stream = [](gentl_test::TestDataStream& stream) {
                    stream.auto_fill = true;
                    // A test may ask for another payload size (the size of each auxiliary buffer).
                    if (const char* payload = std::getenv("ORT_TEST_PRODUCER_PAYLOAD_SIZE"))
                        stream.payload_size = std::strtoull(payload, nullptr, 10);
                };
            };
        };
        return system;
    }
};

} // namespace

// Calls that answered through an exception barrier (the exports' or the SDK's), and thread bodies ended by
// their last guard (the GenTL side's or the SDK's stream threads'), since the library was loaded.
extern "C" __attribute__((visibility("default"))) void TestProducerGuardedFaults(uint64_t* escapedCalls,
                                                                                 uint64_t* endedThreads)
{
    *escapedCalls = GenTLCore::GuardedFaultCount(GenTLCore::GuardedFault::kEscapedCall);
    *endedThreads = GenTLCore::GuardedFaultCount(GenTLCore::GuardedFault::kEndedThread);
}

namespace GenTLCore {

SmartPointer<GenTLBranding> CreateProductBranding()
{
    SmartPointer<gentl_test::TestBranding> branding(new gentl_test::TestBranding());
    branding->call_trace_env_var = "DEZOZUZORO_LOGGING";
    branding->log_level_env_var = "DEZOZUZORO_LOG_LEVEL";
    branding->id_prefix = "DEZOZUZORO";
    return branding;
}

SmartPointer<GenTLLibrary> CreateProductLibrary()
{
    return SmartPointer<GenTLLibrary>(new ProducerLibrary());
}

} // namespace GenTLCore
