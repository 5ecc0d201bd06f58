// ctest-labels: tsan
// The local device's data streams: the streams an open keeps from the product (none, several, null
// entries, repeated ids), the roll-back of an open that keeps none, the stream count and ids, opening a
// stream by id, by alternative key and with bad ids, the stream registers with their selector, and the
// close of the device closing its streams, also while another thread opens streams of that device.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "tests/gentl_product/TestLibrary.h"
#include "tests/gentl_product/TestLocalDevice.h"
#include "tests/gentl_product/TestTags.h"
#include "vezer_izov/modules/GenTLLibrary.h"
#include "vezer_izov/modules/GenTLLocalDevice.h"
#include "vezer_izov/runtime/ErrorHandling.h"

namespace {

using namespace GenTLCore;
using gentl_test::TestDataStream;
using gentl_test::TestDeviceTag;
using gentl_test::TestLocalDevice;
using Texts = std::vector<std::string>;

// Every internal error the framework raises while a test runs, in order (the test's own thread only).
Texts g_assertions;
// The list keeps only the condition text, so a test compares texts in the order they were raised.
// Source and line go to the shared recorder alone, which still gets every call.
void StreamsRecordingHandler(const char* condition, const char* source, int line)
{
    gentl_test::RecordAssertion(condition, source, line);
    g_assertions.push_back(condition);
}

// Swaps the handler in for one scope and puts the previous one back at its end. The constructor
// also empties the list, so each instance starts counting afresh. The list itself is global and
// keeps its texts until the next instance is made.
class RecordedAssertions {
public:
    RecordedAssertions() : previous_(SetAssertionHandler(StreamsRecordingHandler)) { g_assertions.clear(); }
    ~RecordedAssertions() { SetAssertionHandler(previous_); }

private:
    AssertionHandler previous_;
};

using gentl_test::LastError;

// The ending must agree with the tag the fixture builds its devices on. For suffix "1" the result
// is "TST_STM1_dev1".
std::string StreamID(const std::string& suffix)
{
    return "TST_STM" + suffix + "_dev1";
}

// A test calls Make, then Open, and may leave the device open, since the destructor closes it.
// That also covers a test that stops early at a failed ASSERT. One tag serves each device a test
// makes.
class DeviceStreams : public testing::Test {
protected:
    DeviceStreams() : branding_(new gentl_test::TestBranding()), tag_(new TestDeviceTag("dev1")) {}
    ~DeviceStreams() override
    {
        // The pointer is null when a test ends before it has called Make, so it is tested first.
        if (device_ && device_->IsOpen())
            Close();
    }

    // Builds a device that is still closed and lets go of the fixture's reference to the one
    // before. The stream settings are put in place before FinishConstruction, and each suffix
    // describes one entry of the list the product hands over, in that order.
    TestLocalDevice& Make(const Texts& suffixes)
    {
        device_ = SmartPointer<TestLocalDevice>(new TestLocalDevice(tag_));
        device_->has_data_streams = true;
        device_->stream_suffixes = suffixes;
        device_->FinishConstruction();
        return *device_;
    }
    GC_ERROR Open()
    {
        // The access has to be set before the open, which passes it on to the product:
        // DEVICE_ACCESS_CONTROL is the 3 in the recorded call "OpenDevice 3".
        device_->SetRequestedAccess(DEVICE_ACCESS_CONTROL);
        return device_->Open();
    }
    // As the pool closes a device: its open streams and its remote port first.
    void Close()
    {
        // The list holds what the product created, not what the device kept, so it may contain
        // null entries and streams nobody opened. Both are skipped.
        for (const SmartPointer<TestDataStream>& stream : device_->last_streams)
            if (stream && stream->IsOpen())
                stream->Close();
        if (device_->last_remote && device_->last_remote->IsOpen())
            device_->last_remote->Close();
        device_->Close();
    }

    uint32_t NumStreams()
    {
        // Starts at a count no test here expects, so a call that reports success without writing
        // the result still fails the comparison.
        uint32_t count = 99;
        EXPECT_EQ(device_->GetNumDataStreams(&count), GC_ERR_SUCCESS);
        return count;
    }
    // The ids DevGetDataStreamID lists, index by index.
    Texts ListedIDs()
    {
        // On a device without streams the loop body never runs and the list is empty. That matters
        // because asking such a device for index 0 is an error, not an empty answer.
        Texts ids;
        for (uint32_t index = 0; index < NumStreams(); ++index) {
            char id[128] = {};
            size_t size = sizeof(id);
            EXPECT_EQ(device_->GetDataStreamID(index, id, &size), GC_ERR_SUCCESS) << "index " << index;
            // The size that comes back counts the terminating zero: "TST_STM0_dev1" has 13
            // characters, so 14 is expected.
            EXPECT_EQ(size, std::strlen(id) + 1);
            ids.push_back(id);
        }
        return ids;
    }
    // StmOpen only looks the stream up and hands out a reference. Opening it is a separate step,
    // so a caller can inspect the result without having to close it.
    SmartPointer<GenTLDataStream> Found(const char* id)
    {
        SmartPointer<GenTLDataStream> stream;
        EXPECT_EQ(device_->StmOpen(id, stream), GC_ERR_SUCCESS) << id;
        return stream;
    }

    uint32_t ReadU32(uint64_t address)
    {
        // The start value makes a read that succeeds without filling the buffer stand out from the
        // small numbers the tests expect.
        uint32_t value = 0xDEADBEEF;
        size_t size = 4;
        EXPECT_EQ(device_->ReadPort(address, &value, &size), GC_ERR_SUCCESS) << std::hex << address;
        return value;
    }
    void WriteU32(uint64_t address, uint32_t value)
    {
        size_t size = 4;
        EXPECT_EQ(device_->WritePort(address, &value, &size), GC_ERR_SUCCESS) << std::hex << address;
    }
    std::string ReadText(uint64_t address, size_t length)
    {
        // The buffer is filled with a visible character, so bytes the read leaves alone before the
        // first zero turn up in the text instead of passing as an end of string.
        std::vector<char> text(length, 'x');
        size_t size = length;
        EXPECT_EQ(device_->ReadPort(address, text.data(), &size), GC_ERR_SUCCESS) << std::hex << address;
        // The length is bounded because a register may fill the whole buffer and leave no
        // terminating zero.
        return std::string(text.data(), ::strnlen(text.data(), length));
    }

    // Members are destroyed in reverse order, so the device goes first, then the tag, and the
    // branding last. Keep this declaration order if the device or tag is to have the branding for
    // its whole life.
    gentl_test::ScopedBranding branding_;
    SmartPointer<TestDeviceTag> tag_;
    SmartPointer<TestLocalDevice> device_;
};

// ---------------------------------------------------------------------------------------------------
// What an open keeps of the product's streams

TEST_F(DeviceStreams, OpenKeepsTheProductsStreamsInOrderWithoutNullsOrRepeats)
{
    // The suffixes are what the product offers, while kept and assertions are what the open should
    // make of them. Both expected lists are compared with their order.
    struct Case {
        const char* what;
        Texts suffixes;
        bool null_remote;
        GC_ERROR result;
        Texts kept;
        Texts assertions;
    };
    // An open fails in two ways here: no stream is left after sorting out, or the remote device is
    // missing although streams were kept. Bad entries alone do not fail it: from suffixes 1, 2, 1
    // the device keeps 1 and 2, records its complaint and opens.
    const Case cases[] = {
        {"three streams", {"0", "1", "2"}, false, GC_ERR_SUCCESS, {"0", "1", "2"}, {}},
        {"one stream", {"5"}, false, GC_ERR_SUCCESS, {"5"}, {}},
        {"null entries",
         {"", "1", "", "2"},
         false,
         GC_ERR_SUCCESS,
         {"1", "2"},
         {"Received empty stream instance", "Received empty stream instance"}},
        // The left-out repeat is never finished: letting it go is the product's second internal error.
        {"repeated id",
         {"1", "2", "1"},
         false,
         GC_ERR_SUCCESS,
         {"1", "2"},
         {"Received duplicate stream instance", "fully_constructed"}},
        {"no stream", {}, false, GC_ERR_OUT_OF_MEMORY, {}, {}},
        {"only nulls",
         {"", ""},
         false,
         GC_ERR_OUT_OF_MEMORY,
         {},
         {"Received empty stream instance", "Received empty stream instance"}},
        {"streams but no remote device", {"0", "1"}, true, GC_ERR_OUT_OF_MEMORY, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Make(c.suffixes);
        device_->null_remote = c.null_remote;
        // Plants a known last error before the open. If the roll-back reported anything itself,
        // this text would be replaced and the check in the failure branch would notice.
        ReportError(GC_ERR_TIMEOUT, "earlier failure");
        // The device refuses each entry in AdoptStreams; a left-out repeat dies unfinished.
        for (const std::string& text : c.assertions)
            gentl_test::ExpectAssertion(text, text == "fully_constructed" ? "~GenTLHandle" : "AdoptStreams");
        // Lives until the end of this round, so it catches errors from the open and also from the
        // release of the product's list further down. The next round's Make runs after it is gone.
        RecordedAssertions recorded;
        ASSERT_EQ(Open(), c.result);
        Texts expected_ids;
        for (const std::string& suffix : c.kept)
            expected_ids.push_back(StreamID(suffix));
        EXPECT_EQ(ListedIDs(), expected_ids);
        // The kept streams are the product's own objects, the first of each id, not opened yet.
        for (const std::string& suffix : c.kept) {
            const SmartPointer<GenTLDataStream> found = Found(StreamID(suffix).c_str());
            const auto& created = device_->last_streams;
            // Finds the first created stream with this id, stepping over null entries. With
            // suffixes 1, 2, 1 that is entry 0 for id 1, so the comparison below fails if the
            // device had kept entry 2 instead.
            const auto first = std::find_if(created.begin(), created.end(), [&](const auto& stream) {
                return stream && stream->GetID() == StreamID(suffix);
            });
            ASSERT_NE(first, created.end());
            EXPECT_EQ(found.Get(), static_cast<GenTLDataStream*>(first->Get())) << suffix;
            EXPECT_FALSE(found->IsOpen());
        }
        // Drops the test's own references while the recorder is still installed. A left-out repeat
        // has no other owner, so it dies here and raises "fully_constructed", which must be in the
        // list before the next line compares it. The kept streams live on in the device.
        device_->last_streams.clear();
        EXPECT_EQ(g_assertions, c.assertions);

        if (c.result == GC_ERR_SUCCESS) {
            EXPECT_TRUE(device_->IsOpen());
            EXPECT_EQ(device_->Calls(), Texts({"OpenDevice 3", "CreateDataStreams", "CreateRemoteDevice"}));
            Close();
        } else {
            // Rolled back without a report; nothing of the failed open is left.
            EXPECT_FALSE(device_->IsOpen());
            EXPECT_EQ(LastError().text, "earlier failure");
            // The remote device is asked for even when no stream was kept, so the product sees the
            // same three calls as in a good open, followed by the close of the roll-back. That
            // close is logged with null, an ordinary one with the tag.
            EXPECT_EQ(device_->Calls(),
                      Texts({"OpenDevice 3", "CreateDataStreams", "CreateRemoteDevice", "CloseDevice null"}));
            EXPECT_EQ(NumStreams(), 0u);
            SmartPointer<GenTLRemoteDevice> port;
            EXPECT_EQ(device_->DevGetPort(port), GC_ERR_INVALID_HANDLE) << "not open";
            EXPECT_FALSE(port) << "no remote device left behind";
        }
    }
}

TEST_F(DeviceStreams, EveryOpenCreatesFreshStreamsAndTheCloseDropsThem)
{
    Make({"0", "1"});
    ASSERT_EQ(Open(), GC_ERR_SUCCESS);
    // Holding this reference across the close keeps the old object alive. Its address therefore
    // cannot be reused, and the pointer comparison after the second open really tells two objects
    // apart.
    const SmartPointer<GenTLDataStream> first = Found(StreamID("1").c_str());
    // Moves the selector off 0, so that reading 0 after the second open can only come from a
    // reset.
    WriteU32(0x10000004, 1);
    Close();
    EXPECT_EQ(NumStreams(), 0u);
    EXPECT_EQ(device_->Calls().back(), "CloseDevice tag");

    ASSERT_EQ(Open(), GC_ERR_SUCCESS);
    const SmartPointer<GenTLDataStream> second = Found(StreamID("1").c_str());
    // Both streams have the same id, so only the object's address can show that the second open
    // made a new one.
    EXPECT_NE(first.Get(), second.Get());
    EXPECT_EQ(ReadU32(0x10000004), 0u) << "the close resets the selector";
    EXPECT_EQ(ReadText(0x10000010, 128), StreamID("0"));
}

// ---------------------------------------------------------------------------------------------------
// Count, ids and opening a stream

TEST_F(DeviceStreams, CountAndIdsWithTheirErrors)
{
    Make({"0", "1"});
    struct Refusal {
        uint32_t index;
        GC_ERROR result;
        const char* text;
    };
    // Closed: no streams at all.
    EXPECT_EQ(NumStreams(), 0u);
    char id[64];
    size_t size = sizeof(id);
    // With no streams the device refuses even index 0 as not implemented. The invalid index error
    // is kept for a device that has streams, as tested after the open.
    EXPECT_EQ(device_->GetDataStreamID(0, id, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastError().text, "GetDataStreamID: no data stream available for this device");
    EXPECT_EQ(device_->GetNumDataStreams(nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "GetNumDataStreams: invalid num_datastreams pointer");

    ASSERT_EQ(Open(), GC_ERR_SUCCESS);
    EXPECT_EQ(ListedIDs(), Texts({StreamID("0"), StreamID("1")}));
    // With two streams, 2 is the first index past the end, and UINT32_MAX is the largest one a
    // caller can pass.
    for (const uint32_t index : {2u, UINT32_MAX}) {
        // The size is both input and output, so it is set again before each call and does not
        // depend on what the last refusal left in it.
        size = sizeof(id);
        EXPECT_EQ(device_->GetDataStreamID(index, id, &size), GC_ERR_INVALID_INDEX) << index;
        EXPECT_EQ(LastError().text, "GetDataStreamID: invalid stream index, exceeding number of streams");
    }
    // The id is copied as every id text is: a short buffer is refused, a null buffer asks for the size.
    size = 4;
    EXPECT_NE(device_->GetDataStreamID(0, id, &size), GC_ERR_SUCCESS);
    size = 0;
    EXPECT_EQ(device_->GetDataStreamID(0, nullptr, &size), GC_ERR_SUCCESS);
    // The size query counts the terminating zero as well, hence the length of the id plus one.
    EXPECT_EQ(size, StreamID("0").size() + 1);
    EXPECT_EQ(device_->GetNumDataStreams(nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST_F(DeviceStreams, StreamOpenedByIdOrByListedKey)
{
    Make({"0", "1"});
    ASSERT_EQ(Open(), GC_ERR_SUCCESS);
    // The stream index counts in the listed ids and in the product's list alike. That works only
    // because this device is made without null entries or repeats, so both lists have the same
    // positions.
    struct Case {
        const char* id;
        GC_ERROR result;
        int stream; // index of the stream found, -1 for none
        const char* text;
    };
    const char* const kNoSuch = "StmOpen: invalid datastream ID, no such datastream exists";
    // Ids must match in full and in case, and a key has the form #key#value. "#stream#1" finds the
    // stream at index 1, while "#stream#7" is well formed but matches neither stream and gets the
    // same error as an unknown id.
    const Case cases[] = {
        {"TST_STM1_dev1", GC_ERR_SUCCESS, 1, ""},
        {"TST_STM0_dev1", GC_ERR_SUCCESS, 0, ""},
        {"#stream#1", GC_ERR_SUCCESS, 1, ""},
        {"#stream#0", GC_ERR_SUCCESS, 0, ""},
        {"#stream#7", GC_ERR_INVALID_ID, -1, kNoSuch},
        // The tags would match "name", but the branding lists only "stream".
        {"#name#stream1", GC_ERR_INVALID_ID, -1, kNoSuch},
        {"TST_STM1_dev", GC_ERR_INVALID_ID, -1, kNoSuch},
        {"tst_stm1_dev1", GC_ERR_INVALID_ID, -1, kNoSuch},
        {"", GC_ERR_INVALID_ID, -1, kNoSuch},
        {"TST_DEV_dev1", GC_ERR_INVALID_ID, -1, kNoSuch},
        {nullptr, GC_ERR_INVALID_PARAMETER, -1, "StmOpen: invalid datastream ID pointer"},
    };
    const Texts ids = ListedIDs();
    for (const Case& c : cases) {
        const std::string shown = c.id != nullptr ? c.id : "(null)";
        // A fresh pointer for each case, so a stream found earlier cannot hide a refusal that
        // should leave it empty.
        SmartPointer<GenTLDataStream> stream;
        EXPECT_EQ(device_->StmOpen(c.id, stream), c.result) << shown;
        if (c.stream >= 0) {
            ASSERT_TRUE(stream) << shown;
            EXPECT_EQ(stream->GetID(), ids[c.stream]) << shown;
            EXPECT_EQ(stream.Get(), static_cast<GenTLDataStream*>(device_->last_streams[c.stream].Get()));
            EXPECT_FALSE(stream->IsOpen()) << "the caller opens it";
        } else {
            EXPECT_FALSE(stream) << shown;
            EXPECT_EQ(LastError().text, c.text) << shown;
        }
    }
}

TEST_F(DeviceStreams, StreamChecksComeInTheirOrder)
{
    // Without streams every id is refused for that first, a null one included.
    Make({"0"});
    SmartPointer<GenTLDataStream> stream;
    // The cast gives both list entries the type const char*. A bare nullptr has its own type, and
    // the loop's list could not be deduced.
    for (const char* id : {static_cast<const char*>(nullptr), "TST_STM0_dev1"}) {
        EXPECT_EQ(device_->StmOpen(id, stream), GC_ERR_NOT_IMPLEMENTED) << "closed";
        EXPECT_EQ(LastError().text, "StmOpen: no data stream available for this device");
    }
    // Switched off while the device is closed. The next open then creates only the remote device
    // and still succeeds, unlike an open that asks for streams and gets none.
    device_->has_data_streams = false;
    ASSERT_EQ(Open(), GC_ERR_SUCCESS);
    EXPECT_EQ(device_->Calls(), Texts({"OpenDevice 3", "CreateRemoteDevice"})) << "no streams asked for";
    EXPECT_EQ(device_->StmOpen(nullptr, stream), GC_ERR_NOT_IMPLEMENTED) << "open without streams";
    Close();

    // With streams: the null id before the device's access, the access before the search.
    device_->has_data_streams = true;
    ASSERT_EQ(Open(), GC_ERR_SUCCESS);
    // From here both calls would be refused for access alone, so the first one answering with the
    // parameter error shows that the null id is checked earlier.
    device_->MarkInaccessible();
    EXPECT_EQ(device_->StmOpen(nullptr, stream), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(device_->StmOpen("TST_STM0_dev1", stream), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(LastError().text,
              "StmOpen: the device is marked as inaccessible, refusing to open the datastream");
    EXPECT_FALSE(stream);
    uint32_t count = 0;
    EXPECT_EQ(device_->GetNumDataStreams(&count), GC_ERR_SUCCESS) << "the count still answers";
    EXPECT_EQ(count, 1u);
}

// ---------------------------------------------------------------------------------------------------
// Stream registers

TEST_F(DeviceStreams, SelectorStoresWritesAndClampsReads)
{
    Make({"0", "1", "2"});
    ASSERT_EQ(Open(), GC_ERR_SUCCESS);
    // Installed after the open, so the count at the end covers only the register accesses and the
    // selected stream lookups of this test.
    gentl_test::ScopedAssertionHandler counting(gentl_test::CountingHandler);
    // The three addresses work together: this one gives the number of streams, the next one
    // selects a stream by index, and the third gives the id of the selected stream.
    EXPECT_EQ(ReadU32(0x10000000), 3u);
    EXPECT_EQ(ReadU32(0x10000004), 0u);
    EXPECT_EQ(ReadText(0x10000010, 128), StreamID("0"));

    struct Case {
        uint32_t written;
        uint32_t read;
    };
    // With three streams the last index is 2. Writing 3, 7 or UINT32_MAX succeeds and reads back
    // as 2, and the id register and GetSelectedStream agree with that. The final 0 shows that the
    // selector still moves back after a value out of range.
    const Case cases[] = {{1, 1}, {2, 2}, {3, 2}, {7, 2}, {UINT32_MAX, 2}, {0, 0}};
    for (const Case& c : cases) {
        WriteU32(0x10000004, c.written);
        EXPECT_EQ(ReadU32(0x10000004), c.read) << "written " << c.written;
        EXPECT_EQ(ReadText(0x10000010, 128), StreamID(std::to_string(c.read))) << "written " << c.written;
        EXPECT_EQ(device_->GetSelectedStream()->GetID(), StreamID(std::to_string(c.read)));
    }
    // The id alone, without a read of the selector, names the clamped stream.
    WriteU32(0x10000004, 9);
    EXPECT_EQ(ReadText(0x10000010, 128), StreamID("2"));
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 0) << "a consumer's value is no internal error";
}

TEST_F(DeviceStreams, SelectorWithoutStreamsReadsZeroAndAnEmptyId)
{
    gentl_test::ExpectAssertion("Access to a register depending on an empty stream selector",
                                "GetSelectedStream");
    Make({});
    device_->has_data_streams = false;
    ASSERT_EQ(Open(), GC_ERR_SUCCESS);
    gentl_test::ScopedAssertionHandler counting(gentl_test::CountingHandler);
    EXPECT_EQ(ReadU32(0x10000000), 0u);
    // The write is accepted although there is nothing to select, and the selector then reads 0
    // instead of the written 7.
    WriteU32(0x10000004, 7);
    EXPECT_EQ(ReadU32(0x10000004), 0u);
    EXPECT_EQ(ReadText(0x10000010, 128), "");
    // This check has to stay ahead of the GetSelectedStream call below, which raises an internal
    // error on purpose.
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 0) << "no consumer read reaches an internal error";

    // The product asking for the selected stream of a device without streams is one.
    EXPECT_FALSE(device_->GetSelectedStream());
    EXPECT_EQ(gentl_test::g_last_assertion, "Access to a register depending on an empty stream selector");
}

// ---------------------------------------------------------------------------------------------------
// Through the handle pool

class PooledStreams : public DeviceStreams {
protected:
    // Registers the system without a parent and keeps its handle as the parent for the devices.
    // This also leaves one entry in the pool that stays there when a device is gone.
    PooledStreams()
    {
        EXPECT_EQ(library_.InitLib(), GC_ERR_SUCCESS);
        SmartPointer<GenTLSystem> system;
        EXPECT_EQ(library_.SysOpen(system), GC_ERR_SUCCESS);
        EXPECT_EQ(library_.Register(system, GENTL_INVALID_HANDLE, &hsys_), GC_ERR_SUCCESS);
    }
    // Runs before the base fixture's destructor, so the library closes while the device, tag and
    // branding still exist.
    ~PooledStreams() override { EXPECT_EQ(library_.CloseLib(), GC_ERR_SUCCESS); }

    // Registering is what opens the device, so the requested access must be set first, as in Open.
    // Make has to come before this call, and the device becomes a child of the system.
    void* RegisterDevice()
    {
        device_->SetRequestedAccess(DEVICE_ACCESS_CONTROL);
        void* hdev = nullptr;
        EXPECT_EQ(library_.Register(device_, hsys_, &hdev), GC_ERR_SUCCESS);
        return hdev;
    }
    // DevOpenDataStream: the device's choice, then the pool opens it as the device's child.
    GC_ERROR OpenStream(void* hdev, const char* id, void** hstm)
    {
        SmartPointer<GenTLDataStream> stream;
        const GC_ERROR found = device_->StmOpen(id, stream);
        if (found != GC_ERR_SUCCESS)
            return found;
        return library_.Register(stream, hdev, hstm);
    }

    gentl_test::TestLibrary library_;
    void* hsys_ = nullptr;
};

TEST_F(PooledStreams, ClosingTheDeviceClosesItsStreams)
{
    Make({"0", "1", "2"});
    void* hdev = RegisterDevice();
    ASSERT_TRUE(device_->IsOpen());
    void* h0 = nullptr;
    void* h2 = nullptr;
    ASSERT_EQ(OpenStream(hdev, "TST_STM0_dev1", &h0), GC_ERR_SUCCESS);
    ASSERT_EQ(OpenStream(hdev, "#stream#2", &h2), GC_ERR_SUCCESS);
    // The copy holds its own references, so the streams can still be examined once the device has
    // closed.
    const std::vector<SmartPointer<TestDataStream>> streams = device_->last_streams;
    EXPECT_TRUE(streams[0]->IsOpen());
    EXPECT_FALSE(streams[1]->IsOpen());
    EXPECT_TRUE(streams[2]->IsOpen());
    void* parent = nullptr;
    ASSERT_EQ(library_.GetParent(h2, &parent), GC_ERR_SUCCESS);
    EXPECT_EQ(parent, hdev);

    // An open stream is in use; one closed alone can be opened again.
    void* again = nullptr;
    // The lookup still finds the stream, and the refusal comes from registering an object that is
    // already open. Without the Unregister that follows, the next attempt would fail in the same
    // way.
    EXPECT_EQ(OpenStream(hdev, "#stream#2", &again), GC_ERR_RESOURCE_IN_USE);
    ASSERT_EQ(library_.Unregister<GenTLDataStream>(h2), GC_ERR_SUCCESS);
    EXPECT_FALSE(streams[2]->IsOpen());
    ASSERT_EQ(OpenStream(hdev, "#stream#2", &h2), GC_ERR_SUCCESS);
    // The same object is opened a second time instead of being replaced, so its own counter
    // reaches 2.
    EXPECT_EQ(streams[2]->engine_opens.load(), 2);

    ASSERT_EQ(library_.Unregister<GenTLLocalDevice>(hdev), GC_ERR_SUCCESS);
    EXPECT_FALSE(device_->IsOpen());
    for (size_t i = 0; i < streams.size(); ++i) {
        EXPECT_FALSE(streams[i]->IsOpen()) << i;
        // Comparing the two counters covers all three histories: stream 0 was opened once, stream
        // 1 not at all and stream 2 twice. Equal numbers mean that no open was left without its
        // close and no stream was closed twice.
        EXPECT_EQ(streams[i]->engine_closes.load(), streams[i]->engine_opens.load()) << i;
    }
    EXPECT_EQ(library_.Unregister<GenTLDataStream>(h0), GC_ERR_INVALID_HANDLE) << "gone with the device";
    EXPECT_EQ(NumStreams(), 0u);
    EXPECT_EQ(device_->Calls().back(), "CloseDevice tag");
}

// DevOpenDataStream, register reads and the stream count on one thread while DevClose runs on another:
// every stream the other thread got registered is closed with the device, and a late registration finds
// the device's handle gone.
TEST_F(PooledStreams, StreamsOpenedWhileTheDeviceCloses)
{
    // Where the close meets the other thread differs from run to run, so the race is repeated with
    // a new device each time.
    for (int round = 0; round < 20; ++round) {
        Make({"0", "1"});
        void* hdev = RegisterDevice();
        ASSERT_TRUE(device_->IsOpen());
        std::atomic<int> registered{0};
        std::atomic<bool> unexpected{false};
        std::thread opener([&] {
            for (;;) {
                void* hstm = nullptr;
                // The count of registrations picks the lookup: even numbers use the key for stream
                // 0, odd ones the id of stream 1. Both ways and both streams thus take turns.
                const GC_ERROR result =
                    OpenStream(hdev, registered.load() % 2 == 0 ? "#stream#0" : "TST_STM1_dev1", &hstm);
                uint32_t count = 0;
                // The answers of the count and of the register read are ignored, since they depend
                // on how far the close has come. The calls are there to run against it.
                device_->GetNumDataStreams(&count);
                char id[128];
                size_t size = sizeof(id);
                device_->ReadPort(0x10000010, id, &size);
                if (result == GC_ERR_SUCCESS) {
                    registered.fetch_add(1);
                    const GC_ERROR closed = library_.Unregister<GenTLDataStream>(hstm);
                    // An invalid handle is a normal outcome here: closing the device may have
                    // closed the stream and removed its handle first.
                    if (closed != GC_ERR_SUCCESS && closed != GC_ERR_INVALID_HANDLE)
                        unexpected = true;
                } else if (result == GC_ERR_NOT_IMPLEMENTED || result == GC_ERR_INVALID_HANDLE) {
                    return; // the device closed: no streams, or its handle gone
                } else {
                    unexpected = true;
                    return;
                }
            }
        });
        // The limit turns an opener that makes no progress into a failed test instead of an
        // endless wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Three registrations mean that the key and the id have both worked at least once before
        // the close begins, so the close meets a thread in full swing.
        while (registered.load() < 3 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_GE(registered.load(), 3) << "the other thread opened no stream";
        const std::vector<SmartPointer<TestDataStream>> streams = device_->last_streams;
        EXPECT_EQ(library_.Unregister<GenTLLocalDevice>(hdev), GC_ERR_SUCCESS);
        // The opener leaves its loop by itself once the device refuses it. It must have ended
        // before the checks below, because until then it could still be changing streams and
        // counters.
        opener.join();
        EXPECT_FALSE(unexpected.load());
        EXPECT_FALSE(device_->IsOpen());
        for (const SmartPointer<TestDataStream>& stream : streams) {
            EXPECT_FALSE(stream->IsOpen());
            // The number of opens varies with timing, so only the balance is checked. A stream
            // closed by both threads, or by neither, would break it.
            EXPECT_EQ(stream->engine_closes.load(), stream->engine_opens.load());
        }
        // A stream registered too late and left behind would show up here as an extra entry.
        EXPECT_EQ(library_.PoolSize(), 1u) << "only the system is left";
    }
}

} // namespace
