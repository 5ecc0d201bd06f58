// The data stream document in a GenApi engine (Aravis) over the product stream's own port, against an
// emulated sensor: the sweep reads every feature without error, the payload size is left to the remote
// device, the announce minimum is 1, the scheduling policy is not implemented, the auxiliary buffer count
// is range checked, and a delivered buffers-discarded event carries id and counts where the document's
// event port reads them.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "tests/producer/GenApiPortDevice.h"
#include "tests/producer/ProductStreamFixture.h"
#include "vezer_izov/runtime/GenTLEvent.h"

namespace {

using namespace GenTLCore;
using genapi_test::FeatureState;
using genapi_test::PortNodeMap;
using producer_test::Bytes;
using producer_test::ProductStreamFixture;

// Puts a GenApi node map on top of the fixture's stream. The map is built from `*stream`, so its
// lifetime lies inside the base fixture's: created after the base SetUp, dropped before the base
// TearDown.
class StreamNodeMap : public ProductStreamFixture {
protected:
    void SetUp() override
    {
        ProductStreamFixture::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so without this check
        // the next line could dereference a stream that was never made.
        if (HasFatalFailure())
            return;
        node_map = std::make_unique<PortNodeMap>(*stream);
    }
    void TearDown() override
    {
        // Goes first because the map was built on the stream, which belongs to the base fixture.
        node_map.reset();
        ProductStreamFixture::TearDown();
    }
    // Looks the node up by name and asks the engine for its resolved address. The checks are
    // EXPECT because gtest's ASSERT macros need a void function. A missing or non-register node
    // returns all ones, which also fails the caller's comparison with a small offset.
    uint64_t RegisterAddress(const char* name)
    {
        ArvGcNode* node = arv_gc_get_node(node_map->Gc(), name);
        EXPECT_TRUE(node != nullptr && ARV_IS_GC_REGISTER(node)) << name;
        if (node == nullptr || !ARV_IS_GC_REGISTER(node))
            return ~uint64_t{0};
        GError* error = nullptr;
        const guint64 at = arv_gc_register_get_address(ARV_GC_REGISTER(node), &error);
        EXPECT_EQ(error, nullptr) << name;
        // Frees the error if one was set and does nothing on null.
        g_clear_error(&error);
        return at;
    }

    std::unique_ptr<PortNodeMap> node_map;
};

TEST_F(StreamNodeMap, SweepReadsEveryFeature)
{
    // The sweep yields one state per feature name. A feature outside the event set must have an
    // empty error text, so a newly added feature is checked too without being listed here.
    const std::map<std::string, FeatureState> features = node_map->Sweep();
    // The engine reads no event data: the three event features answer that they sit on an event port.
    const std::set<std::string> on_event_port = {"EventBuffersDiscarded", "EventBuffersDiscardedDeviceCount",
                                                 "EventBuffersDiscardedProducerCount"};
    for (const auto& [name, feature] : features) {
        if (on_event_port.count(name) != 0)
            EXPECT_NE(feature.error.find("[BuffersDiscardedEventPort] Events not implemented"),
                      std::string::npos)
                << name << ": " << feature.error;
        else
            EXPECT_EQ(feature.error, "") << name;
    }
    // Presence is checked by name before the values: `at()` below throws on a missing key, and
    // this loop has by then reported which name is absent.
    for (const char* name : {"StreamInformation",
                             "BufferHandlingControl",
                             "StreamEngineControl",
                             "EventControl",
                             "StreamID",
                             "StreamType",
                             "StreamAnnouncedBufferCount",
                             "StreamBufferHandlingMode",
                             "StreamAnnounceBufferMinimum",
                             "PayloadSize",
                             "StreamLostFrameCount",
                             "StreamThreadSchedulingPolicy",
                             "StreamThreadPriority",
                             "StreamThreadApplyPriority",
                             "StreamAuxiliaryBufferCount",
                             "EventSelector",
                             "EventNotification",
                             "EventBuffersDiscardedData",
                             "EventBuffersDiscarded",
                             "EventBuffersDiscardedDeviceCount",
                             "EventBuffersDiscardedProducerCount"})
        EXPECT_EQ(features.count(name), 1u) << name;

    EXPECT_EQ(features.at("StreamID").value, stream->GetID());
    EXPECT_EQ(features.at("StreamType").value, "Custom");
    EXPECT_EQ(features.at("StreamAnnounceBufferMinimum").value, "1");
    EXPECT_EQ(features.at("StreamLostFrameCount").value, "0");
    EXPECT_EQ(features.at("EventNotification").value, "On");
    // The stream does not modify the payload: the remote device's PayloadSize holds.
    EXPECT_FALSE(features.at("PayloadSize").available);
    // Being implemented and being available are separate states: PayloadSize above is tested for
    // availability, the thread features here for implementation.
    EXPECT_FALSE(features.at("StreamThreadSchedulingPolicy").implemented);
    EXPECT_TRUE(features.at("StreamThreadPriority").implemented);
    EXPECT_TRUE(features.at("StreamAuxiliaryBufferCount").implemented);
}

TEST_F(StreamNodeMap, TheAuxiliaryBufferCountIsRangeChecked)
{
    std::string message;
    // Empties the access log so that the loop below judges just the accesses made by the refused
    // write.
    node_map->Log().clear();
    EXPECT_FALSE(node_map->SetInteger("StreamAuxiliaryBufferCount", 21, &message));
    EXPECT_FALSE(message.empty());
    // Reads may appear in the log; a single write fails the test, because the refusal has to come
    // before the value gets to the port.
    for (const auto& access : node_map->Log())
        EXPECT_FALSE(access.write) << "a refused value reached the port at " << std::hex << access.address;
}

TEST_F(StreamNodeMap, EventNotificationSwitchesThroughTheDocument)
{
    // The switch is checked from two sides: as text through the node map, and as the raw register
    // value through the stream's own port.
    node_map->SetInteger("EventNotification", 0);
    EXPECT_EQ(node_map->Text("EventNotification"), "Off");
    // Starts at 7 so that a read which succeeds without filling the value can't pass for the
    // expected 0.
    uint32_t value = 7;
    size_t size = sizeof value;
    ASSERT_EQ(stream->ReadPort(0x50000004, &value, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 0u);
    node_map->SetInteger("EventNotification", 1);
    EXPECT_EQ(node_map->Text("EventNotification"), "On");
}

TEST_F(StreamNodeMap, ADeliveredBuffersDiscardedEventCarriesIdAndCountsWhereTheDocumentReadsThem)
{
    // These addresses are byte offsets into the event's value: id at 0, device count at 4,
    // producer count at 8. The LE32 reads at the end of the test use the same offsets, which ties
    // the document's layout to the delivered data.
    EXPECT_EQ(RegisterAddress("EventBuffersDiscarded_Val"), 0u);
    EXPECT_EQ(RegisterAddress("EventBuffersDiscardedDeviceCount_Val"), 4u);
    EXPECT_EQ(RegisterAddress("EventBuffersDiscardedProducerCount_Val"), 8u);

    // One buffer is queued and never requeued while the sensor is limited to two scans, so one
    // frame finds no buffer. That is the producer count of 1 expected below.
    auto b = Announce(ReadPayloadSize());
    ASSERT_EQ(Queue(b), GC_ERR_SUCCESS);
    // Registered before Start, so the event is already being listened for when the first frames
    // arrive.
    RegisterModuleEvent();
    ASSERT_EQ(Start(), GC_ERR_SUCCESS) << LastErrorText();
    emulator->setFrameRate(25);
    emulator->setScanLimit(2);
    ASSERT_TRUE(shared->SetAcquisitionStart().Succeeded());
    // Takes up to three packets and stops at the first of 16 bytes, so packets of another size
    // arriving earlier are passed over.
    Bytes packet;
    for (int i = 0; i < 3 && packet.size() != 16; ++i)
        packet = NextPacket();
    ASSERT_EQ(packet.size(), 16u) << "no buffers-discarded event";

    // Larger than the 12 bytes expected, so the returned size shows how much was really written:
    // three 32-bit fields.
    Bytes value(16);
    size_t size = value.size();
    INFO_DATATYPE type = 0;
    ASSERT_EQ(module_event->GetEventDataInfo(packet.data(), packet.size(), EVENT_DATA_VALUE, &type,
                                             value.data(), &size),
              GC_ERR_SUCCESS)
        << LastErrorText();
    ASSERT_EQ(size, 12u);
    EXPECT_EQ(LE32(value, 0), 0xBBBBBB02u);
    // The device count is compared with the running total of lost frames rather than a fixed
    // number, so a frame lost on the way doesn't fail the test.
    EXPECT_EQ(LE32(value, 4), static_cast<uint32_t>(shared->LostFramesTotal()));
    EXPECT_EQ(LE32(value, 8), 1u);
    shared->SetAcquisitionStop();
    EXPECT_EQ(Stop(), GC_ERR_SUCCESS);
}

} // namespace
