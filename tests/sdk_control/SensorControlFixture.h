#pragma once
// An emulated sensor on a loopback address of its own and the SDK's control module connected to it, for
// the control tests that drive the sensor through the module.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "sdk/control/KvorControlModule.h"
#include "sdk/stream/SettingsInterface.h"
#include "tests/support/WaitFor.h"
#include "tools/emulator/EmulatorConfig.h"
#include "tools/emulator/LoopbackAddress.h"
#include "tools/emulator/SensorEmulator.h"

namespace sdktest {

class SensorControlFixture : public testing::Test {
protected:
    void TearDown() override
    {
        if (module_)
            module_->Stop();
        if (emulator_)
            emulator_->stop();
    }

    // Starts the emulated sensor as `config` describes it, on an address of its own.
    void StartSensor(emu::EmulatorConfig config = {})
    {
        config.address = emu::uniqueLoopbackAddress();
        emulator_ = std::make_unique<emu::SensorEmulator>(config);
        emulator_->start();
    }
    // The control module with these protocol waits, not started.
    void MakeModule(KvorControlModule::Timeouts timeouts)
    {
        module_ = std::make_unique<KvorControlModule>(settings_, timeouts);
    }
    // Starts the module against the sensor and waits until both ends hold the connection.
    void ConnectModule()
    {
        module_->Start(emulator_->config().address);
        ASSERT_TRUE(testwait::WaitFor([&] { return module_->IsConnected(); })) << "the control connection";
        ASSERT_TRUE(emulator_->waitForControlClient(testwait::kDeadline)) << "the sensor's side of it";
    }

    std::unique_ptr<emu::SensorEmulator> emulator_;
    std::shared_ptr<SettingsInterface> settings_ = std::make_shared<SettingsInterface>();
    std::unique_ptr<KvorControlModule> module_;
};

} // namespace sdktest
