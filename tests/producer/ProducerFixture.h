#pragma once
// An emulated sensor on a loopback address of its own, connected through the real SDK, with the SDK calls
// of the producer passing a seam the test can steer.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gentl_producers/GenTessarune/SensorInterface.h"
#include "sdk/stream/FrameRegistry.h"
#include "tests/producer/SdkSeam.h"
#include "tests/sdk_control/SdkTestEnvironment.h"
#include "tools/emulator/FeatureTable.h"

namespace producer_test {

inline constexpr int32_t kConnectTimeoutMs = 5000;

// The SDK calls that follow every user-set load, settings write and reset: both triggers and the four
// lines read again, in this order, `first` (the command itself) before them.
inline std::vector<std::string> WithTriggersAndLinesReread(const std::string& first)
{
    std::vector<std::string> calls = {first, "ReadData GetTriggerSource", "ReadData GetSensorEnable"};
    for (int line = 1; line <= 4; ++line) {
        calls.push_back("ReadData GetEA" + std::to_string(line) + "LineSource");
        calls.push_back("ReadData GetEA" + std::to_string(line) + "LineMode");
    }
    return calls;
}

class ProducerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        sdktest::privateAppData();
        address = emu::uniqueLoopbackAddress();
        emulator = sdktest::startEmulator(address, 400.0);
        heldBefore = FrameRegistry::Instance().Count();
    }
    void TearDown() override
    {
        sensor.reset();
        if (handle != nullptr)
            RealSdkFunctions().Disconnect(handle);
        emulator->stop();
    }

    // Connects the sensor (the SDK call itself, not through the seam).
    SensorHandle_t* Connect()
    {
        handle = RealSdkFunctions().Connect(address.c_str(), kConnectTimeoutMs);
        return handle;
    }
    // Connects (unless connected) and builds the sensor interface.  Features the test sets after the
    // connect stay as set: the connect itself loads the sensor's default user set.
    GenTLCore::Quorvel::SensorInterface& Open()
    {
        if (handle == nullptr) {
            EXPECT_NE(Connect(), nullptr);
        }
        sensor = std::make_unique<GenTLCore::Quorvel::SensorInterface>(handle);
        return *sensor;
    }
    void SetInteger(const std::string& name, const std::string& value, double max = 5e9)
    {
        emulator->setFeature({name, emu::FeatureType::Integer, emu::Access::ReadWrite,
                              emu::FeatureGroup::Setting, value, 0.0, max});
    }

    SdkSeam seam; // before the sensor interface, which must go first
    std::string address;
    std::unique_ptr<emu::SensorEmulator> emulator;
    SensorHandle_t* handle = nullptr;
    std::unique_ptr<GenTLCore::Quorvel::SensorInterface> sensor;
    size_t heldBefore = 0;
};

} // namespace producer_test
