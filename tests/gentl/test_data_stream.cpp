// The data stream: construction, open and close, announcement with its overlap rule, the buffer list,
// queueing, the five flushes and revocation, and the rule that every announced buffer is in exactly one
// place.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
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

// Places() works these out from the input queue and the buffer's queued flag: Idle is not queued,
// Waiting is queued and found in the input queue, AwaitingDelivery is queued but not found there.
// A buffer handed to the engine has no value of its own here, so the classification holds only
// while no acquisition has buffers.
enum class Place { Idle, Waiting, AwaitingDelivery };

// Each test starts with a stream that is already open. Buffers a test announces must pass through
// Opened, because open_ is the list that CloseStream closes before the stream itself.
class DataStream : public testing::Test {
protected:
    // The handler and the branding are in place before the stream is built, so an assertion raised
    // while it is constructed or opened already meets the throwing handler.
    DataStream() : assertions_(ThrowingHandler), branding_(new TestBranding)
    {
        // The smart pointer made two lines below takes the ownership. The raw pointer stays behind
        // so that tests can change the tag's keys later, which relies on the stream still holding
        // its reference.
        tag_ = new TestStreamTag("DEV7", "1");
        tag_->keys["stream"] = "left";
        stream_ = SmartPointer<TestDataStream>(new TestDataStream(SmartPointer<StreamTag>(tag_)));
        stream_->FinishConstruction();
        EXPECT_EQ(stream_->Open(), GC_ERR_SUCCESS);
    }
    // Runs while all members still exist, so the stream is closed before the branding and the
    // assertion handler go away.
    ~DataStream() override { CloseStream(); }

    // As the library closes a stream: its buffers first, then the stream.
    void CloseStream()
    {
        // Makes the call repeatable: many tests close the stream themselves, and the destructor
        // then calls this again.
        if (!stream_->IsOpen())
            return;
        for (auto& b : open_)
            b->Close();
        // The fixture's references go before the stream closes. A test that keeps its own smart
        // pointers can still look at its buffers afterwards, as the close and reopen test does.
        open_.clear();
        stream_->Close();
    }

    // The library's part of an announcement: the new buffer's handle is opened.
    SmartPointer<GenTLBuffer> Opened(const SmartPointer<GenTLBuffer>& b)
    {
        // Opening and recording belong together. A buffer that is opened but missing from open_
        // would not be closed by CloseStream and could not be erased in Revoke.
        b->Open();
        open_.push_back(b);
        return b;
    }
    // A refusal is recorded as a non-fatal failure and gives back an empty pointer. A test that
    // goes on to use the buffer therefore checks the result with ASSERT_TRUE where it matters.
    SmartPointer<GenTLBuffer> Announce(void* memory, uint64_t size, void* user = nullptr)
    {
        SmartPointer<GenTLBuffer> b;
        EXPECT_EQ(stream_->AnnounceBuffer(memory, size, user, b), GC_ERR_SUCCESS);
        return b ? Opened(b) : b;
    }
    // For announcements whose outcome is the thing under test: the code is returned without a
    // check. A buffer that was accepted is still opened and recorded, so the later close covers it
    // although the caller never sees it.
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
        // The stream decides first. The handle is closed and dropped only after a success, so a
        // refused buffer stays open and recorded and can be revoked again later.
        const GC_ERROR result = stream_->RevokeBuffer(b, memory, user);
        if (result == GC_ERR_SUCCESS) {
            b->Close();
            // The search compares object addresses. The buffer must have come through Opened,
            // since erase needs an iterator to a real element and not end().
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
        // The timeout of 0 means the loop does not wait: it ends at the first call that has
        // nothing to give. It therefore takes what is there now, not what an acquisition may still
        // deliver.
        while (stream_->GetNewBufferEvent()->GetEventData(&item, &size, 0) == GC_ERR_SUCCESS)
            out.push_back(item.BufferHandle);
        return out;
    }
    // Where the stream keeps each buffer; fails the test when a buffer is in none or several places.
    std::map<GenTLBuffer*, Place> Places(const std::vector<SmartPointer<GenTLBuffer>>& buffers)
    {
        // The input queue is read once, then each buffer is placed by its presence there and its
        // queued flag. Two sums at the end compare the result with the stream's own counts, which
        // catches buffers that the loop alone could not see.
        std::map<GenTLBuffer*, Place> places;
        const std::vector<GenTLBuffer*> input = stream_->InputQueue();
        size_t awaiting = 0;
        for (const auto& b : buffers) {
            // Counts instead of searching, so that a buffer queued twice shows up as 2 and not
            // merely as present.
            const auto in_input = std::count(input.begin(), input.end(), b.Get());
            EXPECT_LE(in_input, 1) << "twice in the input queue";
            // Holds only when no acquisition has buffers, so tests that stream call Places after
            // the acquisition has ended.
            EXPECT_FALSE(b->IsScheduled()) << "scheduled without an acquisition";
            if (in_input == 1) {
                EXPECT_TRUE(b->IsQueued()) << "in the input queue but not queued";
                places[b.Get()] = Place::Waiting;
            } else if (b->IsQueued()) {
                // Inferred by elimination, as the output queue cannot be listed here. The
                // comparison with the event's count below confirms it.
                places[b.Get()] = Place::AwaitingDelivery;
                ++awaiting;
            } else {
                places[b.Get()] = Place::Idle;
            }
        }
        // The loop looks only at the buffers passed in. If the input queue held a stray fourth
        // pointer beside three known waiting ones, the sizes would be 4 and 3 and this would fail.
        // Callers must therefore pass each buffer that may be queued.
        EXPECT_EQ(input.size(),
                  static_cast<size_t>(std::count_if(places.begin(), places.end(),
                                                    [](auto& p) { return p.second == Place::Waiting; })))
            << "input queue holds a buffer that is not announced";
        // Closes the gap left by the elimination above: a buffer flagged as queued but lost from
        // both queues makes the inferred number larger than the event's.
        EXPECT_EQ(stream_->GetNewBufferEvent()->GetNumInQueue(), awaiting)
            << "output queue and queued flags disagree";
        return places;
    }

    // Waits for a state the acquisition thread reaches; fails the test after a generous deadline.
    template <class Predicate> void WaitUntil(Predicate done, const char* what)
    {
        // The steady clock does not jump when the system time is changed, so the limit of ten
        // seconds is a real duration.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                // A non-fatal failure followed by a return: the test goes on after a timeout, and
                // its later checks may fail as a consequence of this one.
                ADD_FAILURE() << "timed out waiting for " << what;
                return;
            }
            std::this_thread::yield();
        }
    }

    // Members are destroyed in reverse order of declaration, so the handler and the branding,
    // declared first, outlive the stream and its buffers.
    ScopedAssertionHandler assertions_;
    ScopedBranding branding_;
    TestStreamTag* tag_;
    SmartPointer<TestDataStream> stream_;
    // The buffers whose handles count as open. It is added to by Opened, reduced by Revoke and
    // emptied by CloseStream.
    std::vector<SmartPointer<GenTLBuffer>> open_;
};

const char kOverlap[] = "AnnounceBuffer: attempt to announce duplicate or overlapping buffer/segment";

TEST_F(DataStream, IdentityDocumentAndMatcher)
{
    // The expected ID contains both values the fixture gave the tag, "1" and "DEV7".
    EXPECT_EQ(stream_->GetID(), "TST_STM1_DEV7");
    EXPECT_EQ(stream_->GetModuleName(), "TLDataStream");
    EXPECT_EQ(stream_->GetPortName(), "StreamPort");
    EXPECT_TRUE(stream_->IsPortImplemented());
    // Sized to the document exactly, so the read has to fit without room for a terminator, and the
    // comparison covers every byte.
    std::vector<char> bytes(branding_.Get().data_stream_xml.size());
    size_t length = bytes.size();
    ASSERT_EQ(stream_->ReadPort(DOCUMENT_REGADDR, bytes.data(), &length), GC_ERR_SUCCESS);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), branding_.Get().data_stream_xml);
    EXPECT_EQ(stream_->GetNewBufferEvent()->GetEventType(), EVENT_NEW_BUFFER);

    // The second field chooses the kind of match: false compares the ID, true compares the value
    // under the named key and leaves the ID empty.
    EXPECT_TRUE((StreamIDMatcher{"TST_STM1_DEV7", false, "", ""})(SmartPointer<GenTLDataStream>(stream_)));
    // An ID that is merely the beginning of the real one must not match, and the next line shows
    // that an empty stream pointer gives false instead of being followed.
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
    // Announces the assertion that the missing tag will raise.
    gentl_test::ExpectAssertion("stm_tag", "GenTLDataStream");
    // The fixture's handler throws, which would leave the constructor early. The counting one lets
    // it run on, so the state of the half-made stream can be examined.
    ScopedAssertionHandler counting(CountingHandler);
    SmartPointer<TestDataStream> broken(new TestDataStream(SmartPointer<StreamTag>()));
    EXPECT_EQ(g_last_assertion, "stm_tag");
    broken->FinishConstruction();
    // Without a tag there is nothing to form an ID from. The stream still answers queries, but
    // with an empty ID and both refusal flags set.
    EXPECT_EQ(broken->GetID(), "");
    EXPECT_TRUE(broken->IsInaccessible());
    EXPECT_TRUE(broken->IsNonFunctional());
}

TEST_F(DataStream, OpenRefusedByTheEngine)
{
    // The fixture has already opened the stream, so it must be closed before an opening can be
    // refused.
    CloseStream();
    stream_->open_engine_result = GC_ERR_IO;
    EXPECT_EQ(stream_->Open(), GC_ERR_IO);
    EXPECT_FALSE(stream_->IsOpen());
    stream_->open_engine_result = GC_ERR_SUCCESS;
    // The second attempt succeeds on the same object, which shows that the refused one left
    // nothing half open.
    EXPECT_EQ(stream_->Open(), GC_ERR_SUCCESS);
}

TEST_F(DataStream, AnnouncementOverlapRule)
{
    std::vector<uint8_t> memory(4096);
    // Base for the offsets in the table: with the first buffer at 1024 and 1024 bytes long, its
    // bytes are 1024 to 2047.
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
    // Rows that succeed stay announced. A start at 1000 with 25 bytes ends at byte 1024, one
    // inside the first buffer, while 1024 bytes from 0 end at 1023 and only touch it. By the fifth
    // row bytes 0 to 3071 are taken, so 1000 to 2999 collides. The last row shows that the size is
    // checked before the overlap: its address is in use, yet the answer is about the size.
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
        // Taken afresh for each row, because the accepted rows raise the count. A refusal must
        // leave it as it was.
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
    // The zero size is refused for memory the stream would allocate itself too, and the null
    // address on the next line has a code of its own.
    EXPECT_EQ(stream_->AllocAndAnnounceBuffer(0, nullptr, none), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(stream_->AnnounceBuffer(nullptr, 16, nullptr, none), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "AnnounceBuffer: invalid buffer pointer");
    // One variable served both refused calls, so neither may have left a buffer in it.
    EXPECT_FALSE(none);
}

TEST_F(DataStream, AnnouncementNearTheTopOfTheAddressSpace)
{
    // Never touched: the stream refuses before a buffer object exists.
    auto* near_top = reinterpret_cast<uint8_t*>(uintptr_t{0xFFFFFFFFFFFFF000});
    // The start lies 0x1000 bytes below the end of a 64-bit address space, so a size of 0x2000
    // would wrap around to address 0x1000. A plain comparison of start and end would then see a
    // range that ends before it begins.
    EXPECT_EQ(TryAnnounce(near_top, 0x2000), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "AnnounceBuffer: buffer/segment exceeds the address space");
    EXPECT_EQ(TryAnnounce(near_top, UINT64_MAX), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(stream_->NumAnnounced(), 0u);

    // A real buffer then a huge range from below it: compared without wrapping.
    std::vector<uint8_t> memory(64);
    ASSERT_TRUE(Announce(memory.data(), 64));
    // Start plus size comes to UINT64_MAX - 16, just short of wrapping. The range is therefore
    // valid by itself and is refused for covering the real buffer: the expected code is the
    // overlap's, not the one for an invalid parameter.
    EXPECT_EQ(TryAnnounce(memory.data() - 16, UINT64_MAX - reinterpret_cast<uintptr_t>(memory.data())),
              GC_ERR_RESOURCE_IN_USE);
}

TEST_F(DataStream, CompositeAnnouncement)
{
    std::vector<uint8_t> memory(4096);
    uint8_t* m = memory.data();
    SmartPointer<GenTLBuffer> b;
    // Four segments that touch without sharing a byte, 0 to 99, 100 to 199 and so on. Used for the
    // refusal at the start and for the successful announcement at the end.
    void* segs[4] = {m, m + 100, m + 200, m + 300};
    uint64_t sizes[4] = {100, 100, 100, 100};

    // Not composite-aware: refused whatever the arguments.
    EXPECT_EQ(stream_->AnnounceCompositeBuffer(4, segs, sizes, nullptr, b), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(
        LastError().text,
        "AnnounceCompositeBuffer: this transport layer implementation does not support composite buffers");
    // With arguments that are invalid as well, the answer stays the same, so the support for
    // composite buffers is checked before any argument.
    EXPECT_EQ(stream_->AnnounceCompositeBuffer(0, nullptr, nullptr, nullptr, b), GC_ERR_NOT_IMPLEMENTED);

    // From here on the arguments are examined. The flag is read at each call, so changing it on an
    // open stream is enough.
    branding_.Get().composite_buffer_aware = true;
    struct Case {
        const char* name;
        uint64_t count;
        std::vector<void*> segments;
        std::vector<uint64_t> sizes;
        GC_ERROR expected;
        const char* text;
    };
    // Each row is wrong in one respect. The null stands last, so the check must reach the end of
    // the array. Segments 0 and 2 share bytes 50 to 99 and are not neighbours, so comparing
    // adjacent pairs would miss them. In the last row UINT64_MAX - 10 plus 100 would wrap to 89, a
    // harmless looking total.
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
    // The stream is empty before the first row and must be empty after each one, so the rows do
    // not depend on their order.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmartPointer<GenTLBuffer> none;
        EXPECT_EQ(stream_->AnnounceCompositeBuffer(c.count, c.segments.data(), c.sizes.data(), nullptr, none),
                  c.expected);
        EXPECT_EQ(LastError().text, c.text);
        EXPECT_FALSE(none);
        EXPECT_EQ(stream_->NumAnnounced(), 0u);
    }
    // A missing array is a case apart from a null entry inside one, and has its own message.
    EXPECT_EQ(stream_->AnnounceCompositeBuffer(2, nullptr, sizes, nullptr, b), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "AnnounceCompositeBuffer: invalid input array pointer");

    // Touching segments are accepted, and the buffer's size is their sum, 4 times 100.
    ASSERT_EQ(stream_->AnnounceCompositeBuffer(4, segs, sizes, this, b), GC_ERR_SUCCESS);
    Opened(b);
    EXPECT_TRUE(b->IsComposite());
    EXPECT_EQ(b->GetSize(), 400u);
    // A contiguous buffer over its third segment overlaps it.
    EXPECT_EQ(TryAnnounce(m + 250, 10), GC_ERR_RESOURCE_IN_USE);
    // The last segment ends at byte 399, so an announcement at 400 touches it and is accepted. The
    // one at 250 fell inside the third segment, 200 to 299.
    EXPECT_EQ(TryAnnounce(m + 400, 10), GC_ERR_SUCCESS);
}

TEST_F(DataStream, AnnouncementThatCannotMakeItsBuffer)
{
    SmartPointer<GenTLBuffer> b;
    // 2 to the power of 62 bytes is far more than an allocator can give, so the failure is a real
    // one and needs no hook.
    EXPECT_EQ(stream_->AllocAndAnnounceBuffer(uint64_t{1} << 62, nullptr, b), GC_ERR_OUT_OF_MEMORY);
    EXPECT_FALSE(b);
    EXPECT_EQ(stream_->NumAnnounced(), 0u);
    // The second way to fail: the memory is the consumer's and valid, but no buffer object is made
    // for it. In both cases the count stays at zero.
    stream_->refuse_create_buffer = true;
    std::vector<uint8_t> memory(64);
    EXPECT_EQ(stream_->AnnounceBuffer(memory.data(), 64, nullptr, b), GC_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(stream_->NumAnnounced(), 0u);
    stream_->refuse_create_buffer = false;

    // Own memory announced: zeroed, producer's.
    ASSERT_EQ(stream_->AllocAndAnnounceBuffer(4096, this, b), GC_ERR_SUCCESS);
    Opened(b);
    // The stream allocated this memory itself, so there is no consumer pointer to report, although
    // the base address is valid.
    EXPECT_EQ(b->GetAnnouncedMemory(), nullptr);
    // The last byte stands for the whole block: zeroing that stopped short would most likely leave
    // it untouched.
    EXPECT_EQ(static_cast<uint8_t*>(b->GetBase())[4095], 0);
}

TEST_F(DataStream, AnnouncementLogLine)
{
    // The line is logged at info level, so the level is raised before the announcement and the
    // output captured from then on.
    ScopedLogLevel level(kLogLevelInfo);
    CapturedOutput output;
    std::vector<uint8_t> memory(4096);
    // The user pointer is an arbitrary number. It is carried and printed, not followed, which is
    // why a made-up address will do.
    SmartPointer<GenTLBuffer> b = Announce(memory.data(), 4096, reinterpret_cast<void*>(0x1234));
    // Built after the announcement, because the ID that ends the line exists only once the buffer
    // does. The search below is for a part of a line, so a prefix such as a time stamp does not
    // matter.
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
        // The index runs over the announced buffers, and a handle obtained this way must also be
        // found by the lookup for handles.
        ASSERT_EQ(stream_->GetBufferID(i, &h), GC_ERR_SUCCESS);
        if (i > 0) {
            BUFFER_HANDLE previous = nullptr;
            stream_->GetBufferID(i - 1, &previous);
            // It is the handles' values that rise with the index. The addresses of the announced
            // memory are not compared here.
            EXPECT_LT(reinterpret_cast<uintptr_t>(previous), reinterpret_cast<uintptr_t>(h));
        }
        EXPECT_TRUE(stream_->FindAnnounced(h));
    }
    // Both arguments are wrong, and the answer is about the index, so that is checked first. With
    // the valid index 4 the same null pointer gives the error for the pointer.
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
    // A valid address that is no buffer's handle. It is refused because it is not among the
    // announced ones.
    EXPECT_EQ(stream_->QueueBuffer(memory.data()), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastError().text, "QueueBuffer: the required buffer was not announced in the data stream.");

    // Moved to the output without data, delivered, queued again.
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);
    S_EVENT_NEW_BUFFER item;
    size_t size = sizeof item;
    ASSERT_EQ(stream_->GetNewBufferEvent()->GetEventData(&item, &size, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(item.BufferHandle, h);
    EXPECT_EQ(item.pUserPointer, this);
    // Starts at 1, so the 0 expected below proves that the query wrote it: a buffer flushed to the
    // output without an acquisition carries no new data.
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
    // The same call and target as before with a foreign handle. The handle is looked up before the
    // query is answered, and each function names itself in its message.
    EXPECT_EQ(stream_->GetBufferInfo(memory.data(), BUFFER_INFO_SIZE, &type, &total, &size),
              GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastError().text, "GetBufferInfo: the required buffer was not announced in the data stream.");
    EXPECT_EQ(stream_->GetBufferPartInfo(memory.data(), 0, 0, &type, &total, &size), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastError().text,
              "GetBufferPartInfo: the required buffer was not announced in the data stream.");
    // With a valid handle the missing support for parts is reported. The unknown handle above gave
    // the handle error instead, so the lookup comes first.
    EXPECT_EQ(stream_->GetBufferPartInfo(h, 0, 0, &type, &total, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastError().text,
              "GetBufferPartInfo: this transport layer implementation does not support multi-part payloads.");
}

// Every flush from every state a buffer reaches without an acquisition.
TEST_F(DataStream, FlushModesFromEveryState)
{
    // One flush operation and where it leaves a buffer that was idle, waiting or awaiting delivery
    // beforehand.
    struct Case {
        ACQ_QUEUE_TYPE op;
        Place from_idle, from_waiting, from_awaiting;
    };
    // Discarding the output, for example, frees the delivered buffer but leaves the waiting one
    // queued, and taking up the unqueued ones moves the idle buffer alone. The value 5 names no
    // operation: it must be refused and leave all three buffers where they were.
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
        // The arrangement depends on its order. After the reset, one buffer is queued and moved to
        // the output, and only then is the other queued. Were both queued before the move, both
        // would end up awaiting delivery.
        ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(awaiting.Get())), GC_ERR_SUCCESS);
        ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);
        ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(waiting.Get())), GC_ERR_SUCCESS);
        // Confirms the starting position, so that a failure further down is the flush's doing and
        // not the arrangement's.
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
            // Taking the items out empties the output queue. The next row begins with a full
            // discard, so it does not depend on what is left here.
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
    // Three kinds of buffer, as a revocation reports different memory for each: the consumer's
    // own, the stream's and a composite one.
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
    // The helper closes nothing on a refusal, so the same buffer can be revoked further down once
    // it is idle.
    EXPECT_EQ(Revoke(consumer), GC_ERR_BUSY);
    EXPECT_EQ(LastError().text, "RevokeBuffer: attempt to revoke a queued buffer.");
    ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(own.Get())), GC_ERR_SUCCESS);
    EXPECT_EQ(Revoke(own), GC_ERR_BUSY);
    EXPECT_EQ(stream_->NumAnnounced(), 3u);

    // Frees the consumer's buffer, which awaits delivery. The stream's own buffer waits in the
    // input queue and is not touched by this flush.
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_OUTPUT_DISCARD), GC_ERR_SUCCESS);
    // Points at itself so that it is not null beforehand. Here it must become the announced
    // address, and in the two later uses the null must have been written by the call.
    void* mem_out = &mem_out;
    void* user_out = nullptr;
    ASSERT_EQ(Revoke(consumer, &mem_out, &user_out), GC_ERR_SUCCESS);
    EXPECT_EQ(mem_out, memory.data());
    EXPECT_EQ(user_out, this);
    EXPECT_EQ(stream_->NumAnnounced(), 2u);
    // Calls the stream directly for a buffer it no longer holds. The smart pointer keeps the
    // object alive, but the stream must not recognise it.
    EXPECT_EQ(stream_->RevokeBuffer(consumer, nullptr, nullptr), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastError().text, "RevokeBuffer: no such buffer object exists within  this stream.");

    // The stream's own buffer has been in the input queue since the refused attempt, so a full
    // discard is needed before it can go.
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
    mem_out = &mem_out;
    ASSERT_EQ(Revoke(own, &mem_out, &user_out), GC_ERR_SUCCESS);
    EXPECT_EQ(mem_out, nullptr);
    EXPECT_EQ(user_out, &memory);
    mem_out = &mem_out;
    // A composite buffer has several addresses and none that stands for the whole, so null is
    // reported, as for memory of the stream's own.
    ASSERT_EQ(Revoke(composite, &mem_out, nullptr), GC_ERR_SUCCESS);
    EXPECT_EQ(mem_out, nullptr);
    EXPECT_EQ(stream_->NumAnnounced(), 0u);
}

TEST_F(DataStream, NonFunctionalStreamRefusesQueueing)
{
    // One buffer is queued before the stream is marked and one stays idle, so both directions can
    // be tried afterwards: taking out, which must work, and putting in, which must not.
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
    // A device that is gone must not trap the consumer's memory: queued buffers can still be taken
    // out and revoked.
    EXPECT_FALSE(a->IsQueued());
    ASSERT_EQ(Revoke(a), GC_ERR_SUCCESS);

    // The mark is removed while the stream is closed, and the opening that follows must find it
    // functional again. Closing has dropped the announcements, so the same memory can be announced
    // anew.
    CloseStream();
    stream_->MarkAccessible();
    ASSERT_EQ(stream_->Open(), GC_ERR_SUCCESS);
    EXPECT_FALSE(stream_->IsNonFunctional());
    SmartPointer<GenTLBuffer> c = Announce(memory.data(), 100);
    EXPECT_EQ(stream_->QueueBuffer(BufferToHandle(c.Get())), GC_ERR_SUCCESS);
}

TEST_F(DataStream, CloseEmptiesEverythingAndReopenStartsAfresh)
{
    // The wish is above the limit and has to be cut down to it. The stream is closed and opened
    // again because the one the fixture opened already has its count.
    branding_.Get().auxiliary_buffer_count = 50;
    CloseStream();
    ASSERT_EQ(stream_->Open(), GC_ERR_SUCCESS);
    EXPECT_EQ(stream_->GetAuxBufferCount(), GenTLDataStream::max_aux_bufs);

    std::vector<uint8_t> memory(400);
    std::vector<SmartPointer<GenTLBuffer>> kept;
    for (int i = 0; i < 4; ++i)
        kept.push_back(Announce(memory.data() + i * 100, 100));
    // Leaves one buffer in each place at the close: 0 and 1 await delivery, 2 waits in the input
    // queue and 3 is idle.
    ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(kept[0].Get())), GC_ERR_SUCCESS);
    ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(kept[1].Get())), GC_ERR_SUCCESS);
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);
    ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(kept[2].Get())), GC_ERR_SUCCESS);
    // The mode and the counters are set to values that differ from those of a fresh stream.
    // Otherwise the checks after the reopening would pass even if nothing were reset.
    stream_->ForceHandlingMode(BUFHMODE_NEWEST_ONLY);
    stream_->ForceCounters(5, 7);

    CloseStream();
    EXPECT_EQ(stream_->NumAnnounced(), 0u);
    EXPECT_TRUE(stream_->InputQueue().empty());
    EXPECT_EQ(stream_->GetNewBufferEvent()->GetNumInQueue(), 0u);
    EXPECT_EQ(stream_->AuxBufferCount(), 0u);
    // One close came from the start of this test and one from the call just above.
    EXPECT_EQ(stream_->engine_closes.load(), 2);
    // The references in kept outlive the stream's, so it can be seen that closing also cleared
    // each buffer's own flag and not just the queues.
    for (auto& b : kept)
        EXPECT_FALSE(b->IsQueued());
    kept.clear();

    ASSERT_EQ(stream_->Open(), GC_ERR_SUCCESS);
    // Taken after a successful opening: the forced mode and both forced counters must be gone.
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
    // Records that at least one pass really failed. Without it the test could succeed without
    // having tried what it is for.
    bool refused_once = false;
    // Each pass lets one more allocation through before the failure, so the refusal wanders
    // through the flush until a pass gets by without one and ends the loop.
    for (int allow = 0; allow < 64; ++allow) {
        SCOPED_TRACE(allow);
        // A discard followed by taking up the idle buffers brings all 70 back to the input queue,
        // whatever the pass before left behind. The order may differ from the order of
        // announcement, so it is read and not assumed.
        ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_UNQUEUED_TO_INPUT), GC_ERR_SUCCESS);
        // The input queue's order (the order in which the unqueued buffers were taken up).
        const auto queued = stream_->InputQueue();
        ASSERT_EQ(queued.size(), size_t{kBuffers});
        FailAllocationAfter(allow);
        const GC_ERROR result = stream_->FlushQueue(ACQ_QUEUE_INPUT_TO_OUTPUT);
        // Disarmed immediately after the call, because the checks that follow allocate memory too.
        t_fail_countdown = 0;
        Places(all);
        if (result == GC_ERR_SUCCESS)
            break;
        refused_once = true;
        // A failed flush must say so, and still has to leave the queues in a state that the checks
        // below accept.
        ASSERT_EQ(result, GC_ERR_OUT_OF_MEMORY);
        // Whatever moved went from the front; the rest waits in its order behind it.
        const auto waiting = stream_->InputQueue();
        ASSERT_FALSE(waiting.empty());
        ASSERT_LE(waiting.size(), queued.size());
        // Buffers may leave from the front alone, so the rest must equal the tail of the earlier
        // order. If 6 of 70 had moved, the 64 waiting would have to be entries 6 to 69.
        EXPECT_TRUE(
            std::equal(waiting.begin(), waiting.end(), queued.end() - static_cast<long>(waiting.size())));
        EXPECT_EQ(stream_->GetNewBufferEvent()->GetNumInQueue() + waiting.size(), size_t{kBuffers});
    }
    EXPECT_TRUE(refused_once) << "no allocation of the flush could be made to fail";
    // Reached after the pass that succeeded, with the whole input moved. It also fails if all 64
    // passes were refused.
    EXPECT_TRUE(stream_->InputQueue().empty());
}

// Every announced buffer is in exactly one place after every step of a random sequence.
TEST_F(DataStream, EveryBufferInExactlyOnePlace)
{
    // A fixed seed gives the same sequence in each run, so a failing step number can be reached
    // again.
    std::mt19937 random(20261214);
    std::vector<uint8_t> memory(64 * 32);
    std::vector<SmartPointer<GenTLBuffer>> announced;
    // Numbers of the 64-byte slots in memory that no announced buffer uses. Taking slots from this
    // list keeps the announcements free of overlap, which is needed as announce expects success.
    std::vector<int> free_slots;
    for (int i = 0; i < 32; ++i)
        free_slots.push_back(i);
    auto announce = [&] {
        if (free_slots.empty())
            return;
        const int slot = free_slots.back();
        free_slots.pop_back();
        // The slot number travels as the user pointer, so a revocation can tell from the buffer
        // itself which slot becomes free.
        SmartPointer<GenTLBuffer> b =
            Announce(memory.data() + slot * 64, 64, reinterpret_cast<void*>(intptr_t(slot)));
        announced.push_back(b);
    };
    for (int i = 0; i < 12; ++i)
        announce();
    // A model of the output queue, kept in step with the stream. It grows only by the flush from
    // input to output, because without an acquisition nothing else delivers.
    std::deque<BUFFER_HANDLE> expected_output;

    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        // 0 to 2 queue, 3 flushes, 4 revokes, 5 announces, 6 takes a delivery and 7 drops one.
        // When nothing is announced, the queueing and revoking numbers fall through to a delivery,
        // which must then find an empty output.
        const int action = static_cast<int>(random() % 8);
        if (action <= 2 && !announced.empty()) {
            SmartPointer<GenTLBuffer> b = announced[random() % announced.size()];
            const bool was_queued = b->IsQueued();
            const GC_ERROR r = stream_->QueueBuffer(BufferToHandle(b.Get()));
            ASSERT_EQ(r, was_queued ? GC_ERR_RESOURCE_IN_USE : GC_ERR_SUCCESS);
        } else if (action == 3) {
            // The remainder by 5 stays within the defined operations 0 to 4. The undefined 5 has
            // its own test.
            const ACQ_QUEUE_TYPE op = static_cast<ACQ_QUEUE_TYPE>(random() % 5);
            // The prediction has to be made before the flush, since the flush empties the input
            // queue it is read from.
            if (op == ACQ_QUEUE_INPUT_TO_OUTPUT)
                for (GenTLBuffer* b : stream_->InputQueue())
                    expected_output.push_back(BufferToHandle(b));
            // These three empty the output. Taking up the idle buffers is left out because it does
            // not touch what awaits delivery.
            if (op == ACQ_QUEUE_OUTPUT_DISCARD || op == ACQ_QUEUE_ALL_TO_INPUT || op == ACQ_QUEUE_ALL_DISCARD)
                expected_output.clear();
            ASSERT_EQ(stream_->FlushQueue(op), GC_ERR_SUCCESS);
        } else if (action == 4 && !announced.empty()) {
            const size_t at = random() % announced.size();
            SmartPointer<GenTLBuffer> b = announced[at];
            // Read before the attempt, since it decides the expected answer: a queued buffer is
            // refused as busy and must remain in the list.
            const bool was_queued = b->IsQueued();
            const GC_ERROR r = Revoke(b);
            ASSERT_EQ(r, was_queued ? GC_ERR_BUSY : GC_ERR_SUCCESS);
            if (r == GC_ERR_SUCCESS) {
                // The local pointer still holds the buffer after its revocation, so its user
                // pointer can be read to give the slot back.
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
            // For an empty queue the test asks merely that the call does not succeed. Otherwise
            // the handle must be the model's oldest, and a drop removes one item just as a
            // delivery does.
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
        // The helpers record failures without ending the test. Stopping at the first bad step
        // keeps its number visible instead of burying it under the failures that would follow.
        if (HasFailure())
            break;
    }
}

} // namespace

namespace {

// Announcement, queueing and flushes while an acquisition runs.
TEST_F(DataStream, AnnouncementDuringAcquisition)
{
    std::vector<uint8_t> memory(8192);
    uint8_t* m = memory.data();
    SmartPointer<GenTLBuffer> before = Announce(m, 1024);
    branding_.Get().composite_buffer_aware = true;
    // Two flows, so a composite buffer needs at least two segments, the first of 256 bytes or more
    // and the second of 512 or more.
    stream_->flow_sizes_answer = {256, 512};
    ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    SmartPointer<GenTLBuffer> b;
    // The address and the size are fine. While the branding does not permit it, the running
    // acquisition alone is the reason for the refusal.
    EXPECT_EQ(stream_->AnnounceBuffer(m + 1024, 1024, nullptr, b), GC_ERR_BUSY);
    EXPECT_EQ(LastError().text, "AnnounceBuffer: announcing buffers during acquisition not supported");
    EXPECT_EQ(Revoke(before), GC_ERR_BUSY);
    EXPECT_EQ(LastError().text, "RevokeBuffer: revoking buffers during acquisition not supported");

    branding_.Get().announce_during_acquisition = true;
    // Now the size is looked at. 512 bytes are refused here, while 1024 at the same address get as
    // far as the preparation below.
    EXPECT_EQ(stream_->AnnounceBuffer(m + 1024, 512, nullptr, b), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(LastError().text,
              "AnnounceBuffer: the buffer announced while actively streaming is smaller than required");
    void* one[1] = {m + 2048};
    // The single segment is large enough in bytes, but there are two flows to serve, so the number
    // of segments decides.
    uint64_t one_size[1] = {2048};
    EXPECT_EQ(stream_->AnnounceCompositeBuffer(1, one, one_size, nullptr, b), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(
        LastError().text,
        "AnnounceBuffer: the buffer announced while actively streaming has less segments than required");
    void* two[2] = {m + 2048, m + 4096};
    // The first segment would do for its flow of 256, but the second has 256 where 512 are needed.
    // A generous total does not make up for one short segment.
    uint64_t short_second[2] = {1024, 256};
    EXPECT_EQ(stream_->AnnounceCompositeBuffer(2, two, short_second, nullptr, b), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(LastError().text,
              "AnnounceBuffer: the buffer announced while actively streaming contains segments "
              "with size insufficient for the flow mapping table");
    // The last obstacle: the buffer fits but cannot be prepared. The count of 1 below is the
    // buffer from before the start, so the failed one was not kept.
    stream_->prepare_buffer_answer = false;
    EXPECT_EQ(stream_->AnnounceBuffer(m + 1024, 1024, nullptr, b), GC_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(LastError().text, "AnnounceBuffer: failed to prepare the buffer for streaming");
    EXPECT_EQ(stream_->NumAnnounced(), 1u);
    stream_->prepare_buffer_answer = true;
    // The second segment equals its flow's 512 bytes exactly, which is enough.
    uint64_t enough[2] = {1024, 512};
    ASSERT_EQ(stream_->AnnounceCompositeBuffer(2, two, enough, nullptr, b), GC_ERR_SUCCESS);
    Opened(b);
    // Announced, not queued: the consumer queues it like any other, and then it goes to the engine.
    EXPECT_FALSE(b->IsQueued());
    ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(b.Get())), GC_ERR_SUCCESS);
    EXPECT_TRUE(b->IsScheduled());
    // The buffer announced before the start was never queued, so the engine has just the new one.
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
    // The start hands the waiting buffer over to the engine, so it leaves the input queue and
    // becomes scheduled.
    EXPECT_TRUE(stream_->InputQueue().empty());
    EXPECT_TRUE(all[0]->IsScheduled());
    // Queued during the acquisition: straight to the engine.
    ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(all[1].Get())), GC_ERR_SUCCESS);
    EXPECT_TRUE(all[1]->IsScheduled());
    // While streaming, taking up the idle buffers also leads to the engine. Buffers 2 and 3 join 0
    // and 1 there, behind them.
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_UNQUEUED_TO_INPUT), GC_ERR_SUCCESS);
    EXPECT_EQ(stream_->EngineInputSize(), 4u);
    for (auto& b : all)
        EXPECT_TRUE(b->IsQueued() && b->IsScheduled());

    // The engine fills one and the thread delivers it.  The input queue is empty while streaming: a move
    // to the output moves nothing, and discarding the output leaves the engine's buffers alone.
    ASSERT_TRUE(stream_->Fill(Results(100, 100)));
    // The acquisition thread delivers in its own time, so the test waits for the item instead of
    // expecting it at once.
    WaitUntil([&] { return stream_->GetNewBufferEvent()->GetNumInQueue() == 1; }, "the delivery");
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);
    EXPECT_EQ(stream_->GetNewBufferEvent()->GetNumInQueue(), 1u);
    EXPECT_EQ(stream_->EngineInputSize(), 3u);
    // Frees buffer 0, which had been filled and delivered. Buffers 1, 2 and 3 remain with the
    // engine.
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_OUTPUT_DISCARD), GC_ERR_SUCCESS);
    EXPECT_FALSE(all[0]->IsQueued());
    EXPECT_EQ(stream_->EngineInputSize(), 3u);
    // Queued again, it goes behind the others in the engine.  All-to-input stops the acquisition, takes
    // every buffer back in order and queues the delivered one behind them, its data forgotten.
    ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(all[0].Get())), GC_ERR_SUCCESS);
    ASSERT_TRUE(stream_->Fill(Results(100, 100)));
    WaitUntil([&] { return stream_->GetNewBufferEvent()->GetNumInQueue() == 1; }, "the delivery");
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
    EXPECT_FALSE(stream_->GetStreamInfo().acquisition_started);
    EXPECT_FALSE(stream_->GetStreamInfo().is_streaming);
    EXPECT_EQ(stream_->engine_stops.load(), 1);
    const std::vector<GenTLBuffer*> waiting = stream_->InputQueue();
    // The engine held 1, 2, 3 and then 0. The second fill took 1, so 2, 3 and 0 come back in that
    // order and the delivered 1 goes behind them.
    EXPECT_EQ(waiting, (std::vector<GenTLBuffer*>{all[2].Get(), all[3].Get(), all[0].Get(), all[1].Get()}));
    for (auto& b : all)
        EXPECT_TRUE(b->IsQueued() && !b->IsScheduled() && !b->HasNewData());
    // Empties the input, so that the next part can queue the four buffers in a known order.
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);
    EXPECT_EQ(DeliverAll().size(), 4u);

    // A filled buffer still in the engine comes back with its data, which a move to the output forgets.
    for (auto& b : all)
        ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(b.Get())), GC_ERR_SUCCESS);
    stream_->ForceStreaming();
    // The filled buffer is meant to be still with the engine when the flush comes, so there is no
    // wait for a delivery here.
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
    // One buffer awaits delivery and three are with the engine, so the discard has to stop the
    // acquisition before it can free them all.
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
    EXPECT_FALSE(stream_->GetStreamInfo().acquisition_started);
    Places(all);
    for (auto& b : all)
        EXPECT_FALSE(b->IsQueued());

    // Closing a running stream stops it and leaves nothing anywhere.
    for (auto& b : all)
        ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(b.Get())), GC_ERR_SUCCESS);
    ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    // Nothing stopped the acquisition beforehand, so the close has to do it and fetch the buffers
    // back from the engine.
    CloseStream();
    // The four stops are the two flushes to the input, the full discard and this close.
    EXPECT_EQ(stream_->engine_stops.load(), 4);
    EXPECT_FALSE(stream_->GetStreamInfo().acquisition_started);
    EXPECT_EQ(stream_->EngineInputSize(), 0u);
    for (auto& b : all)
        EXPECT_FALSE(b->IsQueued() || b->IsScheduled());
}

} // namespace

namespace {

// An acquisition on the stream: announced buffers of 100 bytes, payload 100.
class Acquisition : public DataStream {
protected:
    // Room for sixteen buffers of 100 bytes. The payload equals the buffer size, so a buffer just
    // suffices and a payload of 101 makes it too small.
    Acquisition() : memory_(16 * 100) { stream_->payload_size = 100; }

    // Buffers take neighbouring slots and are queued in that order, which is the order in which
    // the tests expect them to be filled.
    std::vector<SmartPointer<GenTLBuffer>> AnnounceQueued(int count)
    {
        std::vector<SmartPointer<GenTLBuffer>> out;
        for (int i = 0; i < count; ++i) {
            out.push_back(Announce(memory_.data() + used_ * 100, 100));
            ++used_;
            EXPECT_EQ(stream_->QueueBuffer(BufferToHandle(out.back().Get())), GC_ERR_SUCCESS);
        }
        return out;
    }
    // For 64-bit answers, including those of size type. The command is printed on failure, because
    // many tests come through here.
    uint64_t Info64(STREAM_INFO_CMD cmd)
    {
        uint64_t value = 0;
        size_t size = sizeof value;
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        EXPECT_EQ(stream_->GetStreamInfo(cmd, &type, &value, &size), GC_ERR_SUCCESS) << cmd;
        return value;
    }
    bool Grabbing()
    {
        // Starts at 2, neither of the two values a boolean has, and anything but 0 counts as true.
        uint8_t value = 2;
        size_t size = 1;
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        EXPECT_EQ(stream_->GetStreamInfo(STREAM_INFO_IS_GRABBING, &type, &value, &size), GC_ERR_SUCCESS);
        return value != 0;
    }
    uint32_t ReadReg(uint64_t address)
    {
        // Starts with a value the tests do not expect from a register, so a read that wrote
        // nothing is noticed.
        uint32_t value = 0xDEADBEEF;
        size_t size = 4;
        EXPECT_EQ(stream_->ReadPort(address, &value, &size), GC_ERR_SUCCESS) << std::hex << address;
        return value;
    }
    GC_ERROR WriteReg(uint64_t address, uint32_t value)
    {
        // Hands back the result unchecked, since many of the writes are meant to be refused.
        size_t size = 4;
        return stream_->WritePort(address, &value, &size);
    }
    void FillAndWait(int count)
    {
        // The number of started blocks is the measure here, as it grows with each fill, even one
        // that is dropped later. The assertions in this helper leave only the helper, so the
        // calling test goes on after a failure.
        const uint64_t before = Info64(STREAM_INFO_NUM_STARTED);
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(stream_->Fill(Results(100, 100))) << "no buffer in the engine";
        // Empty filled list alone is too early: the thread may still be working on the last
        // buffer. It must also be waiting again, or the acquisition must have ended, after which
        // it no longer waits.
        WaitUntil(
            [&] { return stream_->EngineFilledSize() == 0 && (stream_->EngineIdleWaiting() || !Grabbing()); },
            "the acquisition thread to take every filled buffer");
        EXPECT_EQ(Info64(STREAM_INFO_NUM_STARTED), before + count);
    }

    std::vector<uint8_t> memory_;
    // The next free slot. It has to be set back to 0 after the stream is closed, or the slots
    // would run out over the passes of a loop.
    int used_ = 0;
};

TEST_F(Acquisition, StartRefusalsLeaveTheStreamIdle)
{
    // One reason for a start to fail: arrange sets up the fault in the test stream, and the
    // expected code and message follow. A null arrange means that the arguments are at fault
    // already.
    struct Case {
        const char* name;
        std::function<void(TestDataStream&)> arrange;
        ACQ_START_FLAGS flags;
        uint64_t count;
        GC_ERROR expected;
        const char* message; // null: the product reported its own failure
    };
    // The rows follow the start from its arguments through the payload, the buffers and the device
    // to the engine and the thread. The first has a bad flag and a bad count together and expects
    // the answer about the flag. The last arms the allocation failure only when the engine starts,
    // so everything before the thread succeeds.
    const Case cases[] = {
        {"start flag 1 before the zero count", nullptr, 1, 0, GC_ERR_NOT_IMPLEMENTED,
         "StartAcquisition: the requested acquisition start flag(s) not implemented"},
        {"zero buffers to acquire", nullptr, 0, 0, GC_ERR_INVALID_PARAMETER,
         "StartAcquisition: the consumer requested to acquire zero buffers"},
        {"payload size zero", [](TestDataStream& s) { s.payload_size = 0; }, 0, 5, GC_ERR_ERROR,
         "StartAcquisition: the reported stream payload size is zero, nothing to be acquired"},
        {"a buffer one byte too small", [](TestDataStream& s) { s.payload_size = 101; }, 0, 5,
         GC_ERR_BUFFER_TOO_SMALL,
         "StartAcquisition: one or more of the announced buffers are smaller than required"},
        {"product refuses to prepare", [](TestDataStream& s) { s.prepare_streaming_result = GC_ERR_IO; }, 0,
         5, GC_ERR_IO, nullptr},
        {"a buffer cannot be prepared", [](TestDataStream& s) { s.prepare_buffer_answer = false; }, 0, 5,
         GC_ERR_OUT_OF_MEMORY, "StartAcquisition: failed to prepare the buffers for streaming"},
        {"device refuses to stream", [](TestDataStream& s) { s.start_streaming_result = GC_ERR_TIMEOUT; }, 0,
         5, GC_ERR_TIMEOUT, nullptr},
        {"engine does not start", [](TestDataStream& s) { s.start_engine_answer = false; }, 0, 5,
         GC_ERR_ERROR, "StartAcquisition: failed to start the acquisition engine or thread"},
        {"no thread can be made",
         [](TestDataStream& s) { s.on_engine_start = [] { FailAllocationAfter(0); }; }, 0, 5, GC_ERR_ERROR,
         "StartAcquisition: failed to start the acquisition engine or thread"},
    };
    // Gives the stream some history before the first row: three buffers delivered and two of them
    // queued again. The close at the top of the loop has to clear this away.
    std::vector<SmartPointer<GenTLBuffer>> buffers = AnnounceQueued(3);
    ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);
    ASSERT_EQ(DeliverAll().size(), 3u);
    ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(buffers[0].Get())), GC_ERR_SUCCESS);
    ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(buffers[2].Get())), GC_ERR_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloseStream();
        ASSERT_EQ(stream_->Open(), GC_ERR_SUCCESS);
        // Closing dropped the announcements, so the slots can be used again from the first.
        used_ = 0;
        buffers = AnnounceQueued(3);
        // The test stream counts over its whole life, so each row works with the increase since
        // this point.
        const int prepares = stream_->prepares.load();
        const int unprepares = stream_->unprepares.load();
        const int streaming_starts = stream_->streaming_starts.load();
        const int streaming_stops = stream_->streaming_stops.load();
        const int engine_starts = stream_->engine_starts.load();
        const int engine_stops = stream_->engine_stops.load();
        if (c.arrange)
            c.arrange(*stream_);
        EXPECT_EQ(stream_->StartAcquisition(c.flags, c.count), c.expected);
        // Takes back an allocation failure that may still be armed, before the checks allocate
        // anything.
        t_fail_countdown = 0;
        if (c.message != nullptr) {
            EXPECT_EQ(LastError().text, c.message);
        }
        // The three ways to ask must agree that nothing is running, even where the start had come
        // as far as the engine.
        const StreamInfo info = stream_->GetStreamInfo();
        EXPECT_FALSE(info.acquisition_started);
        EXPECT_FALSE(info.is_streaming);
        EXPECT_FALSE(Grabbing());
        // Prepared exactly when it is unprepared again; the buffers wait in the input queue in order.
        EXPECT_EQ(stream_->prepares.load() - prepares, stream_->unprepares.load() - unprepares);
        // Likewise the device's streaming: what was started is stopped again.
        EXPECT_EQ(stream_->streaming_starts.load() - streaming_starts,
                  stream_->streaming_stops.load() - streaming_stops);
        // A started engine is stopped again (the stop runs also for an engine that refused to start).
        EXPECT_GE(stream_->engine_stops.load() - engine_stops, stream_->engine_starts.load() - engine_starts);
        // Buffers already given to the engine must have come back, and the next check wants them
        // in the input queue in their original order.
        EXPECT_EQ(stream_->EngineInputSize(), 0u);
        EXPECT_EQ(stream_->InputQueue(),
                  (std::vector<GenTLBuffer*>{buffers[0].Get(), buffers[1].Get(), buffers[2].Get()}));
        Places(buffers);
        // Removes the fault of this row, whichever it was, since the same stream object serves the
        // next one.
        stream_->payload_size = 100;
        stream_->prepare_streaming_result = GC_ERR_SUCCESS;
        stream_->prepare_buffer_answer = true;
        stream_->start_streaming_result = GC_ERR_SUCCESS;
        stream_->start_engine_answer = true;
        stream_->on_engine_start = nullptr;
        // Nothing stayed behind: the next start works and delivers.
        ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
        // One fill is enough to show that the buffers still go out in the order of queueing: the
        // first one announced is delivered.
        FillAndWait(1);
        EXPECT_EQ(DeliverAll(), std::vector<BUFFER_HANDLE>{BufferToHandle(buffers[0].Get())});
        ASSERT_EQ(stream_->StopAcquisition(ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    }

    // Nothing announced.
    CloseStream();
    ASSERT_EQ(stream_->Open(), GC_ERR_SUCCESS);
    // The arguments are valid, so the empty list of buffers is what is refused.
    EXPECT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, 1), GC_ERR_INVALID_BUFFER);
    EXPECT_EQ(LastError().text, "StartAcquisition: no buffers announced, nothing to be acquired");
}

TEST_F(Acquisition, CompositeBuffersAgainstTheFlows)
{
    branding_.Get().composite_buffer_aware = true;
    stream_->flow_sizes_answer = {64, 32};
    uint8_t* m = memory_.data();
    void* one[1] = {m};
    // 200 bytes would hold both flows together, 64 and 32, but one segment cannot serve two flows.
    uint64_t one_size[1] = {200};
    SmartPointer<GenTLBuffer> b;
    ASSERT_EQ(stream_->AnnounceCompositeBuffer(1, one, one_size, nullptr, b), GC_ERR_SUCCESS);
    Opened(b);
    EXPECT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, 1), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(
        LastError().text,
        "StartAcquisition: one or more of the announced composite buffers has less segments than required");
    ASSERT_EQ(Revoke(b), GC_ERR_SUCCESS);
    // Drops the test's last reference to the revoked buffer, so that the variable is empty for the
    // next announcement.
    b.Reset();
    void* two[2] = {m, m + 500};
    // The second flow needs 32 bytes, so 31 miss it by one. With exactly 32 further down the start
    // succeeds.
    uint64_t short_second[2] = {100, 31};
    ASSERT_EQ(stream_->AnnounceCompositeBuffer(2, two, short_second, nullptr, b), GC_ERR_SUCCESS);
    Opened(b);
    EXPECT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, 1), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(LastError().text, "StartAcquisition: one or more of the announced composite buffers contains "
                                "segments with size insufficient for the flow mapping table");
    ASSERT_EQ(Revoke(b), GC_ERR_SUCCESS);
    b.Reset();
    uint64_t enough[2] = {100, 32};
    ASSERT_EQ(stream_->AnnounceCompositeBuffer(2, two, enough, nullptr, b), GC_ERR_SUCCESS);
    Opened(b);
    // A contiguous buffer is exempt.
    Announce(m + 1000, 100);
    // Two buffers of different kinds are announced: the composite one meets the flows segment by
    // segment, and the contiguous one is measured by its 100 bytes alone.
    ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, 1), GC_ERR_SUCCESS);
    // The flows fixed at the start apply to announcements during the acquisition.
    branding_.Get().announce_during_acquisition = true;
    // Again the second segment is the short one, with 16 of the 32 bytes needed.
    uint64_t short_first[2] = {100, 16};
    void* other[2] = {m + 1200, m + 1400};
    SmartPointer<GenTLBuffer> late;
    EXPECT_EQ(stream_->AnnounceCompositeBuffer(2, other, short_first, nullptr, late),
              GC_ERR_BUFFER_TOO_SMALL);
    // One byte less than the payload of 100.
    EXPECT_EQ(stream_->AnnounceBuffer(m + 1200, 99, nullptr, late), GC_ERR_BUFFER_TOO_SMALL);
    branding_.Get().announce_during_acquisition = false;
    // A buffer of sufficient size gets the busy answer once the branding forbids it, so the
    // permission is read at each call and not fixed at the start.
    EXPECT_EQ(stream_->AnnounceBuffer(m + 1200, 100, nullptr, late), GC_ERR_BUSY);
    ASSERT_EQ(stream_->StopAcquisition(ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
}

TEST_F(Acquisition, FiveBuffersEndTheAcquisitionByItself)
{
    // One buffer more than will be acquired, so it is the count that ends the acquisition and not
    // a lack of buffers.
    std::vector<SmartPointer<GenTLBuffer>> buffers = AnnounceQueued(6);
    ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, 5), GC_ERR_SUCCESS);
    EXPECT_TRUE(Grabbing());
    EXPECT_EQ(ReadReg(0x1000000C), 1u);
    FillAndWait(5);
    // The thread ends the acquisition after the fifth block in its own time, so the test waits for
    // it.
    WaitUntil([&] { return !Grabbing(); }, "the implicit stop");
    EXPECT_EQ(stream_->GetStreamInfo().num_acquired, 5u);
    EXPECT_EQ(stream_->streaming_stops.load(), 1);
    // Ended by itself, still started until the consumer stops it.
    EXPECT_EQ(ReadReg(0x1000000C), 1u);
    // The register above still reads 1: the thread's own ending stops the grabbing but not the
    // started state, and that state blocks a new start.
    EXPECT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, 5), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(LastError().text, "StartAcquisition: acquisition already started");
    EXPECT_EQ(Info64(STREAM_INFO_NUM_AWAIT_DELIVERY), 5u);
    EXPECT_EQ(DeliverAll().size(), 5u);
    EXPECT_EQ(Info64(STREAM_INFO_NUM_DELIVERED), 5u);
    // Queued after the end: waits in the input queue.
    ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(buffers[0].Get())), GC_ERR_SUCCESS);
    // Just the buffer queued a moment ago. The sixth, which was never filled, is not in the input
    // queue at this point.
    EXPECT_EQ(stream_->InputQueue().size(), 1u);
    // Stop flags 2 stop all the same, then fail.
    EXPECT_EQ(stream_->StopAcquisition(2), GC_ERR_NOT_IMPLEMENTED);
    // The call reports the unknown flag and still does the stop, as the next check shows, so an
    // error here does not mean that the acquisition goes on.
    EXPECT_EQ(LastError().text, "StopAcquisition: the requested acquisition stop flag(s) not implemented");
    EXPECT_FALSE(stream_->GetStreamInfo().acquisition_started);
    // The thread had stopped the device when the count was reached. The consumer's stop must not
    // do so a second time.
    EXPECT_EQ(stream_->streaming_stops.load(), 1) << "stopped once, by the thread";
    Places(buffers);
    // A new start counts deliveries afresh.
    ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    // Five had been delivered before, so the 0 shows that the start resets the count.
    EXPECT_EQ(Info64(STREAM_INFO_NUM_DELIVERED), 0u);
    EXPECT_EQ(stream_->StopAcquisition(ACQ_STOP_FLAGS_KILL), GC_ERR_SUCCESS);
}

TEST_F(Acquisition, StopWhenNotStarted)
{
    EXPECT_EQ(stream_->StopAcquisition(ACQ_STOP_FLAGS_DEFAULT), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(LastError().text, "StopAcquisition: attempt to stop acquisition when it is not started");
    branding_.Get().tolerate_stop_when_stopped = true;
    EXPECT_EQ(stream_->StopAcquisition(ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    // The tolerated stop answers success without doing anything: the engine was not asked to stop.
    EXPECT_EQ(stream_->engine_stops.load(), 0);

    // Stopping the device or undoing the preparation fails: reported, and idle all the same.
    AnnounceQueued(1);
    // The first pass makes the device's stop fail and the second the undoing of the preparation.
    // That the second pass can start at all shows that the first failure left the stream idle.
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
        (which == 0 ? stream_->stop_streaming_answer : stream_->unprepare_answer) = false;
        // Both faults share one code and one message, so the consumer cannot tell from them which
        // step failed.
        EXPECT_EQ(stream_->StopAcquisition(ACQ_STOP_FLAGS_DEFAULT), GC_ERR_IO);
        EXPECT_EQ(LastError().text, "StopAcquisition: failed to stop the streaming");
        EXPECT_FALSE(stream_->GetStreamInfo().acquisition_started);
        EXPECT_FALSE(Grabbing());
        // Both answers are restored, whichever was changed, so that a pass has just its own fault.
        stream_->stop_streaming_answer = true;
        stream_->unprepare_answer = true;
    }
}

TEST_F(Acquisition, HandlingModes)
{
    // One run: the mode, the auxiliary and consumer buffers, how many blocks are filled, and the
    // counters that must come out. Deliveries are taken out between the consumer fills and the
    // auxiliary ones, or not at all.
    struct Case {
        const char* name;
        uint32_t mode;
        uint32_t aux;
        int consumer_buffers;
        int taken_before_aux; // consumer deliveries taken out before the auxiliary fills
        int fills;
        size_t awaiting;
        uint64_t underrun;
        uint64_t acquired;
        size_t engine_input_after; // buffers waiting in the engine afterwards
    };
    // In each row acquired plus underrun equals the fills: a displaced or dropped block moves from
    // one to the other. For newest only with three fills that is 1 and 2. For five fills with two
    // auxiliary buffers, one block is kept and four are lost, and four of the five buffers are
    // back in the engine. When the output is empty, an auxiliary block has nothing to replace and
    // is dropped.
    const Case cases[] = {
        // Three fills while the consumer takes none: one item, two displaced back into the engine.
        {"newest only", BUFHMODE_NEWEST_ONLY, 0, 3, 0, 3, 1, 2, 1, 2},
        {"oldest first", BUFHMODE_OLDEST_FIRST, 0, 3, 0, 3, 3, 0, 3, 0},
        // Without consumer buffers every block fills the auxiliary buffer and is dropped.
        {"oldest first, aux only", BUFHMODE_OLDEST_FIRST, 1, 0, 0, 3, 0, 3, 0, 1},
        // The auxiliary block overwrites the oldest undelivered buffer, which moves to the back.
        {"overwrite, aux after two", BUFHMODE_OLDEST_FIRST_OVERWRITE, 1, 2, 0, 3, 2, 1, 2, 1},
        {"overwrite, output empty", BUFHMODE_OLDEST_FIRST_OVERWRITE, 1, 2, 2, 4, 0, 2, 2, 1},
        {"newest only, aux keeps one", BUFHMODE_NEWEST_ONLY, 2, 3, 0, 5, 1, 4, 1, 4},
        {"newest only, aux on empty output", BUFHMODE_NEWEST_ONLY, 1, 1, 1, 3, 0, 2, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloseStream();
        ASSERT_EQ(stream_->Open(), GC_ERR_SUCCESS);
        used_ = 0;
        // Written anew in each pass, because the reopening puts the mode back to its default.
        // Reading both registers back confirms the setting before it is relied on.
        ASSERT_EQ(WriteReg(0x10000008, c.mode), GC_ERR_SUCCESS);
        ASSERT_EQ(WriteReg(0x20000010, c.aux), GC_ERR_SUCCESS);
        EXPECT_EQ(ReadReg(0x10000008), c.mode);
        EXPECT_EQ(ReadReg(0x20000010), c.aux);
        std::vector<SmartPointer<GenTLBuffer>> buffers = AnnounceQueued(c.consumer_buffers);
        // A start needs at least one announced buffer. This one is not queued, so the engine has
        // just the auxiliary buffer to fill. It uses the last slot, bytes 1500 to 1599.
        if (c.consumer_buffers == 0)
            Announce(memory_.data() + 1500, 100);
        ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
        EXPECT_EQ(stream_->AuxBufferCount(), c.aux);
        EXPECT_EQ(stream_->EngineInputSize(), static_cast<size_t>(c.consumer_buffers) + c.aux);
        // The engine holds the consumer's buffers first, so the fills up to this number land in
        // them and the remaining ones in auxiliary buffers.
        const int consumer_fills = std::min(c.fills, c.consumer_buffers);
        // Each consumer buffer gets its own content, the auxiliary fills another.
        for (int i = 0; i < consumer_fills; ++i)
            std::memset(buffers[i]->GetBase(), 'a' + i, 100);
        FillAndWait(consumer_fills);
        if (c.taken_before_aux > 0) {
            EXPECT_EQ(DeliverAll().size(), static_cast<size_t>(c.taken_before_aux));
        }
        for (int i = consumer_fills; i < c.fills; ++i) {
            // An auxiliary buffer goes back to the engine after each use. With a single one, the
            // next fill must wait until it has returned.
            WaitUntil([&] { return stream_->EngineInputSize() > 0; }, "a buffer in the engine");
            ASSERT_TRUE(stream_->Fill(Results(100, 100)));
            // The thread must have finished with this block before the next, or the counters would
            // be read too early and the order of displacement would be open.
            WaitUntil([&] { return stream_->EngineFilledSize() == 0 && stream_->EngineIdleWaiting(); },
                      "the thread to take the fill");
        }
        EXPECT_EQ(Info64(STREAM_INFO_NUM_AWAIT_DELIVERY), c.awaiting);
        EXPECT_EQ(Info64(STREAM_INFO_NUM_UNDERRUN), c.underrun);
        EXPECT_EQ(stream_->GetStreamInfo().num_acquired, c.acquired);
        EXPECT_EQ(stream_->EngineInputSize(), c.engine_input_after);
        // Only the row with two undelivered buffers and one auxiliary block gets here; the other
        // overwriting row ends with an empty output.
        if (c.mode == BUFHMODE_OLDEST_FIRST_OVERWRITE && c.awaiting == 2) {
            // The oldest (a) took the auxiliary data and went behind the second (b).
            const std::vector<BUFFER_HANDLE> out = DeliverAll();
            ASSERT_EQ(out.size(), 2u);
            EXPECT_EQ(out[0], BufferToHandle(buffers[1].Get()));
            EXPECT_EQ(out[1], BufferToHandle(buffers[0].Get()));
            EXPECT_EQ(static_cast<uint8_t*>(buffers[1]->GetBase())[0], 'b');
            // The buffer was marked with 'a' before it was filled. A different first byte shows
            // that the auxiliary block's content was really copied into it.
            EXPECT_NE(static_cast<uint8_t*>(buffers[0]->GetBase())[0], 'a');
            EXPECT_TRUE(buffers[0]->HasNewData());
        }
        ASSERT_EQ(stream_->StopAcquisition(ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
        // After the stop nothing may be scheduled, so the usual classification applies again,
        // displaced buffers included.
        Places(buffers);
    }
}

TEST_F(Acquisition, EngineFailures)
{
    // Announced here for the undefined status at the end of the test; the two defined failures in
    // the loop raise no assertion.
    gentl_test::ExpectAssertion("Unknown wait buffer status", "AcquisitionThread");
    for (int32_t status : {WAITBUF_FAILED, WAITBUF_FAILED_FATAL}) {
        SCOPED_TRACE(status);
        CloseStream();
        ASSERT_EQ(stream_->Open(), GC_ERR_SUCCESS);
        used_ = 0;
        std::vector<SmartPointer<GenTLBuffer>> buffers = AnnounceQueued(2);
        // AnnounceQueued has queued both. After the discard only the first is queued again, which
        // leaves the second idle for the attempts below.
        ASSERT_EQ(stream_->FlushQueue(ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(buffers[0].Get())), GC_ERR_SUCCESS);
        ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
        const int stops = stream_->streaming_stops.load();
        stream_->FailEngine(status);
        WaitUntil([&] { return stream_->IsNonFunctional(); }, "the stream to become non-functional");
        // Read without further waiting, which relies on the thread marking the stream last, after
        // it has ended the grabbing and stopped the device.
        EXPECT_FALSE(Grabbing());
        EXPECT_EQ(stream_->streaming_stops.load(), stops + 1);
        EXPECT_EQ(stream_->QueueBuffer(BufferToHandle(buffers[1].Get())), GC_ERR_ACCESS_DENIED);
        // The acquisition still counts as started after the failure, and this is reported before
        // the state of the stream. The consumer must stop it in the usual way.
        EXPECT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, 1), GC_ERR_RESOURCE_IN_USE);
        EXPECT_EQ(stream_->StopAcquisition(ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
        // A proper stop does not make the stream functional again. That takes closing and opening
        // it, as shown after the loop.
        EXPECT_EQ(stream_->QueueBuffer(BufferToHandle(buffers[1].Get())), GC_ERR_ACCESS_DENIED);
        Places(buffers);
    }
    // Reopened: functional again.
    CloseStream();
    ASSERT_EQ(stream_->Open(), GC_ERR_SUCCESS);
    EXPECT_FALSE(stream_->IsNonFunctional());

    // An undefined status is an internal error that ends the thread and changes no flag.
    ScopedAssertionHandler counting(CountingHandler);
    // The stream has been closed since the last announcements, so the slots start again from the
    // first.
    used_ = 0;
    AnnounceQueued(1);
    ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    // Other assertions may have been counted before, so the test waits for an increase over this
    // value.
    const int seen = g_assertions_seen.load();
    stream_->FailEngine(7);
    WaitUntil([&] { return g_assertions_seen.load() > seen; }, "the internal error");
    // Unlike the two defined failures, this one leaves the state as it was: the stream still says
    // it is grabbing, although its thread has ended, and the stop below has to clear up.
    EXPECT_TRUE(Grabbing());
    EXPECT_FALSE(stream_->IsNonFunctional());
    EXPECT_EQ(stream_->StopAcquisition(ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
}

TEST_F(Acquisition, StreamInfoAnswers)
{
    branding_.Get().tl_type = "Custom";
    std::vector<SmartPointer<GenTLBuffer>> buffers = AnnounceQueued(3);
    ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    FillAndWait(2);
    EXPECT_EQ(DeliverAll().size(), 2u);
    // Four underruns of the engine and three of the stream make the 7 expected in the table, so
    // the query must add the two sources.
    stream_->AddEngineUnderruns(4);
    stream_->ForceCounters(3, 2);

    char text[64];
    size_t size = sizeof text;
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    ASSERT_EQ(stream_->GetStreamInfo(STREAM_INFO_ID, &type, text, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(std::string(text), stream_->GetID());
    EXPECT_EQ(type, INFO_DATATYPE_STRING);
    size = sizeof text;
    ASSERT_EQ(stream_->GetStreamInfo(STREAM_INFO_TLTYPE, &type, text, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(std::string(text), "Custom");

    // A command with the type and the value of its answer. Both are checked, because the type
    // differs between 64-bit counters and sizes.
    struct Case {
        STREAM_INFO_CMD cmd;
        INFO_DATATYPE type;
        uint64_t value;
    };
    // Three buffers were queued and two filled and delivered, so one is still queued, with the
    // engine, and none awaits delivery.
    const Case cases[] = {
        {STREAM_INFO_NUM_DELIVERED, INFO_DATATYPE_UINT64, 2},
        {STREAM_INFO_NUM_UNDERRUN, INFO_DATATYPE_UINT64, 4 + 3},
        {STREAM_INFO_NUM_ANNOUNCED, INFO_DATATYPE_SIZET, 3},
        {STREAM_INFO_NUM_QUEUED, INFO_DATATYPE_SIZET, 1},
        {STREAM_INFO_NUM_AWAIT_DELIVERY, INFO_DATATYPE_SIZET, 0},
        {STREAM_INFO_NUM_STARTED, INFO_DATATYPE_UINT64, 2},
        {STREAM_INFO_BUF_ANNOUNCE_MIN, INFO_DATATYPE_SIZET, 1},
        {STREAM_INFO_BUF_ALIGNMENT, INFO_DATATYPE_SIZET, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        uint64_t value = 0;
        size = sizeof value;
        ASSERT_EQ(stream_->GetStreamInfo(c.cmd, &type, &value, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(value, c.value);
    }
    // Starts at 9, so a 0 must have been written by the query.
    uint8_t flag = 9;
    size = 1;
    ASSERT_EQ(stream_->GetStreamInfo(STREAM_INFO_DEFINES_PAYLOADSIZE, &type, &flag, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(type, INFO_DATATYPE_BOOL8);
    EXPECT_EQ(flag, 0);
    EXPECT_TRUE(Grabbing());

    // A command that this stream refuses, with its code and message. The code separates what is
    // not available from what is not implemented.
    struct Refusal {
        STREAM_INFO_CMD cmd;
        GC_ERROR code;
        const char* message;
    };
    // The values 16, 999, -1 and the first custom ID must all end in the same answer for an
    // unknown command, so numbers beside and beyond the known ones are covered, negative ones
    // included.
    const Refusal refusals[] = {
        {STREAM_INFO_PAYLOAD_SIZE, GC_ERR_NOT_AVAILABLE,
         "GetStreamInfo: the payload size of this data stream is not modified by the producer, PayloadSize "
         "of the "
         "remote device should be used."},
        {STREAM_INFO_NUM_CHUNKS_MAX, GC_ERR_NOT_AVAILABLE,
         "GetStreamInfo: the max number of chunks is unknown, the chunk layout is device specific."},
        {STREAM_INFO_FLOW_TABLE, GC_ERR_NOT_IMPLEMENTED,
         "GetStreamInfo: this transport layer implementation does not support flows"},
        {STREAM_INFO_GENDC_PREFETCH_DESCRIPTOR, GC_ERR_NOT_IMPLEMENTED,
         "GetStreamInfo: this transport layer implementation (or device) does not GenDC streaming"},
        {16, GC_ERR_NOT_IMPLEMENTED, "GetStreamInfo: unknown stream info command requested"},
        {999, GC_ERR_NOT_IMPLEMENTED, "GetStreamInfo: unknown stream info command requested"},
        {-1, GC_ERR_NOT_IMPLEMENTED, "GetStreamInfo: unknown stream info command requested"},
        {STREAM_INFO_CUSTOM_ID, GC_ERR_NOT_IMPLEMENTED,
         "GetStreamInfo: unknown stream info command requested"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.cmd);
        uint64_t value = 0;
        size = sizeof value;
        EXPECT_EQ(stream_->GetStreamInfo(r.cmd, &type, &value, &size), r.code);
        EXPECT_EQ(LastError().text, r.message);
    }
    // A buffer too small for the answer is refused by the copy.
    uint8_t small = 0;
    size = 1;
    // The answer needs eight bytes and one is offered.
    EXPECT_EQ(stream_->GetStreamInfo(STREAM_INFO_NUM_DELIVERED, &type, &small, &size),
              GC_ERR_BUFFER_TOO_SMALL);

    // A GenDC stream answers its prefetch descriptor once it has one.
    stream_->implements_gendc = true;
    // The refusal changes its kind: above, without GenDC, the command was not implemented, while
    // now it is known and merely has no data yet.
    uint8_t descriptor[8] = {};
    size = sizeof descriptor;
    EXPECT_EQ(stream_->GetStreamInfo(STREAM_INFO_GENDC_PREFETCH_DESCRIPTOR, &type, descriptor, &size),
              GC_ERR_NO_DATA);
    EXPECT_EQ(LastError().text,
              "GetStreamInfo: GenDC prefetch descriptor currently not available/applicable/queriable");
    stream_->prefetch_descriptor = {1, 2, 3};
    size = sizeof descriptor;
    ASSERT_EQ(stream_->GetStreamInfo(STREAM_INFO_GENDC_PREFETCH_DESCRIPTOR, &type, descriptor, &size),
              GC_ERR_SUCCESS);
    EXPECT_EQ(type, INFO_DATATYPE_BUFFER);
    // Eight bytes were offered and three are used, and the size has to come back as the length
    // actually written.
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(descriptor[2], 3);

    // A stream that defines the payload size answers it.
    stream_->modifies_payload = true;
    uint64_t payload = 0;
    size = sizeof payload;
    ASSERT_EQ(stream_->GetStreamInfo(STREAM_INFO_PAYLOAD_SIZE, &type, &payload, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(payload, 100u);
    // The registers tell the same as the query: the stream defines the payload, and its size is
    // 100.
    EXPECT_EQ(ReadReg(0x10000010), 1u);
    EXPECT_EQ(ReadReg(0x10000014), 100u);
    ASSERT_EQ(stream_->StopAcquisition(ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
}

// The payload size as the info query and the registers tell it, for each way a stream may stand to it: a
// stream that defines the payload but cannot tell its size yet refuses the query (no internal error, no
// size a consumer would allocate by), as one that leaves the payload to the remote device does.
TEST_F(Acquisition, PayloadSizeAnswersForWhatTheStreamKnows)
{
    // The two independent facts about a stream, whether it defines the payload and whether it
    // knows its size, with the answers of the query and of the register.
    struct Case {
        bool modifies;
        bool knows;
        GC_ERROR code;
        const char* text; // of a refusal
        uint32_t payload_register;
    };
    // The query succeeds only when both are true. The register goes by the knowledge alone: a
    // stream that does not define the payload but knows its size refuses the query and still shows
    // 100 in the register.
    const Case cases[] = {
        {true, true, GC_ERR_SUCCESS, nullptr, 100},
        {true, false, GC_ERR_NOT_AVAILABLE,
         "GetStreamInfo: the payload size of this data stream is not known.", 0},
        {false, true, GC_ERR_NOT_AVAILABLE,
         "GetStreamInfo: the payload size of this data stream is not modified by the producer, PayloadSize "
         "of "
         "the remote device should be used.",
         100},
        {false, false, GC_ERR_NOT_AVAILABLE,
         "GetStreamInfo: the payload size of this data stream is not modified by the producer, PayloadSize "
         "of "
         "the remote device should be used.",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "modifies " << c.modifies << ", knows " << c.knows);
        stream_->modifies_payload = c.modifies;
        stream_->knows_payload_size = c.knows;
        // A recognisable start value: after a refusal it must still be 7, so that no consumer
        // allocates by a number that was never an answer.
        uint64_t payload = 7;
        size_t size = sizeof payload;
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        EXPECT_EQ(stream_->GetStreamInfo(STREAM_INFO_PAYLOAD_SIZE, &type, &payload, &size), c.code);
        if (c.code == GC_ERR_SUCCESS) {
            EXPECT_EQ(payload, 100u);
            EXPECT_EQ(type, INFO_DATATYPE_SIZET);
        } else {
            EXPECT_EQ(payload, 7u) << "a refusal writes nothing";
            EXPECT_EQ(LastError().text, c.text);
        }
        uint8_t defines = 2;
        size = 1;
        ASSERT_EQ(stream_->GetStreamInfo(STREAM_INFO_DEFINES_PAYLOADSIZE, &type, &defines, &size),
                  GC_ERR_SUCCESS);
        // Whether the stream defines the payload can be answered in each row, even where the size
        // itself is unknown.
        EXPECT_EQ(defines != 0, c.modifies);
        EXPECT_EQ(ReadReg(0x10000010), c.modifies ? 1u : 0u);
        EXPECT_EQ(ReadReg(0x10000014), c.payload_register);
    }
}

TEST_F(Acquisition, FlowsAndTheFlowTable)
{
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    uint32_t flows = 0;
    // Without support for composite buffers there are no flows to speak of, and the call is
    // refused although its pointer is valid.
    EXPECT_EQ(stream_->GetNumFlows(&flows), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastError().text, "GetNumFlows: this transport layer implementation does not support flows");
    size_t size = 8;
    uint64_t value = 0;
    EXPECT_EQ(stream_->GetFlowInfo(0, FLOW_INFO_SIZE, &type, &value, &size), GC_ERR_NOT_IMPLEMENTED);
    branding_.Get().composite_buffer_aware = true;
    EXPECT_EQ(stream_->GetNumFlows(nullptr), GC_ERR_INVALID_PARAMETER);
    // With the support switched on, the remaining checks show: a null pointer is refused first,
    // and a valid one learns that no flows are configured yet. That is a matter of missing data,
    // not of missing support.
    EXPECT_EQ(stream_->GetNumFlows(&flows), GC_ERR_NO_DATA);
    EXPECT_EQ(stream_->GetFlowInfo(0, FLOW_INFO_SIZE, &type, &value, &size), GC_ERR_NO_DATA);
    uint8_t table[64];
    size = sizeof table;
    EXPECT_EQ(stream_->GetStreamInfo(STREAM_INFO_FLOW_TABLE, &type, table, &size), GC_ERR_NO_DATA);
    EXPECT_EQ(LastError().text,
              "GetStreamInfo: flow configuration currently not available/applicable/queriable");

    stream_->flow_sizes_answer = {4096, 1024};
    ASSERT_EQ(stream_->GetNumFlows(&flows), GC_ERR_SUCCESS);
    EXPECT_EQ(flows, 2u);
    size = sizeof value;
    ASSERT_EQ(stream_->GetFlowInfo(1, FLOW_INFO_SIZE, &type, &value, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 1024u);
    EXPECT_EQ(type, INFO_DATATYPE_SIZET);
    // Two flows have the indices 0 and 1, so 2 is the first one beyond the end.
    EXPECT_EQ(stream_->GetFlowInfo(2, FLOW_INFO_SIZE, &type, &value, &size), GC_ERR_INVALID_INDEX);
    EXPECT_EQ(LastError().text, "GetFlowInfo: invalid flow index, exceeding number of flows");
    EXPECT_EQ(stream_->GetFlowInfo(0, 1, &type, &value, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastError().text, "GetFlowInfo: unknown flow info command requested");

    size = sizeof table;
    ASSERT_EQ(stream_->GetStreamInfo(STREAM_INFO_FLOW_TABLE, &type, table, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(type, INFO_DATATYPE_BUFFER);
    const uint8_t expected[32] = {0x00, 0x70, 0, 0, 32, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0,
                                  0x00, 0x10, 0, 0, 0,  0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0};
    // 64 bytes were offered, and the size must come back as the table's own 32 before its bytes
    // are compared.
    ASSERT_EQ(size, sizeof expected);
    EXPECT_EQ(std::memcmp(table, expected, sizeof expected), 0);
    // The queries ask afresh: no acquisition fixes them.
    stream_->flow_sizes_answer = {8};
    // The number follows the changed configuration from two to one at the next call, with no start
    // in between.
    ASSERT_EQ(stream_->GetNumFlows(&flows), GC_ERR_SUCCESS);
    EXPECT_EQ(flows, 1u);
}

TEST_F(Acquisition, Registers)
{
    EXPECT_EQ(ReadReg(0x0F000000), 0u);
    EXPECT_EQ(ReadReg(0x10000004), 1u);
    EXPECT_EQ(ReadReg(0x20000000), 0u);
    EXPECT_EQ(ReadReg(0x10000010), 0u);
    // Filled with zeros and larger than the ID, so the text is terminated in any case.
    char id[128] = {};
    size_t size = sizeof id;
    ASSERT_EQ(stream_->ReadPort(0, id, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(std::string(id), stream_->GetID());
    // A stream that does not know its payload size answers 0 at the payload register.
    stream_->knows_payload_size = false;
    EXPECT_EQ(ReadReg(0x10000014), 0u);
    stream_->knows_payload_size = true;
    EXPECT_EQ(ReadReg(0x10000014), 100u);

    std::vector<SmartPointer<GenTLBuffer>> buffers = AnnounceQueued(2);
    // This register follows the number of announced buffers, two at this point.
    EXPECT_EQ(ReadReg(0x10000000), 2u);
    EXPECT_EQ(WriteReg(0x10000008, 3), GC_ERR_INVALID_VALUE);
    EXPECT_EQ(LastError().text, "Trying to set an unknown buffer handling mode value");
    // 20 is the largest number accepted, so 21 is the first one refused. The 1 written afterwards
    // is the value that must survive the refused writes during the acquisition.
    EXPECT_EQ(WriteReg(0x20000010, 21), GC_ERR_INVALID_VALUE);
    EXPECT_EQ(LastError().text, "The requested number of auxiliary buffers is out of valid range");
    EXPECT_EQ(WriteReg(0x20000010, 20), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadReg(0x20000010), 20u);
    EXPECT_EQ(WriteReg(0x20000010, 1), GC_ERR_SUCCESS);
    size = 4;
    uint32_t value = 0;
    EXPECT_EQ(stream_->WritePort(0x10000000, &value, &size), GC_ERR_ACCESS_DENIED) << "read-only";

    ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    // The value is checked before the state: an unknown mode is called invalid even while
    // streaming, and a valid one is then denied because of the acquisition.
    EXPECT_EQ(WriteReg(0x10000008, 3), GC_ERR_INVALID_VALUE);
    EXPECT_EQ(WriteReg(0x10000008, 2), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(LastError().text, "Cannot change the buffer handling mode during active acquisition");
    EXPECT_EQ(WriteReg(0x20000010, 2), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(LastError().text, "Cannot change the number of auxiliary buffers during active acquisition");
    // A denied write must leave the old setting in place, for the mode and for the auxiliary count
    // alike.
    EXPECT_EQ(ReadReg(0x10000008), uint32_t{BUFHMODE_OLDEST_FIRST});
    EXPECT_EQ(ReadReg(0x20000010), 1u);
    // Neither persistence nor register streaming may start during an acquisition.
    EXPECT_EQ(WriteReg(0x0E000000, 1), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(WriteReg(0x0E000008, 1), GC_ERR_ACCESS_DENIED);
    ASSERT_EQ(stream_->StopAcquisition(ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);

    EXPECT_EQ(WriteReg(0x0E000000, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(WriteReg(0x0E000004, 1), GC_ERR_SUCCESS);
    ASSERT_EQ(WriteReg(0x0E000008, 1), GC_ERR_SUCCESS);
    // The block works in both directions: an acquisition keeps these operations from starting, and
    // an open one keeps the acquisition from starting.
    EXPECT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_BUSY);
    EXPECT_EQ(LastError().text, "StartAcquisition: not allowed during active persistence operation");
    // Ends the operation, after which the same start succeeds.
    ASSERT_EQ(WriteReg(0x0E00000C, 1), GC_ERR_SUCCESS);
    ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    ASSERT_EQ(stream_->StopAcquisition(ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
}

TEST_F(Acquisition, ThreadPriorityRegisters)
{
    // The levels can be negative, so these helpers use a signed value where ReadReg and WriteReg
    // are unsigned.
    auto read_int = [&](uint64_t address) {
        int32_t value = -99;
        size_t size = 4;
        EXPECT_EQ(stream_->ReadPort(address, &value, &size), GC_ERR_SUCCESS);
        return value;
    };
    auto write_int = [&](uint64_t address, int32_t value) {
        size_t size = 4;
        return stream_->WritePort(address, &value, &size);
    };
    // After the open the thread is configured at the highest level, which is what a read answers.
    EXPECT_EQ(read_int(0x20000008), 2);
    EXPECT_EQ(read_int(0x20000004), 0);
    // A written value waits for the apply register; a read in between replaces it by the actual one.
    ASSERT_EQ(write_int(0x20000008, -1), GC_ERR_SUCCESS);
    // The read has thrown away the -1 that was written before it. The apply that follows therefore
    // has nothing new to set, and the level stays at 2.
    EXPECT_EQ(read_int(0x20000008), 2);
    ASSERT_EQ(WriteReg(0x2000000C, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(read_int(0x20000008), 2);
    // The same write with the apply directly behind it and no read in between, and now the level
    // changes.
    ASSERT_EQ(write_int(0x20000008, -1), GC_ERR_SUCCESS);
    ASSERT_EQ(WriteReg(0x2000000C, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(read_int(0x20000008), -1);

    // The running thread reports its own level.
    AnnounceQueued(1);
    ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    // The level was set while no thread existed, so it must have been kept and given to the thread
    // at the start.
    EXPECT_EQ(read_int(0x20000008), -1);
    ASSERT_EQ(write_int(0x20000008, 0), GC_ERR_SUCCESS);
    ASSERT_EQ(WriteReg(0x2000000C, 1), GC_ERR_SUCCESS);
    // A level applied during an acquisition reaches the thread that is already running.
    EXPECT_EQ(read_int(0x20000008), 0);
    ASSERT_EQ(stream_->StopAcquisition(ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);

    // Written during register streaming: applied at its end.
    ASSERT_EQ(WriteReg(0x0E000008, 1), GC_ERR_SUCCESS);
    ASSERT_EQ(write_int(0x20000008, 1), GC_ERR_SUCCESS);
    // Ending the register streaming takes the place of the apply register, which is not written
    // here.
    ASSERT_EQ(WriteReg(0x0E00000C, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(read_int(0x20000008), 1);

    // A product that controls its engine's threads gets the same values; its refusal fails no access.
    branding_.Get().acquisition_engine_control_features = true;
    ASSERT_EQ(write_int(0x20000004, 0), GC_ERR_SUCCESS);
    ASSERT_EQ(write_int(0x20000008, -2), GC_ERR_SUCCESS);
    ASSERT_EQ(WriteReg(0x2000000C, 1), GC_ERR_SUCCESS);
    // The policy and the level written above arrive unchanged at the product's engine, and the
    // stream's own thread takes the level as well.
    EXPECT_EQ(stream_->engine_policy, 0);
    EXPECT_EQ(stream_->engine_priority, -2);
    EXPECT_EQ(read_int(0x20000008), -2);
    // The refusal stays inside: the write to the apply register still succeeds, so the consumer
    // cannot see from its result that the engine did not follow.
    stream_->engine_priority_answer = false;
    ASSERT_EQ(write_int(0x20000008, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(WriteReg(0x2000000C, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(read_int(0x20000008), 0) << "the stream's own thread still took the value";
}

// The output queue refusing a delivery (memory ran out on the acquisition thread): the block counts as
// lost, and the buffer goes back to the engine instead of being left in no queue.
TEST_F(Acquisition, RefusedDeliveryGoesBackToTheEngine)
{
    // With this mode a second delivery would displace the first. That makes it visible whether the
    // refused one displaced anything.
    ASSERT_EQ(WriteReg(0x10000008, BUFHMODE_NEWEST_ONLY), GC_ERR_SUCCESS);
    std::vector<SmartPointer<GenTLBuffer>> buffers = AnnounceQueued(2);
    ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    FillAndWait(1);
    // The hook arms the failure when the engine hands out a buffer, so the first buffer was
    // delivered normally and the second is the one that is refused.
    stream_->on_hand_out = [] { FailAllocationAfter(0); };
    FillAndWait(1);
    stream_->on_hand_out = nullptr;
    // The first buffer still awaits its delivery: the refused one must not have pushed it out
    // before failing.
    EXPECT_EQ(Info64(STREAM_INFO_NUM_AWAIT_DELIVERY), 1u);
    EXPECT_EQ(Info64(STREAM_INFO_NUM_UNDERRUN), 1u);
    EXPECT_EQ(stream_->GetStreamInfo().num_acquired, 1u);
    EXPECT_EQ(stream_->EngineInputSize(), 1u);
    // Back with the engine the buffer counts as queued and scheduled, and the lost block leaves no
    // mark of new data on it.
    EXPECT_TRUE(buffers[1]->IsQueued() && buffers[1]->IsScheduled());
    EXPECT_FALSE(buffers[1]->HasNewData());
    // Filled again, it is delivered and displaces the first.
    FillAndWait(1);
    EXPECT_EQ(DeliverAll(), std::vector<BUFFER_HANDLE>{BufferToHandle(buffers[1].Get())});
    // One for the refused delivery and one for the first buffer, displaced just now without having
    // been taken.
    EXPECT_EQ(Info64(STREAM_INFO_NUM_UNDERRUN), 2u);
    ASSERT_EQ(stream_->StopAcquisition(ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    Places(buffers);
}

// Twenty auxiliary buffers the system cannot give (each as large as the largest announced buffer, when the
// payload size is not known): the start goes on without them, says so, and the acquisition delivers.
TEST_F(Acquisition, StartWhoseAuxiliaryBuffersCannotBeHadGoesOnWithoutThem)
{
    // With the payload unknown, the size of the auxiliary buffers is taken from the largest
    // announced buffer, which is made enormous below.
    stream_->knows_payload_size = false;
    ASSERT_EQ(WriteReg(0x20000010, GenTLDataStream::max_aux_bufs), GC_ERR_SUCCESS);
    // The stream never touches a consumer's memory itself and Fill writes nothing into it, so a small block
    // can stand for a buffer larger than any system could give twenty times over.
    SmartPointer<GenTLBuffer> huge = Announce(memory_.data(), uint64_t{1} << 62);
    // The announcement checks the range and not whether the memory exists: the address plus 2 to
    // the power of 62 does not leave the address space.
    ASSERT_TRUE(huge);
    ASSERT_EQ(stream_->QueueBuffer(BufferToHandle(huge.Get())), GC_ERR_SUCCESS);
    // The message is a warning, so the level must let it through, and the capture has to begin
    // before the start that writes it.
    ScopedLogLevel level(kLogLevelWarning);
    CapturedOutput output;
    ASSERT_EQ(stream_->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE), GC_ERR_SUCCESS);
    // None is left at all: the start does not go on with a part of the auxiliary buffers it was
    // asked for.
    EXPECT_EQ(stream_->AuxBufferCount(), 0u);
    const std::vector<std::string> lines = output.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("StartAcquisition: failed to create required auxiliary buffers, continuing without "
                         "aux buffers") != std::string::npos;
    }));
    // The consumer's buffer alone is enough to stream, and its delivery shows that the failed
    // allocations did no harm to the acquisition.
    FillAndWait(1);
    EXPECT_EQ(DeliverAll(), std::vector<BUFFER_HANDLE>{BufferToHandle(huge.Get())});
    ASSERT_EQ(stream_->StopAcquisition(ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
}

} // namespace
