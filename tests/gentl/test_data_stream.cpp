// The data stream: construction, open and close, announcement with its overlap rule, the buffer list,
// queueing, the five flushes and revocation, and the rule that every announced buffer is in exactly one
// place.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/gentl/BufferTestSupport.h"
#include "tests/gentl/FailingAllocation.h"
#include "tests/gentl/GenTLTestSupport.h"
#include "tests/gentl_product/TestDataStream.h"
#include "vezer_izov/modules/GenTLDataStream.h"

using namespace GenTLCore;
using namespace gentl_test;

namespace {

enum class Place { Idle, Waiting, AwaitingDelivery };

class DataStream : public testing::Test {
protected:
    DataStream() : assertions_(ThrowingHandler), branding_(new TestBranding)
    {
        tag_ = new TestStreamTag("DEV7", "1");
        tag_->keys["stream"] = "left";
        stream_ = SmartPointer<TestDataStream>(new TestDataStream(SmartPointer<StreamTag>(tag_)));
        stream_->FinishConstruction();
        EXPECT_EQ(stream_->Open(), GC_ERR_SUCCESS);
    }
    ~DataStream() override { CloseStream(); }

    // As the library closes a stream: its buffers first, then the stream.
    void CloseStream()
    {
        if (!stream_->IsOpen())
            return;
        for (auto& b : open_)
            b->Close();
        open_.clear();
        stream_->Close();
    }

    // The library's part of an announcement: the new buffer's handle is opened.
    SmartPointer<GenTLBuffer> Opened(const SmartPointer<GenTLBuffer>& b)
    {
        b->Open();
        open_.push_back(b);
        return b;
    }
    SmartPointer<GenTLBuffer> Announce(void* memory, uint64_t size, void* user = nullptr)
    {
        SmartPointer<GenTLBuffer> b;
        EXPECT_EQ(stream_->AnnounceBuffer(memory, size, user, b), GC_ERR_SUCCESS);
        return b ? Opened(b) : b;
    }
    GC_ERROR TryAnnounce(void* memory, uint64_t size)
    {
        SmartPointer<GenTLBuffer> b;
        const GC_ERROR result = stream_->AnnounceBuffer(memory, size, nullptr, b);
        if (b)
            Opened(b);
        return result;
    }
    // The library's part of a revocation: the handle is closed and dropped.
    GC_ERROR Revoke(const SmartPointer<GenTLBuffer>& b, void** memory = nullptr, void** user = nullptr)
    {
        const GC_ERROR result = stream_->RevokeBuffer(b, memory, user);
        if (result == GC_ERR_SUCCESS) {
            b->Close();
            open_.erase(
                std::find_if(open_.begin(), open_.end(), [&](auto& o) { return o.Get() == b.Get(); }));
        }
        return result;
    }
    // Everything waiting for delivery, taken out in order.
    std::vector<BUFFER_HANDLE> DeliverAll()
    {
        std::vector<BUFFER_HANDLE> out;
        S_EVENT_NEW_BUFFER item;
        size_t size = sizeof item;
        while (stream_->GetNewBufferEvent()->GetEventData(&item, &size, 0) == GC_ERR_SUCCESS)
            out.push_back(item.BufferHandle);
        return out;
    }
    // Where the stream keeps each buffer; fails the test when a buffer is in none or several places.
    std::map<GenTLBuffer*, Place> Places(const std::vector<SmartPointer<GenTLBuffer>>& buffers)
    {
        std::map<GenTLBuffer*, Place> places;
        const std::vector<GenTLBuffer*> input = stream_->InputQueue();
        size_t awaiting = 0;
        for (const auto& b : buffers) {
            const auto in_input = std::count(input.begin(), input.end(), b.Get());
            EXPECT_LE(in_input, 1) << "twice in the input queue";
            EXPECT_FALSE(b->IsScheduled()) << "scheduled without an acquisition";
            if (in_input == 1) {
                EXPECT_TRUE(b->IsQueued()) << "in the input queue but not queued";
                places[b.Get()] = Place::Waiting;
            } else if (b->IsQueued()) {
                places[b.Get()] = Place::AwaitingDelivery;
                ++awaiting;
            } else {
                places[b.Get()] = Place::Idle;
            }
        }
        EXPECT_EQ(input.size(),
                  static_cast<size_t>(std::count_if(places.begin(), places.end(),
                                                    [](auto& p) { return p.second == Place::Waiting; })))
            << "input queue holds a buffer that is not announced";
        EXPECT_EQ(stream_->GetNewBufferEvent()->GetNumInQueue(), awaiting)
            << "output queue and queued flags disagree";
        return places;
    }

    // Waits for a state the acquisition thread reaches; fails the test after a generous deadline.
    template <class Predicate> void WaitUntil(Predicate done, const char* what)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "timed out waiting for " << what;
                return;
            }
            std::this_thread::yield();
        }
    }

    ScopedAssertionHandler assertions_;
    ScopedBranding branding_;
    TestStreamTag* tag_;
    SmartPointer<TestDataStream> stream_;
    std::vector<SmartPointer<GenTLBuffer>> open_;
};

const char kOverlap[] = "AnnounceBuffer: attempt to announce duplicate or overlapping buffer/segment";

TEST_F(DataStream, IdentityDocumentAndMatcher)
{
    EXPECT_EQ(stream_->GetID(), "TST_STM1_DEV7");
    EXPECT_EQ(stream_->GetModuleName(), "TLDataStream");
    EXPECT_EQ(stream_->GetPortName(), "StreamPort");
    EXPECT_TRUE(stream_->IsPortImplemented());
    std::vector<char> bytes(branding_.Get().data_stream_xml.size());
    size_t length = bytes.size();
    ASSERT_EQ(stream_->ReadPort(DOCUMENT_REGADDR, bytes.data(), &length), GC_ERR_SUCCESS);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), branding_.Get().data_stream_xml);
    EXPECT_EQ(stream_->GetNewBufferEvent()->GetEventType(), EVENT_NEW_BUFFER);

    EXPECT_TRUE((StreamIDMatcher{"TST_STM1_DEV7", false, "", ""})(SmartPointer<GenTLDataStream>(stream_)));
    EXPECT_FALSE((StreamIDMatcher{"TST_STM1_DEV", false, "", ""})(SmartPointer<GenTLDataStream>(stream_)));
    EXPECT_FALSE((StreamIDMatcher{"TST_STM1_DEV7", false, "", ""})(SmartPointer<GenTLDataStream>()));
    EXPECT_TRUE((StreamIDMatcher{"", true, "stream", "left"})(SmartPointer<GenTLDataStream>(stream_)));
    EXPECT_FALSE((StreamIDMatcher{"", true, "stream", "right"})(SmartPointer<GenTLDataStream>(stream_)));
    // A key the branding does not list never reaches the tag.
    tag_->keys["other"] = "left";
    EXPECT_FALSE((StreamIDMatcher{"", true, "other", "left"})(SmartPointer<GenTLDataStream>(stream_)));
}

TEST_F(DataStream, StreamWithoutTagIsUnusable)
{
    ScopedAssertionHandler counting(CountingHandler);
    SmartPointer<TestDataStream> broken(new TestDataStream(SmartPointer<StreamTag>()));
    EXPECT_EQ(g_last_assertion, "stm_tag");
    broken->FinishConstruction();
    EXPECT_EQ(broken->GetID(), "");
    EXPECT_TRUE(broken->IsInaccessible());
    EXPECT_TRUE(broken->IsNonFunctional());
}

TEST_F(DataStream, OpenRefusedByTheEngine)
{
    CloseStream();
    stream_->open_engine_result = GC_ERR_IO;
    EXPECT_EQ(stream_->Open(), GC_ERR_IO);
    EXPECT_FALSE(stream_->IsOpen());
    stream_->open_engine_result = GC_ERR_SUCCESS;
    EXPECT_EQ(stream_->Open(), GC_ERR_SUCCESS);
}

TEST_F(DataStream, AnnouncementOverlapRule)
{
    std::vector<uint8_t> memory(4096);
    uint8_t* m = memory.data();
    SmartPointer<GenTLBuffer> first = Announce(m + 1024, 1024, this);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetUserPointer(), this);
    EXPECT_EQ(first->GetBase(), m + 1024);

    struct Case {
        const char* name;
        uint8_t* at;
        uint64_t size;
        GC_ERROR expected;
    };
    const Case cases[] = {
        {"touching after", m + 2048, 1024, GC_ERR_SUCCESS},
        {"one byte over its start from below", m + 1000, 25, GC_ERR_RESOURCE_IN_USE},
        {"touching before", m, 1024, GC_ERR_SUCCESS},
        {"one byte into the first", m + 2047, 1, GC_ERR_RESOURCE_IN_USE},
        {"across two announced buffers", m + 1000, 2000, GC_ERR_RESOURCE_IN_USE},
        {"same pointer", m + 1024, 16, GC_ERR_RESOURCE_IN_USE},
        {"inside", m + 1500, 8, GC_ERR_RESOURCE_IN_USE},
        {"zero size at an announced address", m + 1024, 0, GC_ERR_BUFFER_TOO_SMALL},
    };
    // In order: each refusal meets the buffers announced before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = stream_->NumAnnounced();
        EXPECT_EQ(TryAnnounce(c.at, c.size), c.expected);
        EXPECT_EQ(stream_->NumAnnounced(), before + (c.expected == GC_ERR_SUCCESS ? 1 : 0));
        if (c.expected == GC_ERR_RESOURCE_IN_USE) {
            EXPECT_EQ(LastError().text, kOverlap);
        }
        if (c.expected == GC_ERR_BUFFER_TOO_SMALL) {
            EXPECT_EQ(LastError().text, "AnnounceBuffer: announcing zero-sized buffer/segment");
        }
    }
    SmartPointer<GenTLBuffer> none;
    EXPECT_EQ(stream_->AllocAndAnnounceBuffer(0, nullptr, none), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(stream_->AnnounceBuffer(nullptr, 16, nullptr, none), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "AnnounceBuffer: invalid buffer pointer");
    EXPECT_FALSE(none);
}

TEST_F(DataStream, AnnouncementNearTheTopOfTheAddressSpace)
{
    // Never touched: the stream refuses before a buffer object exists.
    auto* near_top = reinterpret_cast<uint8_t*>(uintptr_t{0xFFFFFFFFFFFFF000});
    EXPECT_EQ(TryAnnounce(near_top, 0x2000), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "AnnounceBuffer: buffer/segment exceeds the address space");
    EXPECT_EQ(TryAnnounce(near_top, UINT64_MAX), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(stream_->NumAnnounced(), 0u);

    // A real buffer then a huge range from below it: compared without wrapping.
    std::vector<uint8_t> memory(64);
    ASSERT_TRUE(Announce(memory.data(), 64));
    EXPECT_EQ(TryAnnounce(memory.data() - 16, UINT64_MAX - reinterpret_cast<uintptr_t>(memory.data())),
              GC_ERR_RESOURCE_IN_USE);
}

TEST_F(DataStream, CompositeAnnouncement)
{
    std::vector<uint8_t> memory(4096);
    uint8_t* m = memory.data();
    SmartPointer<GenTLBuffer> b;
    void* segs[4] = {m, m + 100, m + 200, m + 300};
    uint64_t sizes[4] = {100, 100, 100, 100};

    // Not composite-aware: refused whatever the arguments.
    EXPECT_EQ(stream_->AnnounceCompositeBuffer(4, segs, sizes, nullptr, b), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(
        LastError().text,
        "AnnounceCompositeBuffer: this transport layer implementation does not support composite buffers");
    EXPECT_EQ(stream_->AnnounceCompositeBuffer(0, nullptr, nullptr, nullptr, b), GC_ERR_NOT_IMPLEMENTED);

    branding_.Get().composite_buffer_aware = true;
    struct Case {
        const char* name;
        uint64_t count;
        std::vector<void*> segments;
        std::vector<uint64_t> sizes;
        GC_ERROR expected;
        const char* text;
    };
    const Case cases[] = {
        {"null segment at index 3",
         4,
         {m, m + 100, m + 200, nullptr},
         {100, 100, 100, 100},
         GC_ERR_INVALID_PARAMETER,
         "AnnounceCompositeBuffer: invalid segment pointer"},
        {"zero segments",
         0,
         {m},
         {100},
         GC_ERR_INVALID_PARAMETER,
         "AnnounceCompositeBuffer: announced zero segments"},
        {"segments 0 and 2 overlap",
         3,
         {m, m + 500, m + 50},
         {100, 100, 100},
         GC_ERR_RESOURCE_IN_USE,
         "AnnounceBuffer: attempt to announce composite buffer with mutually overlapping segments"},
        {"zero-sized segment",
         2,
         {m, m + 500},
         {100, 0},
         GC_ERR_BUFFER_TOO_SMALL,
         "AnnounceBuffer: announcing zero-sized buffer/segment"},
        {"total that would wrap",
         2,
         {m, m + 1000},
         {UINT64_MAX - 10, 100},
         GC_ERR_INVALID_PARAMETER,
         "AnnounceBuffer: buffer/segment exceeds the address space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmartPointer<GenTLBuffer> none;
        EXPECT_EQ(stream_->AnnounceCompositeBuffer(c.count, c.segments.data(), c.sizes.data(), nullptr, none),
                  c.expected);
        EXPECT_EQ(LastError().text, c.text);
        EXPECT_FALSE(none);
        EXPECT_EQ(stream_->NumAnnounced(), 0u);
    }
    EXPECT_EQ(stream_->AnnounceCompositeBuffer(2, nullptr, sizes, nullptr, b), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "AnnounceCompositeBuffer: invalid input array pointer");

    ASSERT_EQ(stream_->AnnounceCompositeBuffer(4, segs, sizes, this, b), GC_ERR_SUCCESS);
    Opened(b);
    EXPECT_TRUE(b->IsComposite());
    EXPECT_EQ(b->GetSize(), 400u);
    // A contiguous buffer over its third segment overlaps it.
    EXPECT_EQ(TryAnnounce(m + 250, 10), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(TryAnnounce(m + 400, 10), GC_ERR_SUCCESS);
}

TEST_F(DataStream, AnnouncementThatCannotMakeItsBuffer)
{
    SmartPointer<GenTLBuffer> b;
    EXPECT_EQ(stream_->AllocAndAnnounceBuffer(uint64_t{1} << 62, nullptr, b), GC_ERR_OUT_OF_MEMORY);
    EXPECT_FALSE(b);
    EXPECT_EQ(stream_->NumAnnounced(), 0u);
    stream_->refuse_create_buffer = true;
    std::vector<uint8_t> memory(64);
    EXPECT_EQ(stream_->AnnounceBuffer(memory.data(), 64, nullptr, b), GC_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(stream_->NumAnnounced(), 0u);
    stream_->refuse_create_buffer = false;

    // Own memory announced: zeroed, producer's.
    ASSERT_EQ(stream_->AllocAndAnnounceBuffer(4096, this, b), GC_ERR_SUCCESS);
    Opened(b);
    EXPECT_EQ(b->GetAnnouncedMemory(), nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(b->GetBase())[4095], 0);
}

TEST_F(DataStream, AnnouncementLogLine)
{
    ScopedLogLevel level(kLogLevelInfo);
    CapturedOutput output;
    std::vector<uint8_t> memory(4096);
    SmartPointer<GenTLBuffer> b = Announce(memory.data(), 4096, reinterpret_cast<void*>(0x1234));
    const std::string expected =
        "Announcing buffer (consumer alloc'd), 1 segments, total size 4096 bytes, user ptr "
        "0x1234, log-id " +
        b->GetUniqueID();
    const auto lines = output.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(expected) != std::string::npos;
    })) << expected;
}

TEST_F(DataStream, BufferIdsInAddressOrder)
{
    std::vector<uint8_t> memory(1000);
    // Announced out of address order.
    for (int i : {3, 0, 4, 1, 2})
        ASSERT_TRUE(Announce(memory.data() + i * 100, 100));
    for (uint32_t i = 0; i < 5; ++i) {
        BUFFER_HANDLE h = nullptr;
        ASSERT_EQ(stream_->GetBufferID(i, &h), GC_ERR_SUCCESS);
        if (i > 0) {
            BUFFER_HANDLE previous = nullptr;
            stream_->GetBufferID(i - 1, &previous);
            EXPECT_LT(reinterpret_cast<uintptr_t>(previous), reinterpret_cast<uintptr_t>(h));
        }
        EXPECT_TRUE(stream_->FindAnnounced(h));
    }
    EXPECT_EQ(stream_->GetBufferID(5, nullptr), GC_ERR_INVALID_INDEX);
    EXPECT_EQ(LastError().text, "GetBufferID: invalid buffer index, exceeding number of buffers");
    EXPECT_EQ(stream_->GetBufferID(4, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "GetBufferID: invalid buffer handle pointer.");
}

TEST_F(DataStream, QueueAndDeliver)
{
    std::vector<uint8_t> memory(256);
    SmartPointer<GenTLBuffer> b = Announce(memory.data(), 256, this);
    const BUFFER_HANDLE h = BufferToHandle(b.Get());
    ASSERT_EQ(stream_->QueueBuffer(h), GC_ERR_SUCCESS);
    EXPECT_EQ(stream_->QueueBuffer(h), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(LastError().text, "QueueBuffer: the buffer is already queued");
    EXPECT_EQ(stream_->InputQueue().size(), 1u);
    EXPECT_EQ(stream_->QueueBuffer(memory.data()), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastError().text, "QueueBuffer: the required buffer was not announced in the data stream.");

    // Moved to the output without data, delivered, queued again.
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);
    S_EVENT_NEW_BUFFER item;
    size_t size = sizeof item;
    ASSERT_EQ(stream_->GetNewBufferEvent()->GetEventData(&item, &size, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(item.BufferHandle, h);
    EXPECT_EQ(item.pUserPointer, this);
    uint8_t new_data = 1;
    size = 1;
    INFO_DATATYPE type;
    ASSERT_EQ(stream_->GetBufferInfo(h, BUFFER_INFO_NEW_DATA, &type, &new_data, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(new_data, 0);
    EXPECT_EQ(stream_->QueueBuffer(h), GC_ERR_SUCCESS);

    // Queries the stream answers for its buffers.
    size_t total = 0;
    size = sizeof total;
    ASSERT_EQ(stream_->GetBufferInfo(h, BUFFER_INFO_SIZE, &type, &total, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(total, 256u);
    EXPECT_EQ(stream_->GetBufferInfo(memory.data(), BUFFER_INFO_SIZE, &type, &total, &size),
              GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastError().text, "GetBufferInfo: the required buffer was not announced in the data stream.");
    EXPECT_EQ(stream_->GetBufferPartInfo(memory.data(), 0, 0, &type, &total, &size), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastError().text,
              "GetBufferPartInfo: the required buffer was not announced in the data stream.");
    EXPECT_EQ(stream_->GetBufferPartInfo(h, 0, 0, &type, &total, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastError().text,
              "GetBufferPartInfo: this transport layer implementation does not support multi-part payloads.");
}

// Every flush from every state a buffer reaches without an acquisition.
TEST_F(DataStream, FlushModesFromEveryState)
{
    struct Case {
        ACQ_QUEUE_TYPE op;
        Place from_idle, from_waiting, from_awaiting;
    };
    const Case cases[] = {
        {ACQ_QUEUE_INPUT_TO_OUTPUT, Place::Idle, Place::AwaitingDelivery, Place::AwaitingDelivery},
        {ACQ_QUEUE_OUTPUT_DISCARD, Place::Idle, Place::Waiting, Place::Idle},
        {ACQ_QUEUE_ALL_TO_INPUT, Place::Waiting, Place::Waiting, Place::Waiting},
        {ACQ_QUEUE_UNQUEUED_TO_INPUT, Place::Waiting, Place::Waiting, Place::AwaitingDelivery},
        {ACQ_QUEUE_ALL_DISCARD, Place::Idle, Place::Idle, Place::Idle},
        {5, Place::Idle, Place::Waiting, Place::AwaitingDelivery},
    };
    std::vector<uint8_t> memory(300);
    SmartPointer<GenTLBuffer> idle = Announce(memory.data(), 100);
    SmartPointer<GenTLBuffer> waiting = Announce(memory.data() + 100, 100);
    SmartPointer<GenTLBuffer> awaiting = Announce(memory.data() + 200, 100);
    const std::vector<SmartPointer<GenTLBuffer>> all = {idle, waiting, awaiting};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(awaiting.Get())), GC_ERR_SUCCESS);
        ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);
        ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(waiting.Get())), GC_ERR_SUCCESS);
        auto places = Places(all);
        ASSERT_EQ(places[idle.Get()], Place::Idle);
        ASSERT_EQ(places[waiting.Get()], Place::Waiting);
        ASSERT_EQ(places[awaiting.Get()], Place::AwaitingDelivery);

        const GC_ERROR result = stream_->FlushQueue(c.op);
        EXPECT_EQ(result, c.op == 5 ? GC_ERR_NOT_IMPLEMENTED : GC_ERR_SUCCESS);
        if (c.op == 5) {
            EXPECT_EQ(LastError().text, "FlushQueue: unknown queue flush operation requested");
        }
        places = Places(all);
        EXPECT_EQ(places[idle.Get()], c.from_idle);
        EXPECT_EQ(places[waiting.Get()], c.from_waiting);
        EXPECT_EQ(places[awaiting.Get()], c.from_awaiting);
        // Input-to-output keeps the input order behind what was already waiting for delivery.
        if (c.op == ACQ_QUEUE_INPUT_TO_OUTPUT) {
            const auto delivered = DeliverAll();
            ASSERT_EQ(delivered.size(), 2u);
            EXPECT_EQ(delivered[0], BufferToHandle(awaiting.Get()));
            EXPECT_EQ(delivered[1], BufferToHandle(waiting.Get()));
            EXPECT_FALSE(waiting->HasNewData());
        }
    }
}

TEST_F(DataStream, RevokeOnlyIdleBuffers)
{
    branding_.Get().composite_buffer_aware = true;
    std::vector<uint8_t> memory(300);
    SmartPointer<GenTLBuffer> consumer = Announce(memory.data(), 100, this);
    SmartPointer<GenTLBuffer> own;
    ASSERT_EQ(stream_->AllocAndAnnounceBuffer(100, &memory, own), GC_ERR_SUCCESS);
    Opened(own);
    void* segs[2] = {memory.data() + 100, memory.data() + 200};
    uint64_t sizes[2] = {100, 100};
    SmartPointer<GenTLBuffer> composite;
    ASSERT_EQ(stream_->AnnounceCompositeBuffer(2, segs, sizes, nullptr, composite), GC_ERR_SUCCESS);
    Opened(composite);

    // Awaiting delivery, then waiting: both refused and still announced.
    ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(consumer.Get())), GC_ERR_SUCCESS);
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);
    EXPECT_EQ(Revoke(consumer), GC_ERR_BUSY);
    EXPECT_EQ(LastError().text, "RevokeBuffer: attempt to revoke a queued buffer.");
    ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(own.Get())), GC_ERR_SUCCESS);
    EXPECT_EQ(Revoke(own), GC_ERR_BUSY);
    EXPECT_EQ(stream_->NumAnnounced(), 3u);

    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_OUTPUT_DISCARD), GC_ERR_SUCCESS);
    void* mem_out = &mem_out;
    void* user_out = nullptr;
    ASSERT_EQ(Revoke(consumer, &mem_out, &user_out), GC_ERR_SUCCESS);
    EXPECT_EQ(mem_out, memory.data());
    EXPECT_EQ(user_out, this);
    EXPECT_EQ(stream_->NumAnnounced(), 2u);
    EXPECT_EQ(stream_->RevokeBuffer(consumer, nullptr, nullptr), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastError().text, "RevokeBuffer: no such buffer object exists within  this stream.");

    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
    mem_out = &mem_out;
    ASSERT_EQ(Revoke(own, &mem_out, &user_out), GC_ERR_SUCCESS);
    EXPECT_EQ(mem_out, nullptr);
    EXPECT_EQ(user_out, &memory);
    mem_out = &mem_out;
    ASSERT_EQ(Revoke(composite, &mem_out, nullptr), GC_ERR_SUCCESS);
    EXPECT_EQ(mem_out, nullptr);
    EXPECT_EQ(stream_->NumAnnounced(), 0u);
}

TEST_F(DataStream, NonFunctionalStreamRefusesQueueing)
{
    std::vector<uint8_t> memory(200);
    SmartPointer<GenTLBuffer> a = Announce(memory.data(), 100);
    SmartPointer<GenTLBuffer> b = Announce(memory.data() + 100, 100);
    ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(a.Get())), GC_ERR_SUCCESS);
    stream_->MarkInaccessible();
    EXPECT_TRUE(stream_->IsNonFunctional());
    EXPECT_EQ(stream_->QueueBuffer(BufferToHandle(b.Get())), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(LastError().text,
              "QueueBuffer: the stream is marked as non-functional, check and reopen the device.");
    EXPECT_EQ(stream_->FlushQueue(ACQ_QUEUE_UNQUEUED_TO_INPUT), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(LastError().text, "FlushQueue (unqueued to input): the stream is marked as non-functional, "
                                "check and reopen the device.");
    EXPECT_FALSE(b->IsQueued());
    // The other flushes and the revocation keep working.
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
    EXPECT_FALSE(a->IsQueued());
    ASSERT_EQ(Revoke(a), GC_ERR_SUCCESS);

    CloseStream();
    stream_->MarkAccessible();
    ASSERT_EQ(stream_->Open(), GC_ERR_SUCCESS);
    EXPECT_FALSE(stream_->IsNonFunctional());
    SmartPointer<GenTLBuffer> c = Announce(memory.data(), 100);
    EXPECT_EQ(stream_->QueueBuffer(BufferToHandle(c.Get())), GC_ERR_SUCCESS);
}

TEST_F(DataStream, CloseEmptiesEverythingAndReopenStartsAfresh)
{
    branding_.Get().auxiliary_buffer_count = 50;
    CloseStream();
    ASSERT_EQ(stream_->Open(), GC_ERR_SUCCESS);
    EXPECT_EQ(stream_->GetAuxBufferCount(), GenTLDataStream::max_aux_bufs);

    std::vector<uint8_t> memory(400);
    std::vector<SmartPointer<GenTLBuffer>> kept;
    for (int i = 0; i < 4; ++i)
        kept.push_back(Announce(memory.data() + i * 100, 100));
    ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(kept[0].Get())), GC_ERR_SUCCESS);
    ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(kept[1].Get())), GC_ERR_SUCCESS);
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);
    ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(kept[2].Get())), GC_ERR_SUCCESS);
    stream_->ForceHandlingMode(BUFHMODE_NEWEST_ONLY);
    stream_->ForceCounters(5, 7);

    CloseStream();
    EXPECT_EQ(stream_->NumAnnounced(), 0u);
    EXPECT_TRUE(stream_->InputQueue().empty());
    EXPECT_EQ(stream_->GetNewBufferEvent()->GetNumInQueue(), 0u);
    EXPECT_EQ(stream_->AuxBufferCount(), 0u);
    EXPECT_EQ(stream_->engine_closes.load(), 2);
    for (auto& b : kept)
        EXPECT_FALSE(b->IsQueued());
    kept.clear();

    ASSERT_EQ(stream_->Open(), GC_ERR_SUCCESS);
    EXPECT_EQ(stream_->GetBufferHandlingMode(), uint32_t{BUFHMODE_OLDEST_FIRST});
    const StreamInfo info = stream_->GetStreamInfo();
    EXPECT_EQ(info.num_underrun, 0u);
    EXPECT_EQ(info.num_acquired, 0u);
    EXPECT_FALSE(info.acquisition_started);
}

// Memory running out while the input moves to the output: the rest keeps waiting, nothing is lost.
TEST_F(DataStream, InputToOutputRunningOutOfMemory)
{
    constexpr int kBuffers = 70;
    std::vector<uint8_t> memory(kBuffers * 16);
    std::vector<SmartPointer<GenTLBuffer>> all;
    for (int i = 0; i < kBuffers; ++i)
        all.push_back(Announce(memory.data() + i * 16, 16));
    bool refused_once = false;
    for (int allow = 0; allow < 64; ++allow) {
        SCOPED_TRACE(allow);
        ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_UNQUEUED_TO_INPUT), GC_ERR_SUCCESS);
        FailAllocationAfter(allow);
        const GC_ERROR result = stream_->FlushQueue(ACQ_QUEUE_INPUT_TO_OUTPUT);
        t_fail_countdown = 0;
        Places(all);
        if (result == GC_ERR_SUCCESS)
            break;
        refused_once = true;
        ASSERT_EQ(result, GC_ERR_OUT_OF_MEMORY);
        // Whatever moved went in order; the rest waits in order behind it.
        const auto waiting = stream_->InputQueue();
        ASSERT_FALSE(waiting.empty());
        EXPECT_EQ(waiting.back(), all.back().Get());
        EXPECT_EQ(stream_->GetNewBufferEvent()->GetNumInQueue() + waiting.size(), size_t{kBuffers});
    }
    EXPECT_TRUE(refused_once) << "no allocation of the flush could be made to fail";
    EXPECT_TRUE(stream_->InputQueue().empty());
}

// Every announced buffer is in exactly one place after every step of a random sequence.
TEST_F(DataStream, EveryBufferInExactlyOnePlace)
{
    std::mt19937 random(20261214);
    std::vector<uint8_t> memory(64 * 32);
    std::vector<SmartPointer<GenTLBuffer>> announced;
    std::vector<int> free_slots;
    for (int i = 0; i < 32; ++i)
        free_slots.push_back(i);
    auto announce = [&] {
        if (free_slots.empty())
            return;
        const int slot = free_slots.back();
        free_slots.pop_back();
        SmartPointer<GenTLBuffer> b =
            Announce(memory.data() + slot * 64, 64, reinterpret_cast<void*>(intptr_t(slot)));
        announced.push_back(b);
    };
    for (int i = 0; i < 12; ++i)
        announce();
    std::deque<BUFFER_HANDLE> expected_output;

    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        const int action = static_cast<int>(random() % 8);
        if (action <= 2 && !announced.empty()) {
            SmartPointer<GenTLBuffer> b = announced[random() % announced.size()];
            const bool was_queued = b->IsQueued();
            const GC_ERROR r = stream_->QueueBuffer(BufferToHandle(b.Get()));
            ASSERT_EQ(r, was_queued ? GC_ERR_RESOURCE_IN_USE : GC_ERR_SUCCESS);
        } else if (action == 3) {
            const ACQ_QUEUE_TYPE op = static_cast<ACQ_QUEUE_TYPE>(random() % 5);
            if (op == ACQ_QUEUE_INPUT_TO_OUTPUT)
                for (GenTLBuffer* b : stream_->InputQueue())
                    expected_output.push_back(BufferToHandle(b));
            if (op == ACQ_QUEUE_OUTPUT_DISCARD || op == ACQ_QUEUE_ALL_TO_INPUT || op == ACQ_QUEUE_ALL_DISCARD)
                expected_output.clear();
            ASSERT_EQ(stream_->FlushQueue(op), GC_ERR_SUCCESS);
        } else if (action == 4 && !announced.empty()) {
            const size_t at = random() % announced.size();
            SmartPointer<GenTLBuffer> b = announced[at];
            const bool was_queued = b->IsQueued();
            const GC_ERROR r = Revoke(b);
            ASSERT_EQ(r, was_queued ? GC_ERR_BUSY : GC_ERR_SUCCESS);
            if (r == GC_ERR_SUCCESS) {
                free_slots.push_back(static_cast<int>(reinterpret_cast<intptr_t>(b->GetUserPointer())));
                announced.erase(announced.begin() + static_cast<std::ptrdiff_t>(at));
            }
        } else if (action == 5) {
            announce();
        } else {
            // A delivery, or a drop with a null buffer.
            S_EVENT_NEW_BUFFER item;
            size_t size = sizeof item;
            const bool drop = action == 7;
            const GC_ERROR r = stream_->GetNewBufferEvent()->GetEventData(drop ? nullptr : &item, &size, 0);
            if (expected_output.empty()) {
                ASSERT_NE(r, GC_ERR_SUCCESS);
            } else {
                ASSERT_EQ(r, GC_ERR_SUCCESS);
                if (!drop) {
                    EXPECT_EQ(item.BufferHandle, expected_output.front());
                }
                expected_output.pop_front();
            }
        }
        ASSERT_EQ(stream_->NumAnnounced(), announced.size());
        Places(announced);
        if (HasFailure())
            break;
    }
}

} // namespace

namespace {

// The stream's side of a running acquisition (the start itself is simulated by the test product).
TEST_F(DataStream, AnnouncementDuringAcquisition)
{
    std::vector<uint8_t> memory(8192);
    uint8_t* m = memory.data();
    SmartPointer<GenTLBuffer> before = Announce(m, 1024);
    stream_->ForceStreaming({256, 512});
    SmartPointer<GenTLBuffer> b;
    EXPECT_EQ(stream_->AnnounceBuffer(m + 1024, 1024, nullptr, b), GC_ERR_BUSY);
    EXPECT_EQ(LastError().text, "AnnounceBuffer: announcing buffers during acquisition not supported");
    EXPECT_EQ(Revoke(before), GC_ERR_BUSY);
    EXPECT_EQ(LastError().text, "RevokeBuffer: revoking buffers during acquisition not supported");

    branding_.Get().announce_during_acquisition = true;
    branding_.Get().composite_buffer_aware = true;
    EXPECT_EQ(stream_->AnnounceBuffer(m + 1024, 512, nullptr, b), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(LastError().text,
              "AnnounceBuffer: the buffer announced while actively streaming is smaller than required");
    void* one[1] = {m + 2048};
    uint64_t one_size[1] = {2048};
    EXPECT_EQ(stream_->AnnounceCompositeBuffer(1, one, one_size, nullptr, b), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(
        LastError().text,
        "AnnounceBuffer: the buffer announced while actively streaming has less segments than required");
    void* two[2] = {m + 2048, m + 4096};
    uint64_t short_second[2] = {1024, 256};
    EXPECT_EQ(stream_->AnnounceCompositeBuffer(2, two, short_second, nullptr, b), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(LastError().text,
              "AnnounceBuffer: the buffer announced while actively streaming contains segments "
              "with size insufficient for the flow mapping table");
    stream_->prepare_buffer_answer = false;
    EXPECT_EQ(stream_->AnnounceBuffer(m + 1024, 1024, nullptr, b), GC_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(LastError().text, "AnnounceBuffer: failed to prepare the buffer for streaming");
    EXPECT_EQ(stream_->NumAnnounced(), 1u);
    stream_->prepare_buffer_answer = true;
    uint64_t enough[2] = {1024, 512};
    ASSERT_EQ(stream_->AnnounceCompositeBuffer(2, two, enough, nullptr, b), GC_ERR_SUCCESS);
    Opened(b);
    // Announced, not queued: the consumer queues it like any other, and then it goes to the engine.
    EXPECT_FALSE(b->IsQueued());
    ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(b.Get())), GC_ERR_SUCCESS);
    EXPECT_TRUE(b->IsScheduled());
    EXPECT_EQ(stream_->EngineInputSize(), 1u);
}

TEST_F(DataStream, QueueAndFlushWhileStreaming)
{
    std::vector<uint8_t> memory(400);
    std::vector<SmartPointer<GenTLBuffer>> all;
    for (int i = 0; i < 4; ++i)
        all.push_back(Announce(memory.data() + i * 100, 100));
    stream_->payload_size = 100;
    // One waits in the input queue before the start and goes to the engine with it.
    ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(all[0].Get())), GC_ERR_SUCCESS);
    ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    EXPECT_TRUE(stream_->InputQueue().empty());
    EXPECT_TRUE(all[0]->IsScheduled());
    // Queued during the acquisition: straight to the engine.
    ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(all[1].Get())), GC_ERR_SUCCESS);
    EXPECT_TRUE(all[1]->IsScheduled());
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_UNQUEUED_TO_INPUT), GC_ERR_SUCCESS);
    EXPECT_EQ(stream_->EngineInputSize(), 4u);
    for (auto& b : all)
        EXPECT_TRUE(b->IsQueued() && b->IsScheduled());

    // The engine fills one and the thread delivers it; all-to-input stops the acquisition, takes every
    // buffer back in order and queues the delivered one behind them, its data forgotten.
    ASSERT_TRUE(stream_->Fill(Results(100, 100)));
    WaitUntil([&] { return stream_->GetNewBufferEvent()->GetNumInQueue() == 1; }, "the delivery");
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
    EXPECT_FALSE(stream_->GetStreamInfo().acquisition_started);
    EXPECT_FALSE(stream_->GetStreamInfo().is_streaming);
    EXPECT_EQ(stream_->engine_stops.load(), 1);
    const std::vector<GenTLBuffer*> waiting = stream_->InputQueue();
    ASSERT_EQ(waiting.size(), 4u);
    EXPECT_EQ(waiting.front(), all[1].Get());
    EXPECT_EQ(waiting.back(), all[0].Get());
    for (auto& b : all)
        EXPECT_TRUE(b->IsQueued() && !b->IsScheduled() && !b->HasNewData());
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);
    EXPECT_EQ(DeliverAll().size(), 4u);

    // A filled buffer still in the engine comes back with its data, which a move to the output forgets.
    for (auto& b : all)
        ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(b.Get())), GC_ERR_SUCCESS);
    stream_->ForceStreaming();
    ASSERT_TRUE(stream_->Fill(Results(100, 100)));
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
    Places(all);
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);
    EXPECT_EQ(DeliverAll().size(), 4u);
    for (auto& b : all)
        EXPECT_FALSE(b->HasNewData());

    // All-discard during an acquisition: every buffer idle.
    for (auto& b : all)
        ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(b.Get())), GC_ERR_SUCCESS);
    ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    ASSERT_TRUE(stream_->Fill(Results(100, 100)));
    WaitUntil([&] { return stream_->GetNewBufferEvent()->GetNumInQueue() == 1; }, "the delivery");
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
    EXPECT_FALSE(stream_->GetStreamInfo().acquisition_started);
    Places(all);
    for (auto& b : all)
        EXPECT_FALSE(b->IsQueued());

    // Closing a running stream stops it and leaves nothing anywhere.
    for (auto& b : all)
        ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(b.Get())), GC_ERR_SUCCESS);
    ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    CloseStream();
    EXPECT_EQ(stream_->engine_stops.load(), 4);
    EXPECT_FALSE(stream_->GetStreamInfo().acquisition_started);
    EXPECT_EQ(stream_->EngineInputSize(), 0u);
    for (auto& b : all)
        EXPECT_FALSE(b->IsQueued() || b->IsScheduled());
}

} // namespace
