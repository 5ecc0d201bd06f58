// ctest-labels: tsan
// The new-buffer event: the output queue keeps each buffer's queued flag in step with the queue.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/gentl/BufferTestSupport.h"
#include "tests/gentl/GenTLTestSupport.h"
#include "vezer_izov/modules/GenTLNewBufferEvent.h"

using namespace GenTLCore;
using namespace gentl_test;

namespace {

class NewBufferEvent : public testing::Test {
protected:
    NewBufferEvent()
        : assertions_(ThrowingHandler), branding_(new TestBranding), event_(new GenTLNewBufferEvent)
    {
        event_->FinishConstruction();
        memory_.reserve(4); // the user pointers are the addresses of these vectors
        for (int i = 0; i < 4; ++i) {
            memory_.emplace_back(256, static_cast<uint8_t>(i));
            buffers_.push_back(MakeContiguous(memory_.back().data(), 256, &memory_.back()));
        }
    }
    ~NewBufferEvent() override
    {
        event_->Flush();
        if (event_->IsOpen())
            event_->Close();
    }

    // Queues buffer i in the output queue as the stream does.
    void Push(size_t i)
    {
        buffers_[i]->SetQueued(true);
        ASSERT_TRUE(event_->PushBuffer(buffers_[i].Handle(), buffers_[i]->GetUserPointer()));
    }

    ScopedAssertionHandler assertions_;
    ScopedBranding branding_;
    std::vector<std::vector<uint8_t>> memory_;
    std::vector<OpenBuffer> buffers_;
    SmartPointer<GenTLNewBufferEvent> event_;
};

TEST_F(NewBufferEvent, DeliveryNeedsSixteenBytesAndEndsTheQueuedState)
{
    INFO_DATATYPE type;
    size_t max = 0, size = sizeof max;
    ASSERT_EQ(event_->GetEventInfo(EVENT_SIZE_MAX, &type, &max, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(max, 16u);
    size = sizeof max;
    ASSERT_EQ(event_->GetEventInfo(EVENT_INFO_DATA_SIZE_MAX, &type, &max, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(max, 8u);

    // Accepted without registration.
    Push(0);
    uint8_t data[16];
    size = 15;
    EXPECT_EQ(event_->GetEventData(data, &size, 0), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(LastError().text, "EventGetData: the buffer is too small to hold the data.");
    EXPECT_EQ(size, 15u);
    EXPECT_TRUE(buffers_[0]->IsQueued());
    EXPECT_EQ(event_->GetNumInQueue(), 1u);

    size = 16;
    ASSERT_EQ(event_->GetEventData(data, &size, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 16u);
    S_EVENT_NEW_BUFFER item;
    std::memcpy(&item, data, sizeof item);
    EXPECT_EQ(item.BufferHandle, buffers_[0].Handle());
    EXPECT_EQ(item.pUserPointer, &memory_[0]);
    EXPECT_FALSE(buffers_[0]->IsQueued());

    // Data info on the delivered bytes.
    void* ptr = nullptr;
    size_t out_size = sizeof ptr;
    ASSERT_EQ(event_->GetEventDataInfo(data, 16, EVENT_DATA_ID, &type, &ptr, &out_size), GC_ERR_SUCCESS);
    EXPECT_EQ(ptr, buffers_[0].Handle());
    EXPECT_EQ(type, INFO_DATATYPE_PTR);
    out_size = sizeof ptr;
    ASSERT_EQ(event_->GetEventDataInfo(data, 16, EVENT_DATA_VALUE, &type, &ptr, &out_size), GC_ERR_SUCCESS);
    EXPECT_EQ(ptr, &memory_[0]);
    EXPECT_EQ(type, INFO_DATATYPE_PTR);
    uint64_t numid = 0;
    out_size = sizeof numid;
    ASSERT_EQ(event_->GetEventDataInfo(data, 16, EVENT_DATA_NUMID, &type, &numid, &out_size), GC_ERR_SUCCESS);
    EXPECT_EQ(numid, reinterpret_cast<uint64_t>(buffers_[0].Handle()));
    EXPECT_EQ(type, INFO_DATATYPE_UINT64);
    out_size = sizeof ptr;
    EXPECT_EQ(event_->GetEventDataInfo(data, 15, EVENT_DATA_ID, &type, &ptr, &out_size),
              GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "GetEventDataInfo: invalid event buffer passed");
    EXPECT_EQ(event_->GetEventDataInfo(nullptr, 16, EVENT_DATA_ID, &type, &ptr, &out_size),
              GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "GetEventDataInfo: null event buffer passed");
    EXPECT_EQ(event_->GetEventDataInfo(data, 16, 1000, &type, &ptr, &out_size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastError().text, "GetEventDataInfo: unknown event data info command requested");
}

TEST_F(NewBufferEvent, EveryWayOutOfTheQueueEndsTheQueuedState)
{
    // Flush.
    for (size_t i = 0; i < 4; ++i)
        Push(i);
    ASSERT_EQ(event_->Flush(), GC_ERR_SUCCESS);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_FALSE(buffers_[i]->IsQueued()) << i;
    EXPECT_EQ(event_->GetNumInQueue(), 0u);

    // Dropped with a null buffer.
    Push(1);
    Push(2);
    ASSERT_EQ(event_->GetEventData(nullptr, nullptr, 0), GC_ERR_SUCCESS);
    EXPECT_FALSE(buffers_[1]->IsQueued());
    EXPECT_TRUE(buffers_[2]->IsQueued());

    // Unregistration discards the rest.
    ASSERT_EQ(event_->Open(), GC_ERR_SUCCESS);
    Push(3);
    ASSERT_EQ(event_->Close(), GC_ERR_SUCCESS);
    EXPECT_FALSE(buffers_[2]->IsQueued());
    EXPECT_FALSE(buffers_[3]->IsQueued());
}

TEST_F(NewBufferEvent, PoliciesHandBackBuffersInQueueOrder)
{
    for (size_t i = 0; i < 3; ++i)
        Push(i);
    buffers_[3]->SetQueued(true);
    std::vector<BUFFER_HANDLE> returned;
    ASSERT_TRUE(event_->PushBufferWithPolicy(buffers_[3].Handle(), nullptr,
                                             EventQueueModification::ReplaceAll, returned));
    ASSERT_EQ(returned.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(returned[i], buffers_[i].Handle()) << i;
    // Handed back, not discarded: the stream decides what happens to them.
    EXPECT_TRUE(buffers_[0]->IsQueued());
    EXPECT_EQ(event_->GetNumInQueue(), 1u);

    // An overwrite of an empty queue refuses and leaves the list alone.
    ASSERT_EQ(event_->Flush(), GC_ERR_SUCCESS);
    std::vector<BUFFER_HANDLE> untouched;
    auto aux = MakeFilledAux(256, Results(256, 256));
    EXPECT_FALSE(event_->PushBufferWithPolicy(BufferToHandle(aux.Get()), nullptr,
                                              EventQueueModification::OverwriteOldest, untouched));
    EXPECT_TRUE(untouched.empty());
}

TEST_F(NewBufferEvent, OverwriteCopiesFromTheAuxiliaryBuffer)
{
    // Buffers 0 and 1 wait for delivery, filled by the engine earlier.
    Push(0);
    Push(1);
    auto aux = MakeFilledAux(256, Results(200, 200));
    aux->frame_id = 9001;
    std::vector<BUFFER_HANDLE> returned;
    ASSERT_TRUE(event_->PushBufferWithPolicy(BufferToHandle(aux.Get()), nullptr,
                                             EventQueueModification::OverwriteOldest, returned));
    EXPECT_TRUE(returned.empty());
    EXPECT_EQ(std::memcmp(memory_[0].data(), aux->GetBase(), 200), 0);
    EXPECT_EQ(memory_[0][200], 0); // beyond the copied data: untouched
    EXPECT_EQ(buffers_[0]->frame_id, 9001u);
    EXPECT_EQ(memory_[1][0], 1);

    // The overwritten item kept its own handle and user pointer and went to the back.
    S_EVENT_NEW_BUFFER item;
    size_t size = sizeof item;
    ASSERT_EQ(event_->GetEventData(&item, &size, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(item.BufferHandle, buffers_[1].Handle());
    ASSERT_EQ(event_->GetEventData(&item, &size, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(item.BufferHandle, buffers_[0].Handle());
    EXPECT_EQ(item.pUserPointer, &memory_[0]);
    EXPECT_TRUE(buffers_[0]->ContainsData());
    EXPECT_EQ(buffers_[0]->GetGlobalResults().data_size, 200u);

    // Keep-one: the oldest takes the data, the others come back in order.
    for (size_t i = 1; i < 4; ++i)
        Push(i);
    ASSERT_TRUE(event_->PushBufferWithPolicy(BufferToHandle(aux.Get()), nullptr,
                                             EventQueueModification::OverwriteOldestKeepOne, returned));
    ASSERT_EQ(returned.size(), 2u);
    EXPECT_EQ(returned[0], buffers_[2].Handle());
    EXPECT_EQ(returned[1], buffers_[3].Handle());
    EXPECT_EQ(std::memcmp(memory_[1].data(), aux->GetBase(), 200), 0);
    buffers_[2]->SetQueued(false);
    buffers_[3]->SetQueued(false);
}

// Deliveries race flushes and overwriting pushes; every buffer ends where the queue says it is.
TEST_F(NewBufferEvent, DeliveryRacingFlushAndOverwrites)
{
    ScopedAssertionHandler counting(CountingHandler);
    auto aux = MakeFilledAux(256, Results(128, 128));
    const BUFFER_HANDLE aux_handle = BufferToHandle(aux.Get());
    std::atomic<bool> done{false};
    std::atomic<uint64_t> delivered{0};
    // At least 20000 rounds, and on until the consumer has taken some buffers (a fast machine may finish
    // the rounds before it is scheduled); the deadline only bounds a broken run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

    std::thread consumer([&] {
        S_EVENT_NEW_BUFFER item;
        while (!done.load()) {
            size_t size = sizeof item;
            if (event_->GetEventData(&item, &size, 5) == GC_ERR_SUCCESS)
                delivered.fetch_add(1);
        }
    });
    std::thread flusher([&] {
        while (!done.load())
            event_->Flush();
    });
    std::vector<BUFFER_HANDLE> returned;
    for (int round = 0;
         (round < 20000 || delivered.load() < 20) && std::chrono::steady_clock::now() < deadline; ++round) {
        for (OpenBuffer& b : buffers_) {
            // Only this thread queues; a buffer that left the queue (delivered or flushed) is idle again.
            if (b->IsQueued())
                continue;
            b->SetQueued(true);
            ASSERT_TRUE(event_->PushBuffer(b.Handle(), b->GetUserPointer()));
        }
        returned.clear();
        event_->PushBufferWithPolicy(aux_handle, nullptr, EventQueueModification::OverwriteOldest, returned);
        EXPECT_TRUE(returned.empty());
    }
    done = true;
    consumer.join();
    flusher.join();
    event_->Flush();
    for (OpenBuffer& b : buffers_)
        EXPECT_FALSE(b->IsQueued());
    EXPECT_EQ(g_assertions_seen.load(), 0) << g_last_assertion;
    EXPECT_GT(delivered.load() + event_->GetNumDelivered(), 0u);
}

} // namespace
