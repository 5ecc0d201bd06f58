// The commands that change many settings at once (a user-set load, the device reset), written through
// the product's remote device as a consumer writes them: on a sensor that stops answering, the load
// costs one command time-out and sends nothing behind it, and the next use of the triggers and lines,
// once the sensor answers again, reads them from it first; after a reset the device streams again.
// Driven through the direct service over the product's library, as the exported functions drive it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/producer/ProductDeviceFixture.h"
#include "tests/support/WaitFor.h"
#include "vezer_izov/api/GenTLSrvDirect.h"

namespace bulk_change_test {

using namespace std::chrono_literals;
using producer_test::ProductDeviceFixture;

constexpr uint64_t kPayloadSize = 0x50000014;
constexpr uint64_t kAcquisitionStart = 0x50000018;
constexpr uint64_t kAcquisitionStop = 0x5000001C;
constexpr uint64_t kLine2TriggerSourceAvailable = 0x50000F50;
constexpr uint64_t kUserSetLoad = 0x50003008;
constexpr uint64_t kDeviceReset = 0x50003014;

class SensorBulkChanges : public ProductDeviceFixture {
protected:
    void SetUp() override
    {
        ProductDeviceFixture::SetUp();
        srv_ = std::make_unique<GenTLCore::GenTLSrvDirect>(library, false);
        device_ = MakeDevice(SensorTag());
        ASSERT_EQ(Open(device_, hdev_), GC_ERR_SUCCESS);
        ASSERT_EQ(srv_->DevGetPort(hdev_, &hport_), GC_ERR_SUCCESS);
    }
    void TearDown() override
    {
        // The library is closed first: a service over a library left open keeps it for good.
        ProductDeviceFixture::TearDown();
        srv_.reset();
    }

    GC_ERROR Write(uint64_t at, uint32_t value)
    {
        size_t size = sizeof value;
        return srv_->GCWritePort(hport_, at, &value, &size);
    }
    GC_ERROR Read(uint64_t at, uint32_t& value)
    {
        size_t size = sizeof value;
        return srv_->GCReadPort(hport_, at, &value, &size);
    }

    std::unique_ptr<GenTLCore::GenTLSrvDirect> srv_;
    SmartPointer<GenTLLocalDeviceQV> device_;
    void* hdev_ = nullptr;
    PORT_HANDLE hport_ = nullptr;
};

TEST_F(SensorBulkChanges, AUserSetLoadOnAFrozenSensorWaitsOneTimeOutAndTheNextLineUseRereads)
{
    uint32_t available = 0;
    ASSERT_EQ(Read(kLine2TriggerSourceAvailable, available), GC_ERR_SUCCESS);
    ASSERT_EQ(available, 1u) << "line 2 starts as an input";

    emu::ReplyOverride frozen;
    frozen.noReply = true;
    emulator->setReplyOverrideForEveryWord(frozen);
    emulator->clearCommands();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Write(kUserSetLoad, 1), GC_ERR_TIMEOUT);
    const auto took = std::chrono::steady_clock::now() - started;
    // One command time-out (10 s), not two; no bound under the sanitizers, where the commands tell.
    if (testwait::kSlowdown == 1) {
        EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    EXPECT_EQ(emulator->commands(), std::vector<std::string>{"UserSetFileLoad=0"})
        << "nothing is sent behind a command the sensor did not answer";

    // The sensor answers again, with line 2 an output now (as the load may have made it): the copy
    // is read from the sensor before the availability is answered from it.
    emulator->setReplyOverrideForEveryWord(std::nullopt);
    emulator->setFeature({"EA2LineMode", emu::FeatureType::Integer, emu::Access::ReadWrite,
                          emu::FeatureGroup::Setting, "1", 0.0, 1.0});
    emulator->clearCommands();
    EXPECT_EQ(Read(kLine2TriggerSourceAvailable, available), GC_ERR_SUCCESS);
    EXPECT_EQ(available, 0u) << "the sensor's line 2, an output";
    const std::vector<std::string> commands = emulator->commands();
    EXPECT_EQ(commands.size(), 10u);
    EXPECT_EQ(commands.empty() ? "" : commands.front(), "GetTriggerSource");
    // Known again: the next use reads nothing.
    emulator->clearCommands();
    EXPECT_EQ(Read(kLine2TriggerSourceAvailable, available), GC_ERR_SUCCESS);
    EXPECT_TRUE(emulator->commands().empty());
}

TEST_F(SensorBulkChanges, TheDeviceStreamsAfterAReset)
{
    ASSERT_EQ(Write(kDeviceReset, 1), GC_ERR_SUCCESS);

    char id[256] = {};
    size_t size = sizeof id;
    DS_HANDLE hds = nullptr;
    ASSERT_EQ(srv_->DevGetDataStreamID(hdev_, 0, id, &size), GC_ERR_SUCCESS);
    ASSERT_EQ(srv_->DevOpenDataStream(hdev_, id, &hds), GC_ERR_SUCCESS);
    uint32_t payload = 0;
    ASSERT_EQ(Read(kPayloadSize, payload), GC_ERR_SUCCESS);
    ASSERT_GT(payload, 0u);
    for (int i = 0; i < 2; ++i) {
        BUFFER_HANDLE buffer = nullptr;
        ASSERT_EQ(srv_->DSAllocAndAnnounceBuffer(hds, payload, nullptr, &buffer), GC_ERR_SUCCESS);
        ASSERT_EQ(srv_->DSQueueBuffer(hds, buffer), GC_ERR_SUCCESS);
    }
    EVENT_HANDLE hevt = nullptr;
    ASSERT_EQ(srv_->GCRegisterEvent(hds, EVENT_NEW_BUFFER, &hevt), GC_ERR_SUCCESS);
    ASSERT_EQ(srv_->DSStartAcquisition(hds, ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    ASSERT_EQ(Write(kAcquisitionStart, 1), GC_ERR_SUCCESS);

    EVENT_NEW_BUFFER_DATA delivered{};
    size = sizeof delivered;
    EXPECT_EQ(srv_->EventGetData(hevt, &delivered, &size, static_cast<uint64_t>(testwait::kDeadline.count())),
              GC_ERR_SUCCESS)
        << "a container after the reset";
    EXPECT_NE(delivered.BufferHandle, nullptr);
    EXPECT_EQ(Write(kAcquisitionStop, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(srv_->DSStopAcquisition(hds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
}

} // namespace bulk_change_test
