// The buffer module: memory, ids, state, results checked against the buffer, auxiliary copies, and the
// buffer, part, segment and chunk queries.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "tests/gentl/BufferTestSupport.h"
#include "tests/gentl/GenTLTestSupport.h"

using namespace GenTLCore;
using namespace gentl_test;

namespace {

// Gives each test a fresh TestBranding, installed for the test's lifetime, together with the
// assertion handler. Tests change the branding's flags through branding_.Get(), and the change
// ends with the fixture. The helpers wrap the info calls so that a test can state the expected
// type and value in one line.
class BufferModule : public testing::Test {
protected:
    BufferModule() : assertions_(ThrowingHandler), branding_(new TestBranding) {}

    // Runs one info command and checks code, type and size along the way. T must have exactly the
    // size the command answers with, because the returned size is compared with sizeof T. The
    // checks are EXPECT and not ASSERT, since a fatal assertion can't be used in a function that
    // returns a value; after a failure the value may just be zero.
    template <class T> T Value(GenTLBuffer& b, BUFFER_INFO_CMD cmd, INFO_DATATYPE expected_type)
    {
        T value{};
        size_t size = sizeof value;
        // Starts at -1 so that a call which forgets to set the type is noticed by the comparison
        // below.
        INFO_DATATYPE type = -1;
        EXPECT_EQ(b.GetBufferInfo(cmd, &type, &value, &size), GC_ERR_SUCCESS) << "command " << cmd;
        EXPECT_EQ(type, expected_type) << "command " << cmd;
        EXPECT_EQ(size, sizeof value) << "command " << cmd;
        return value;
    }
    // Like Value, for one segment, but it checks only the return code. A wrong type or size would
    // show up at most through the value.
    template <class T> T SegmentValue(GenTLBuffer& b, uint32_t index, SEGMENT_INFO_CMD cmd)
    {
        T value{};
        size_t size = sizeof value;
        INFO_DATATYPE type = -1;
        EXPECT_EQ(b.GetBufferSegmentInfo(index, cmd, &type, &value, &size), GC_ERR_SUCCESS)
            << "segment command " << cmd;
        return value;
    }
    // Returns the bare code without expecting success, for commands that should be refused. The
    // scratch space is larger than the scalar answers, so a small buffer can't be the cause of the
    // refusal.
    GC_ERROR Query(GenTLBuffer& b, BUFFER_INFO_CMD cmd)
    {
        uint8_t scratch[64] = {};
        size_t size = sizeof scratch;
        INFO_DATATYPE type;
        return b.GetBufferInfo(cmd, &type, scratch, &size);
    }

    // Members are built in this order and destroyed in reverse, so the handler is in place before
    // the branding is installed and stays until it is removed.
    ScopedAssertionHandler assertions_;
    ScopedBranding branding_;
};

// The part of the message that several queries share. Tests put the name of the called function in
// front, as in "GetBufferInfo" + kNoData.
const std::string kNoData =
    ": attempt to query data-related info about a buffer which contains no data or is currently owned by the "
    "acquisition engine";

// The second number in statm is the resident set in pages, so it is multiplied by the page size:
// 1000 pages of 4096 bytes give 4096000. If the file can't be read, the result is 0.
uint64_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Compares a buffer over the caller's memory with one that brings its own, since ids and memory
// queries treat the two differently.
TEST_F(BufferModule, IdsAndMemory)
{
    std::vector<uint8_t> memory(256);
    OpenBuffer consumer = MakeContiguous(memory.data(), memory.size(), this);
    OpenBuffer own = MakeContiguous(nullptr, 1000, this);

    // Numbers come from one process-wide counter: two buffers made one after the other are consecutive.
    const std::string a = consumer->GetUniqueID();
    // Both ids are taken from buffers made directly after one another. Creating another buffer
    // between them would break the check for consecutive numbers below.
    const std::string b = own->GetUniqueID();
    const std::string stem = "TST_STM0_DEV1_BUF";
    ASSERT_EQ(a.rfind(stem, 0), 0u) << a;
    ASSERT_EQ(b.rfind(stem, 0), 0u) << b;
    EXPECT_EQ(std::stoul(b.substr(stem.size())), std::stoul(a.substr(stem.size())) + 1);

    char expected_id[32];
    // The id is the base address in lowercase hexadecimal without padding, so the expected text is
    // printed from the same pointer.
    std::snprintf(expected_id, sizeof expected_id, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(memory.data()));
    EXPECT_EQ(consumer->GetID(), expected_id);

    EXPECT_EQ(consumer->GetAnnouncedMemory(), memory.data());
    // Only memory handed in by the consumer counts as announced. A buffer with its own memory
    // answers null here although its base is valid.
    EXPECT_EQ(own->GetAnnouncedMemory(), nullptr);
    ASSERT_NE(own->GetBase(), nullptr);
    const auto* bytes = static_cast<const uint8_t*>(own->GetBase());
    for (size_t i = 0; i < 1000; ++i)
        ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(own->GetSize(), 1000u);
    EXPECT_FALSE(own->IsPortImplemented());
    EXPECT_EQ(own->GetModuleName(), "TLBuffer");
}

// A buffer of 1 GiB must cost address space only, until someone uses it.
TEST_F(BufferModule, LargeOwnMemoryTouchesNoPageAndReadsZero)
{
    constexpr uint64_t kSize = uint64_t{1} << 30;
    const uint64_t before = ResidentBytes();
    OpenBuffer own = MakeContiguous(nullptr, kSize);
    // Measured before the reads below, which bring in pages themselves. The margin of 64 MiB
    // absorbs other growth of the process, yet is far below the 1 GiB that clearing the memory
    // would add.
    EXPECT_LT(ResidentBytes(), before + (uint64_t{64} << 20)) << "announcing touched the memory";
    const auto* bytes = static_cast<const uint8_t*>(own->GetBase());
    // First, middle and last byte are sampled; reading the whole range would make the full
    // gigabyte resident or at least slow the test.
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[kSize / 2], 0);
    EXPECT_EQ(bytes[kSize - 1], 0);
}

// Covers both ways of asking for too much: a first allocation, which fails and leaves the object
// empty, and a growth, which must not lose what is already there.
TEST_F(BufferModule, OwnMemoryTheSystemCannotGiveFailsAtOnce)
{
    // Three kinds of hopeless size: 2^62 is far beyond any address space, UINT64_MAX would wrap to
    // 0 if it were rounded up to whole pages, and 2^47 is about the size of the whole user address
    // space of an ordinary x86-64 process.
    for (uint64_t size : {uint64_t{1} << 62, UINT64_MAX, uint64_t{1} << 47}) {
        OwnBufferMemory memory;
        EXPECT_FALSE(memory.Allocate(size)) << size;
        EXPECT_TRUE(memory.Empty());
        // Made as the stream makes its buffers: the half-made object goes quietly with the exception.
        for (bool auxiliary : {false, true})
            EXPECT_THROW(FinishCreatedHandle([&] {
                             return SmartPointer<TestBuffer>(
                                 new TestBuffer(nullptr, size, nullptr, auxiliary, BufferTestTag()));
                         }),
                         std::bad_alloc)
                << size;
    }
    // A growth the system cannot give leaves the old memory in place.
    OwnBufferMemory memory;
    ASSERT_TRUE(memory.Allocate(100));
    // Marks the last of the 100 bytes, so that the final check covers the end of the old memory
    // and not just its pointer.
    static_cast<uint8_t*>(memory.Data())[99] = 5;
    void* old = memory.Data();
    EXPECT_FALSE(memory.Grow(uint64_t{1} << 62));
    EXPECT_EQ(memory.Data(), old);
    EXPECT_EQ(memory.Size(), 100u);
    EXPECT_EQ(static_cast<uint8_t*>(memory.Data())[99], 5);
}

// A buffer without data still answers questions about itself, such as base, size and queue state,
// while questions about a frame are refused.
TEST_F(BufferModule, FreshBufferAnswersStateAndRefusesDataQueries)
{
    std::vector<uint8_t> memory(4096);
    OpenBuffer b = MakeContiguous(memory.data(), memory.size(), &memory);

    EXPECT_EQ(Value<void*>(*b, BUFFER_INFO_BASE, INFO_DATATYPE_PTR), memory.data());
    EXPECT_EQ(Value<size_t>(*b, BUFFER_INFO_SIZE, INFO_DATATYPE_SIZET), 4096u);
    // The address of the vector serves as the user pointer. It differs from memory.data(), so
    // mixing up base and user pointer would be noticed.
    EXPECT_EQ(Value<void*>(*b, BUFFER_INFO_USER_PTR, INFO_DATATYPE_PTR), &memory);
    EXPECT_EQ(Value<uint8_t>(*b, BUFFER_INFO_NEW_DATA, INFO_DATATYPE_BOOL8), 0);
    EXPECT_EQ(Value<uint8_t>(*b, BUFFER_INFO_IS_QUEUED, INFO_DATATYPE_BOOL8), 0);
    EXPECT_EQ(Value<uint8_t>(*b, BUFFER_INFO_IS_ACQUIRING, INFO_DATATYPE_BOOL8), 0);
    EXPECT_EQ(Value<uint8_t>(*b, BUFFER_INFO_IS_COMPOSITE, INFO_DATATYPE_BOOL8), 0);
    char text[16] = {};
    size_t size = sizeof text;
    INFO_DATATYPE type;
    ASSERT_EQ(b->GetBufferInfo(BUFFER_INFO_TLTYPE, &type, text, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(text, "Custom");

    // Every data-related command is refused before the providers are asked.
    b->refusal = GC_ERR_IO;
    // These two are listed by hand because they lie outside the run from SIZE_FILLED to
    // CONTAINS_CHUNKDATA that the loop below adds.
    std::vector<int32_t> data_commands = {BUFFER_INFO_TIMESTAMP, BUFFER_INFO_IS_INCOMPLETE};
    for (int32_t cmd = BUFFER_INFO_SIZE_FILLED; cmd <= BUFFER_INFO_CONTAINS_CHUNKDATA; ++cmd)
        data_commands.push_back(cmd);
    for (int32_t cmd : data_commands) {
        // The provider would answer GC_ERR_IO, so getting GC_ERR_NOT_AVAILABLE proves that the
        // check for data comes first.
        EXPECT_EQ(Query(*b, cmd), GC_ERR_NOT_AVAILABLE) << cmd;
        EXPECT_EQ(LastError().text, "GetBufferInfo" + kNoData) << cmd;
    }
    uint32_t segments = 0;
    // Without any data a contiguous buffer still counts as one segment.
    ASSERT_EQ(b->GetNumBufferSegments(&segments), GC_ERR_SUCCESS);
    EXPECT_EQ(segments, 1u);
    EXPECT_EQ(b->GetNumBufferSegments(nullptr), GC_ERR_INVALID_PARAMETER);

    // Queued: the new-data flag belongs to the engine now.
    b->SetQueued(true);
    // The same command answered 0 a moment ago while the buffer was idle, so it is the queued
    // state alone that causes this refusal.
    EXPECT_EQ(Query(*b, BUFFER_INFO_NEW_DATA), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(LastError().text, "GetBufferInfo: attempt to query new data status for buffer which is "
                                "currently owned by the acquisition "
                                "engine");
    EXPECT_EQ(Value<uint8_t>(*b, BUFFER_INFO_IS_QUEUED, INFO_DATATYPE_BOOL8), 1);
    // Being queued and being acquired into are separate flags: the second turns on only once the
    // buffer is scheduled.
    b->SetScheduled(true);
    EXPECT_EQ(Value<uint8_t>(*b, BUFFER_INFO_IS_ACQUIRING, INFO_DATATYPE_BOOL8), 1);
    b->SetScheduled(false);
    b->SetQueued(false);
}

// Checks the type and the value of the data commands after one delivery. The numbers differ from
// one another as far as possible, so that a command wired to the wrong field gives a visibly wrong
// answer.
TEST_F(BufferModule, FilledBufferAnswersEveryCommand)
{
    std::vector<uint8_t> memory(4096);
    OpenBuffer b = MakeContiguous(memory.data(), memory.size());
    // Reports 1000 bytes filled out of 1200 bytes of data, marked as not complete. Both sizes fit
    // into the 4096 bytes, so nothing is clipped and the flag for data larger than the buffer
    // stays 0.
    FillAndDeliver(*b, Results(1000, 1200, false));

    EXPECT_EQ(Value<uint64_t>(*b, BUFFER_INFO_TIMESTAMP, INFO_DATATYPE_UINT64), 1'000'000u);
    EXPECT_EQ(Value<uint8_t>(*b, BUFFER_INFO_NEW_DATA, INFO_DATATYPE_BOOL8), 1);
    EXPECT_EQ(Value<uint8_t>(*b, BUFFER_INFO_IS_INCOMPLETE, INFO_DATATYPE_BOOL8), 1);
    EXPECT_EQ(Value<size_t>(*b, BUFFER_INFO_SIZE_FILLED, INFO_DATATYPE_SIZET), 1000u);
    EXPECT_EQ(Value<size_t>(*b, BUFFER_INFO_WIDTH, INFO_DATATYPE_SIZET), 640u);
    EXPECT_EQ(Value<size_t>(*b, BUFFER_INFO_HEIGHT, INFO_DATATYPE_SIZET), 480u);
    EXPECT_EQ(Value<size_t>(*b, BUFFER_INFO_XOFFSET, INFO_DATATYPE_SIZET), 2u);
    EXPECT_EQ(Value<size_t>(*b, BUFFER_INFO_YOFFSET, INFO_DATATYPE_SIZET), 3u);
    EXPECT_EQ(Value<size_t>(*b, BUFFER_INFO_XPADDING, INFO_DATATYPE_SIZET), 4u);
    EXPECT_EQ(Value<size_t>(*b, BUFFER_INFO_YPADDING, INFO_DATATYPE_SIZET), 5u);
    EXPECT_EQ(Value<uint64_t>(*b, BUFFER_INFO_FRAMEID, INFO_DATATYPE_UINT64), 77u);
    EXPECT_EQ(Value<uint8_t>(*b, BUFFER_INFO_IMAGEPRESENT, INFO_DATATYPE_BOOL8), 1);
    EXPECT_EQ(Value<size_t>(*b, BUFFER_INFO_IMAGEOFFSET, INFO_DATATYPE_SIZET), 16u);
    // Signed product answers are widened with their sign.
    EXPECT_EQ(Value<size_t>(*b, BUFFER_INFO_PAYLOADTYPE, INFO_DATATYPE_SIZET), static_cast<size_t>(-2));
    EXPECT_EQ(Value<uint64_t>(*b, BUFFER_INFO_PIXELFORMAT, INFO_DATATYPE_UINT64), 0x01100005u);
    // A signed -1 widened with its sign gives all bits set, which is UINT64_MAX.
    EXPECT_EQ(Value<uint64_t>(*b, BUFFER_INFO_PIXELFORMAT_NAMESPACE, INFO_DATATYPE_UINT64), UINT64_MAX);
    EXPECT_EQ(Value<size_t>(*b, BUFFER_INFO_DELIVERED_IMAGEHEIGHT, INFO_DATATYPE_SIZET), 470u);
    EXPECT_EQ(Value<size_t>(*b, BUFFER_INFO_DELIVERED_CHUNKPAYLOADSIZE, INFO_DATATYPE_SIZET), 48u);
    EXPECT_EQ(Value<uint64_t>(*b, BUFFER_INFO_CHUNKLAYOUTID, INFO_DATATYPE_UINT64), 9u);
    EXPECT_EQ(Value<int32_t>(*b, BUFFER_INFO_PIXEL_ENDIANNESS, INFO_DATATYPE_INT32), 1);
    EXPECT_EQ(Value<size_t>(*b, BUFFER_INFO_DATA_SIZE, INFO_DATATYPE_SIZET), 1200u);
    // The nanosecond time is a value of its own: scaling the plain timestamp of 1000000 by 1000
    // would lose the trailing 123.
    EXPECT_EQ(Value<uint64_t>(*b, BUFFER_INFO_TIMESTAMP_NS, INFO_DATATYPE_UINT64), 1'000'000'123u);
    EXPECT_EQ(Value<uint8_t>(*b, BUFFER_INFO_DATA_LARGER_THAN_BUFFER, INFO_DATATYPE_BOOL8), 0);
    EXPECT_EQ(Value<uint8_t>(*b, BUFFER_INFO_CONTAINS_CHUNKDATA, INFO_DATATYPE_BOOL8), 0);
    char name[32] = {};
    size_t size = sizeof name;
    INFO_DATATYPE type;
    ASSERT_EQ(b->GetBufferInfo(BUFFER_INFO_FILENAME, &type, name, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(name, "frame.bin");
    EXPECT_EQ(type, INFO_DATATYPE_STRING);

    // A provider's failure comes back unchanged, with its own text.
    b->refusal = GC_ERR_IO;
    // On a buffer with data the command does reach the provider, so its code is passed on, unlike
    // on the fresh buffer above.
    EXPECT_EQ(Query(*b, BUFFER_INFO_WIDTH), GC_ERR_IO);
    EXPECT_EQ(LastError().text, "TestBuffer: provider refused");
    // Commands no one knows.
    for (int32_t cmd : {32, 999, -1}) {
        // The refusal of the provider is still set to GC_ERR_IO here, so these commands are turned
        // down with a code of their own.
        EXPECT_EQ(Query(*b, cmd), GC_ERR_NOT_IMPLEMENTED) << cmd;
        EXPECT_EQ(LastError().text, "GetBufferInfo: unknown buffer info command requested");
    }
    EXPECT_EQ(Query(*b, 1000), GC_ERR_NOT_IMPLEMENTED);
}

// A composite buffer consists of separately announced pieces of memory, so it has a total size but
// no single base address.
TEST_F(BufferModule, CompositeBufferBaseAndSegments)
{
    std::vector<uint8_t> s0(100), s1(150), s2(300);
    OpenBuffer b = MakeComposite({{s0.data(), 100}, {s1.data(), 150}, {s2.data(), 300}});
    EXPECT_EQ(Query(*b, BUFFER_INFO_BASE), GC_ERR_NO_DATA);
    EXPECT_EQ(LastError().text, "GetBufferInfo: base address query not applicable for composite buffers");
    // The total is the sum of the segments: 100 + 150 + 300 = 550.
    EXPECT_EQ(Value<size_t>(*b, BUFFER_INFO_SIZE, INFO_DATATYPE_SIZET), 550u);
    EXPECT_EQ(Value<uint8_t>(*b, BUFFER_INFO_IS_COMPOSITE, INFO_DATATYPE_BOOL8), 1);
    EXPECT_EQ(b->GetAnnouncedMemory(), nullptr);

    uint32_t count = 0;
    ASSERT_EQ(b->GetNumBufferSegments(&count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(SegmentValue<void*>(*b, 1, SEGMENT_INFO_BASE), s1.data());
    EXPECT_EQ(SegmentValue<size_t>(*b, 2, SEGMENT_INFO_SIZE), 300u);
    size_t size = 8;
    INFO_DATATYPE type;
    uint64_t value;
    // Three segments have the indexes 0 to 2, so 3 is the first one out of range.
    EXPECT_EQ(b->GetBufferSegmentInfo(3, SEGMENT_INFO_BASE, &type, &value, &size), GC_ERR_INVALID_INDEX);
    EXPECT_EQ(
        LastError().text,
        "GetBufferSegmentInfo: invalid segment index, exceeding number of real segments in composite buffer");
    // Base and size of a segment come from the announcement and were answered above, but the
    // filled size needs a delivery first.
    EXPECT_EQ(b->GetBufferSegmentInfo(0, SEGMENT_INFO_SIZE_FILLED, &type, &value, &size),
              GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(LastError().text, "GetBufferSegmentInfo" + kNoData);

    // One flow per segment, in order. The third brings 100 bytes for a segment of 300 and is
    // marked incomplete, so the totals are 100 + 150 + 100 = 350.
    FillAndDeliver(*b, Results(350, 350),
                   {Flow(100, 100, 100), Flow(150, 150, 150), Flow(100, 100, 300, false)});
    EXPECT_EQ(SegmentValue<size_t>(*b, 2, SEGMENT_INFO_SIZE_FILLED), 100u);
    EXPECT_EQ(SegmentValue<uint8_t>(*b, 2, SEGMENT_INFO_IS_INCOMPLETE), 1);
    EXPECT_EQ(SegmentValue<uint8_t>(*b, 0, SEGMENT_INFO_IS_INCOMPLETE), 0);
}

// In a contiguous buffer the segments aren't announced but follow from the flows of the last fill,
// so their number and place can change with each delivery.
TEST_F(BufferModule, VirtualSegmentsOfAContiguousBuffer)
{
    std::vector<uint8_t> memory(1000);
    OpenBuffer b = MakeContiguous(memory.data(), memory.size());
    SegmentStreamingResult unknown = Flow(200, 200, 200);
    // Tells that the engine can't say whether this flow is complete. The query must then be
    // refused and not answered with a guess.
    unknown.completeness_unknown = true;
    FillAndDeliver(*b, Results(300, 300), {Flow(100, 100, 100), unknown});

    uint32_t count = 0;
    ASSERT_EQ(b->GetNumBufferSegments(&count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(SegmentValue<void*>(*b, 0, SEGMENT_INFO_BASE), memory.data());
    // The second segment starts where the extent of the first one ends, 100 bytes into the memory.
    EXPECT_EQ(SegmentValue<void*>(*b, 1, SEGMENT_INFO_BASE), memory.data() + 100);
    EXPECT_EQ(SegmentValue<size_t>(*b, 1, SEGMENT_INFO_SIZE), 200u);
    EXPECT_EQ(SegmentValue<size_t>(*b, 1, SEGMENT_INFO_DATA_SIZE), 200u);
    size_t size = 8;
    INFO_DATATYPE type;
    uint64_t value;
    EXPECT_EQ(b->GetBufferSegmentInfo(1, SEGMENT_INFO_IS_INCOMPLETE, &type, &value, &size),
              GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(LastError().text, "GetBufferSegmentInfo: completeness of the segment is unknown");
    // The limit here is the number of flows, two, and the text speaks of virtual segments, unlike
    // the one for composite buffers.
    EXPECT_EQ(b->GetBufferSegmentInfo(2, SEGMENT_INFO_BASE, &type, &value, &size), GC_ERR_INVALID_INDEX);
    EXPECT_EQ(LastError().text, "GetBufferSegmentInfo: invalid segment index, exceeding number of virtual "
                                "segments in contiguous buffer");
    EXPECT_EQ(b->GetBufferSegmentInfo(0, SEGMENT_INFO_CUSTOM_ID, &type, &value, &size),
              GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastError().text, "GetBufferSegmentInfo: unknown segment info command requested");

    // A fill without flows gives one virtual segment as large as the data; queueing again forgets it all.
    FillAndDeliver(*b, Results(640, 640));
    ASSERT_EQ(b->GetNumBufferSegments(&count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(SegmentValue<size_t>(*b, 0, SEGMENT_INFO_SIZE), 640u);
    // Queueing hands the buffer back to the engine, so the results of the old fill must not remain
    // readable: the flag, the totals and the segment list are cleared.
    b->SetQueued(true);
    EXPECT_FALSE(b->HasNewData());
    EXPECT_EQ(b->GetGlobalResults().data_size, 0u);
    EXPECT_TRUE(b->GetSegmentResults().empty());
    b->SetQueued(false);
    ASSERT_EQ(b->GetNumBufferSegments(&count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 1u);
    // With the results gone, the single segment covers the whole buffer again: 1000 bytes and not
    // the 640 of the last fill.
    EXPECT_EQ(SegmentValue<size_t>(*b, 0, SEGMENT_INFO_SIZE), 1000u);
}

// Engine results that describe memory beyond the buffer are clipped to it and flagged.
TEST_F(BufferModule, EngineResultsBeyondTheBufferAreClippedAndFlagged)
{
    // One set of engine results with the limits that must hold after clipping. The extents list is
    // exact in number and size, while filled and data are upper bounds.
    struct Case {
        const char* name;
        BufferStreamingResults global;
        std::vector<SegmentStreamingResult> flows;
        uint64_t filled, data;
        std::vector<uint64_t> extents; // virtual segment sizes kept
    };
    // All cases use a buffer of 600 bytes. Two flows of 400 become 400 and 200. A flow that would
    // start at 600 is dropped. In the wrapping case 100 + UINT64_MAX would come out as 99 and seem
    // to fit; the second flow must instead get the remaining 500, which leaves no room for the
    // third. In the last case the total fits, but one flow claims 300 bytes in an extent of 100.
    const Case cases[] = {
        {"global data beyond", Results(900, 1000), {}, 600, 600, {600}},
        {"global filled beyond", Results(700, 500), {}, 600, 600, {600}},
        {"flows adding up beyond",
         Results(600, 600),
         {Flow(400, 400, 400), Flow(400, 400, 400)},
         600,
         600,
         {400, 200}},
        {"flow starting at the end",
         Results(600, 600),
         {Flow(600, 600, 600), Flow(10, 10, 10)},
         600,
         600,
         {600}},
        {"flow sizes that would wrap",
         Results(600, 600),
         {Flow(100, 100, 100), Flow(1, 1, UINT64_MAX), Flow(1, 1, 50)},
         600,
         600,
         {100, 500}},
        {"flow data beyond its extent",
         Results(300, 300),
         {Flow(300, 300, 100), Flow(0, 0, 200)},
         300,
         300,
         {100, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> memory(600);
        OpenBuffer b = MakeContiguous(memory.data(), memory.size());
        FillAndDeliver(*b, c.global, c.flows);
        // Both flags are expected in all the cases, so a consumer can tell that something was cut
        // off, even where the remaining sizes look plausible.
        EXPECT_EQ(Value<uint8_t>(*b, BUFFER_INFO_IS_INCOMPLETE, INFO_DATATYPE_BOOL8), 1);
        EXPECT_EQ(Value<uint8_t>(*b, BUFFER_INFO_DATA_LARGER_THAN_BUFFER, INFO_DATATYPE_BOOL8), 1);
        EXPECT_LE(Value<size_t>(*b, BUFFER_INFO_SIZE_FILLED, INFO_DATATYPE_SIZET), c.filled);
        EXPECT_LE(Value<size_t>(*b, BUFFER_INFO_DATA_SIZE, INFO_DATATYPE_SIZET), c.data);
        uint32_t count = 0;
        ASSERT_EQ(b->GetNumBufferSegments(&count), GC_ERR_SUCCESS);
        // Fatal on a mismatch, because the loop below uses the index on c.extents.
        ASSERT_EQ(count, c.extents.size());
        // Running sum of the extents seen so far. Each segment has to start exactly there, so
        // segments neither overlap nor leave gaps: with 400 and 200 the bases are 0 and 400 and
        // the sum ends at 600.
        uint64_t offset = 0;
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(SegmentValue<void*>(*b, i, SEGMENT_INFO_BASE), memory.data() + offset) << i;
            EXPECT_EQ(SegmentValue<size_t>(*b, i, SEGMENT_INFO_SIZE), c.extents[i]) << i;
            EXPECT_LE(SegmentValue<size_t>(*b, i, SEGMENT_INFO_DATA_SIZE), c.extents[i]) << i;
            EXPECT_LE(SegmentValue<size_t>(*b, i, SEGMENT_INFO_SIZE_FILLED), c.extents[i]) << i;
            offset += c.extents[i];
        }
        EXPECT_LE(offset, memory.size());
    }

    // A composite segment's results beyond the segment.
    std::vector<uint8_t> s0(100), s1(100);
    OpenBuffer b = MakeComposite({{s0.data(), 100}, {s1.data(), 100}});
    // The second flow describes 150 bytes for a segment of 100. Its data size is cut to 100,
    // whereas the 50 bytes filled already fit and stay as they are.
    FillAndDeliver(*b, Results(150, 150), {Flow(100, 100, 100), Flow(50, 150, 150)});
    EXPECT_EQ(SegmentValue<size_t>(*b, 1, SEGMENT_INFO_DATA_SIZE), 100u);
    EXPECT_EQ(SegmentValue<size_t>(*b, 1, SEGMENT_INFO_SIZE_FILLED), 50u);
    EXPECT_EQ(SegmentValue<uint8_t>(*b, 1, SEGMENT_INFO_IS_INCOMPLETE), 1);
    EXPECT_EQ(Value<uint8_t>(*b, BUFFER_INFO_DATA_LARGER_THAN_BUFFER, INFO_DATATYPE_BOOL8), 1);
}

// A fill by the engine adds the watermark once, and a copy from an auxiliary buffer must not add
// it again.
TEST_F(BufferModule, WatermarkOnPrimaryFillsOnly)
{
    // Has to be set before the fill, as the fill is what the count below measures.
    branding_.Get().watermark_buffers = true;
    std::vector<uint8_t> memory(600);
    OpenBuffer b = MakeContiguous(memory.data(), memory.size());
    FillAndDeliver(*b, Results(10, 10));
    EXPECT_EQ(b->watermarks.load(), 1);
    auto aux = MakeFilledAux(100, Results(100, 100));
    // The auxiliary buffer received its watermark during its own fill, so the copied bytes already
    // carry it.
    EXPECT_EQ(aux->watermarks.load(), 1);
    b->SetQueued(true);
    b->CopyFromAuxiliary(*aux);
    // Still the 1 from the direct fill above, which shows that the copy did not count.
    EXPECT_EQ(b->watermarks.load(), 1);
    b->SetQueued(false);
}

// Copies the same 1000 bytes into a target that is too small, one that fits exactly and one that
// is larger.
TEST_F(BufferModule, AuxiliaryCopyIntoContiguousBuffers)
{
    auto aux = MakeFilledAux(1000, Results(1000, 1000));
    // A value unlike the one other tests read, so finding it in the target proves that the frame
    // information came over with the bytes.
    aux->frame_id = 4242;
    const auto* source = static_cast<const uint8_t*>(aux->GetBase());
    struct Case {
        uint64_t target;
        uint64_t copied;
        bool overflow;
    };
    // For the target of 600 bytes only 600 are copied and the overflow is flagged. For 1500 bytes,
    // 1000 are copied and the rest is left alone.
    for (const Case& c : {Case{600, 600, true}, Case{1000, 1000, false}, Case{1500, 1000, false}}) {
        SCOPED_TRACE(c.target);
        // The filler 0xEE makes a byte that was never written recognisable.
        std::vector<uint8_t> memory(c.target, 0xEE);
        OpenBuffer b = MakeContiguous(memory.data(), memory.size());
        // The target is queued during the copy, as it would be when the engine fills it, and taken
        // back before its results are queried.
        b->SetQueued(true);
        b->CopyFromAuxiliary(*aux);
        b->SetQueued(false);
        EXPECT_EQ(std::memcmp(memory.data(), source, c.copied), 0);
        if (c.target > c.copied) {
            // The first byte after the copied data must still hold the filler. Where target and
            // copy are equally long there is no such byte, hence the condition.
            EXPECT_EQ(memory[c.copied], 0xEE);
        }
        EXPECT_EQ(Value<size_t>(*b, BUFFER_INFO_DATA_SIZE, INFO_DATATYPE_SIZET), c.copied);
        EXPECT_LE(Value<size_t>(*b, BUFFER_INFO_SIZE_FILLED, INFO_DATATYPE_SIZET), c.copied);
        EXPECT_EQ(Value<uint8_t>(*b, BUFFER_INFO_DATA_LARGER_THAN_BUFFER, INFO_DATATYPE_BOOL8),
                  c.overflow ? 1 : 0);
        EXPECT_EQ(Value<uint8_t>(*b, BUFFER_INFO_IS_INCOMPLETE, INFO_DATATYPE_BOOL8), c.overflow ? 1 : 0);
        EXPECT_EQ(Value<uint64_t>(*b, BUFFER_INFO_FRAMEID, INFO_DATATYPE_UINT64), 4242u);
        uint32_t count = 0;
        ASSERT_EQ(b->GetNumBufferSegments(&count), GC_ERR_SUCCESS);
        // The source was filled without flows, so the target shows one segment whatever its size.
        EXPECT_EQ(count, 1u);
    }
}

// Flow i of the auxiliary buffer goes into segment i of the composite one, and each is cut to the
// size of its own segment.
TEST_F(BufferModule, AuxiliaryCopyOfFlowsIntoCompositeBuffers)
{
    auto aux = MakeFilledAux(600, Results(600, 600),
                             {Flow(100, 100, 100), Flow(200, 200, 200), Flow(300, 300, 300)});
    const auto* source = static_cast<const uint8_t*>(aux->GetBase());
    std::vector<uint8_t> s0(100, 0xEE), s1(150, 0xEE), s2(300, 0xEE);
    // The flows are 100, 200 and 300 bytes long, the segments 100, 150 and 300. Only the middle
    // pair doesn't match, so 50 bytes are lost there.
    OpenBuffer b = MakeComposite({{s0.data(), 100}, {s1.data(), 150}, {s2.data(), 300}});
    b->SetQueued(true);
    b->CopyFromAuxiliary(*aux);
    b->SetQueued(false);
    EXPECT_EQ(std::memcmp(s0.data(), source, 100), 0);
    EXPECT_EQ(std::memcmp(s1.data(), source + 100, 150), 0);
    // The third flow is read from offset 300 = 100 + 200. The source position moves on by the full
    // length of the second flow and not by the 150 bytes that were copied; otherwise the data
    // would be taken from offset 250.
    EXPECT_EQ(std::memcmp(s2.data(), source + 300, 300), 0);
    EXPECT_EQ(SegmentValue<size_t>(*b, 1, SEGMENT_INFO_DATA_SIZE), 150u);
    EXPECT_EQ(SegmentValue<size_t>(*b, 1, SEGMENT_INFO_SIZE_FILLED), 150u);
    EXPECT_EQ(SegmentValue<uint8_t>(*b, 1, SEGMENT_INFO_IS_INCOMPLETE), 1);
    EXPECT_EQ(SegmentValue<size_t>(*b, 2, SEGMENT_INFO_DATA_SIZE), 300u);
    // One shortened segment is enough to mark the whole buffer as incomplete and its data as too
    // large.
    EXPECT_EQ(Value<uint8_t>(*b, BUFFER_INFO_IS_INCOMPLETE, INFO_DATATYPE_BOOL8), 1);
    EXPECT_EQ(Value<uint8_t>(*b, BUFFER_INFO_DATA_LARGER_THAN_BUFFER, INFO_DATATYPE_BOOL8), 1);

    // More flows than segments: a fourth flow with data marks the overflow even when the rest fit.
    auto four =
        MakeFilledAux(400, Results(400, 400),
                      {Flow(100, 100, 100), Flow(100, 100, 100), Flow(100, 100, 100), Flow(100, 100, 100)});
    std::vector<uint8_t> t0(100), t1(100), t2(100);
    OpenBuffer c = MakeComposite({{t0.data(), 100}, {t1.data(), 100}, {t2.data(), 100}});
    c->SetQueued(true);
    c->CopyFromAuxiliary(*four);
    c->SetQueued(false);
    // The third segment gets the third flow, which starts 200 bytes into the source.
    EXPECT_EQ(std::memcmp(t2.data(), static_cast<const uint8_t*>(four->GetBase()) + 200, 100), 0);
    EXPECT_EQ(Value<uint8_t>(*c, BUFFER_INFO_DATA_LARGER_THAN_BUFFER, INFO_DATATYPE_BOOL8), 1);
    // At most the 3 * 100 bytes of the segments may be reported, although the source holds 400.
    EXPECT_LE(Value<size_t>(*c, BUFFER_INFO_DATA_SIZE, INFO_DATATYPE_SIZET), 300u);
}

// Resizing only ever grows: a smaller request succeeds without doing anything, and a failed one
// changes nothing.
TEST_F(BufferModule, ResizeAuxiliaryKeepsContent)
{
    auto aux = MakeFilledAux(100, Results(100, 100));
    void* before = aux->GetBase();
    EXPECT_TRUE(aux->ResizeAuxiliary(50));
    EXPECT_EQ(aux->GetBase(), before);
    EXPECT_EQ(aux->GetSize(), 100u);
    // The counter shows that the request for 50 bytes caused no resize at all, beyond base and
    // size being unchanged.
    EXPECT_EQ(aux->resized.load(), 0);
    ASSERT_TRUE(aux->ResizeAuxiliary(1 << 20));
    EXPECT_EQ(aux->GetSize(), uint64_t{1} << 20);
    EXPECT_EQ(aux->resized.load(), 1);
    // The base is fetched again, because growing may move the memory. The old pointer in before
    // must not be used from here on.
    const auto* bytes = static_cast<const uint8_t*>(aux->GetBase());
    // The fill wrote the pattern i * 7 + 1, cut to a byte. For i = 99 this is 694, stored as 182.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(bytes[i], static_cast<uint8_t>(i * 7 + 1)) << i;
    // Memory gained by the growth reads as zero, checked at its very last byte.
    EXPECT_EQ(bytes[(1 << 20) - 1], 0);
    EXPECT_FALSE(aux->ResizeAuxiliary(uint64_t{1} << 62));
    EXPECT_EQ(aux->GetSize(), uint64_t{1} << 20);
}

// The call as a whole succeeds even when single entries fail; each entry carries its own result
// code.
TEST_F(BufferModule, StackedBufferInfoKeepsEachResultAndTheLastError)
{
    // The record is packed: 4 + 4 + 8 + 8 + 4 = 28 bytes. With natural alignment the compiler
    // would pad it to 32, and in an array from a consumer the second entry would be read from the
    // wrong place.
    static_assert(sizeof(DS_BUFFER_INFO_STACKED) == 28);
    static_assert(offsetof(DS_BUFFER_INFO_STACKED, iType) == 4);
    static_assert(offsetof(DS_BUFFER_INFO_STACKED, pBuffer) == 8);
    static_assert(offsetof(DS_BUFFER_INFO_STACKED, iSize) == 16);
    static_assert(offsetof(DS_BUFFER_INFO_STACKED, iResult) == 24);
    static_assert(sizeof(DS_BUFFER_PART_INFO_STACKED) == 32);
    static_assert(offsetof(DS_BUFFER_PART_INFO_STACKED, iInfoCmd) == 4);
    static_assert(offsetof(DS_BUFFER_PART_INFO_STACKED, iResult) == 8);
    static_assert(offsetof(DS_BUFFER_PART_INFO_STACKED, iType) == 12);
    static_assert(offsetof(DS_BUFFER_PART_INFO_STACKED, pBuffer) == 16);
    static_assert(offsetof(DS_BUFFER_PART_INFO_STACKED, iSize) == 24);

    std::vector<uint8_t> memory(512);
    OpenBuffer b = MakeContiguous(memory.data(), memory.size());
    size_t size_value = 0;
    uint64_t spare = 0;
    DS_BUFFER_INFO_STACKED entries[3] = {};
    // The last field, iResult, starts at 1, so an entry that the call skipped can't pass for a
    // success.
    entries[0] = {BUFFER_INFO_SIZE, 0, &size_value, sizeof size_value, 1};
    // Entry 1 uses an unknown command and entry 2 needs data the buffer doesn't have. They must
    // fail with different codes and without stopping the work on the others.
    entries[1] = {99, 0, &spare, sizeof spare, 1};
    entries[2] = {BUFFER_INFO_SIZE_FILLED, 0, &spare, sizeof spare, 1};

    // Sets a known last error, so the test can see that the failures of single entries don't
    // replace it.
    ReportError(GC_ERR_TIMEOUT, "before the stacked call");
    ASSERT_EQ(b->GetBufferInfoStacked(entries, 3), GC_ERR_SUCCESS);
    EXPECT_EQ(entries[0].iResult, GC_ERR_SUCCESS);
    EXPECT_EQ(entries[0].iType, INFO_DATATYPE_SIZET);
    EXPECT_EQ(size_value, 512u);
    EXPECT_EQ(entries[1].iResult, GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(entries[2].iResult, GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(LastError().code, GC_ERR_TIMEOUT);
    EXPECT_EQ(LastError().text, "before the stacked call");

    // Bad arguments fail the call itself, and in that case the last error is set.
    EXPECT_EQ(b->GetBufferInfoStacked(nullptr, 1), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "GetBufferInfoStacked: invalid info_stacked pointer");
    EXPECT_EQ(b->GetBufferInfoStacked(entries, 0), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "GetBufferInfoStacked: zero infos requested");
}

// Null pointers and a zero count are passed on purpose. GC_ERR_NOT_IMPLEMENTED shows that the
// check for multi-part support comes before the check of the arguments, even on a buffer that has
// data.
TEST_F(BufferModule, PartQueriesWithoutMultiPartSupportRefuseFirst)
{
    std::vector<uint8_t> memory(512);
    OpenBuffer b = MakeContiguous(memory.data(), memory.size());
    FillAndDeliver(*b, Results(10, 10));
    const std::string tail = ": this transport layer implementation does not support multi-part payloads.";
    EXPECT_EQ(b->GetNumBufferParts(nullptr), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastError().text, "GetNumBufferParts" + tail);
    EXPECT_EQ(b->GetBufferPartInfoStacked(nullptr, 0), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastError().text, "GetBufferPartInfoStacked" + tail);
    uint64_t value;
    size_t size = sizeof value;
    INFO_DATATYPE type;
    EXPECT_EQ(b->GetBufferPartInfo(0, BUFFER_PART_INFO_BASE, &type, &value, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastError().text, "GetBufferPartInfo" + tail);
}

// Goes through the checks in their order: arguments, presence of data, command, and finally the
// part index.
TEST_F(BufferModule, PartQueriesOfAMultiPartBuffer)
{
    // Without this flag the part queries would refuse, as the test above shows.
    branding_.Get().multi_part_aware = true;
    std::vector<uint8_t> memory(512);
    OpenBuffer b = MakeContiguous(memory.data(), memory.size());
    TestPart part;
    part.base = memory.data() + 64;
    part.data_size = 128;
    part.region_id = 31;
    part.purpose_id = 41;
    // Part 0 is left at its defaults and the queries ask for part 1, so an answer taken from the
    // wrong part would show.
    b->parts = {TestPart{}, part};

    uint32_t parts = 0;
    // The buffer has no data yet, but the null pointer is reported first.
    EXPECT_EQ(b->GetNumBufferParts(nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "GetNumBufferParts: invalid num_parts pointer");
    EXPECT_EQ(b->GetNumBufferParts(&parts), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(LastError().text, "GetNumBufferParts" + kNoData);
    uint64_t value = 0;
    size_t size = sizeof value;
    INFO_DATATYPE type;
    EXPECT_EQ(b->GetBufferPartInfo(1, BUFFER_PART_INFO_BASE, &type, &value, &size), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(LastError().text, "GetBufferPartInfo" + kNoData);

    FillAndDeliver(*b, Results(200, 200));
    ASSERT_EQ(b->GetNumBufferParts(&parts), GC_ERR_SUCCESS);
    EXPECT_EQ(parts, 2u);
    struct Case {
        int32_t cmd;
        uint64_t expected;
        INFO_DATATYPE type;
    };
    // The commands 3300 and 3301 must give the same answers as REGION_ID and DATA_PURPOSE_ID, so
    // both spellings of each query are tried.
    for (const Case& c :
         {Case{BUFFER_PART_INFO_BASE, reinterpret_cast<uint64_t>(part.base), INFO_DATATYPE_PTR},
          Case{BUFFER_PART_INFO_DATA_SIZE, 128, INFO_DATATYPE_SIZET},
          Case{BUFFER_PART_INFO_REGION_ID, 31, INFO_DATATYPE_UINT64}, Case{3300, 31, INFO_DATATYPE_UINT64},
          Case{BUFFER_PART_INFO_DATA_PURPOSE_ID, 41, INFO_DATATYPE_UINT64},
          Case{3301, 41, INFO_DATATYPE_UINT64}}) {
        // Value and size are reset for each command, as the call writes to both and an old result
        // could otherwise pass for a new one.
        value = 0;
        size = sizeof value;
        ASSERT_EQ(b->GetBufferPartInfo(1, c.cmd, &type, &value, &size), GC_ERR_SUCCESS) << c.cmd;
        EXPECT_EQ(value, c.expected) << c.cmd;
        EXPECT_EQ(type, c.type) << c.cmd;
    }
    size = sizeof value;
    // Both numbers are refused with the same code, but the texts differ: one speaks of a buffer
    // info command, the other of a buffer part info command.
    EXPECT_EQ(b->GetBufferPartInfo(1, 14, &type, &value, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastError().text, "GetBufferPartInfo: unknown buffer info command requested");
    EXPECT_EQ(b->GetBufferPartInfo(1, 1000, &type, &value, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastError().text, "GetBufferPartInfo: unknown buffer part info command requested");
    // The part index is the product's to judge.
    EXPECT_EQ(b->GetBufferPartInfo(2, BUFFER_PART_INFO_WIDTH, &type, &value, &size), GC_ERR_INVALID_INDEX);

    uint64_t region = 0, size_of_part = 0, region_spare = 0;
    DS_BUFFER_PART_INFO_STACKED entries[3] = {};
    entries[0] = {1, BUFFER_PART_INFO_REGION_ID, 1, 0, &region, sizeof region};
    // Asks for part 7 although there are just two, and stands in the middle to show that the entry
    // after it is still answered.
    entries[1] = {7, BUFFER_PART_INFO_WIDTH, 1, 0, &region_spare, sizeof region_spare};
    entries[2] = {1, BUFFER_PART_INFO_DATA_SIZE, 1, 0, &size_of_part, sizeof size_of_part};
    // As with the buffer info records, the failure in the middle entry must leave this error in
    // place.
    ReportError(GC_ERR_TIMEOUT, "before the stacked call");
    ASSERT_EQ(b->GetBufferPartInfoStacked(entries, 3), GC_ERR_SUCCESS);
    EXPECT_EQ(entries[0].iResult, GC_ERR_SUCCESS);
    EXPECT_EQ(region, 31u);
    EXPECT_EQ(entries[1].iResult, GC_ERR_INVALID_INDEX);
    EXPECT_EQ(entries[2].iResult, GC_ERR_SUCCESS);
    EXPECT_EQ(entries[2].iType, INFO_DATATYPE_SIZET);
    EXPECT_EQ(size_of_part, 128u);
    EXPECT_EQ(LastError().text, "before the stacked call");
    EXPECT_EQ(b->GetBufferPartInfoStacked(nullptr, 1), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "GetBufferPartInfoStacked: invalid info_stacked pointer.");
    EXPECT_EQ(b->GetBufferPartInfoStacked(entries, 0), GC_ERR_INVALID_PARAMETER);
}

// Follows the usual two-step use: ask for the number with a null array, then fetch the records
// with enough room.
TEST_F(BufferModule, ChunkData)
{
    std::vector<uint8_t> memory(512);
    OpenBuffer b = MakeContiguous(memory.data(), memory.size());
    size_t count = 4;
    SINGLE_CHUNK_DATA out[4] = {};
    // The count pointer is checked before the presence of data, so the buffer needs no fill for
    // this.
    EXPECT_EQ(b->GetBufferChunkData(out, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastError().text, "GetBufferChunkData: invalid number-of_chunks pointer");
    EXPECT_EQ(b->GetBufferChunkData(out, &count), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(LastError().text, "GetBufferChunkData" + kNoData);
    FillAndDeliver(*b, Results(100, 100));
    // Having data is not enough: with no chunks in it the answer changes from GC_ERR_NOT_AVAILABLE
    // to GC_ERR_NO_DATA.
    EXPECT_EQ(b->GetBufferChunkData(out, &count), GC_ERR_NO_DATA);
    EXPECT_EQ(LastError().text, "GetBufferChunkData: no valid chunk data in the buffer");

    // Each entry is id, offset and length. The chunks lie end to end: 0 to 16, 16 to 48 and 48 to
    // 56.
    b->chunks = {{1, 0, 16}, {2, 16, 32}, {3, 48, 8}};
    count = 0;
    // With a null array the incoming count doesn't matter; it is set to the number of chunks.
    ASSERT_EQ(b->GetBufferChunkData(nullptr, &count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 3u);
    count = 2;
    // Room for two of three chunks gives nothing at all: the count stays at 2 and the array is
    // untouched, so no partial list can be mistaken for a full one.
    EXPECT_EQ(b->GetBufferChunkData(out, &count), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(LastError().text,
              "GetBufferChunkData: the buffer is not sufficient for the complete chunk data.");
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(out[0].ChunkID, 0u);
    // On input the count is the capacity, on output the number of records written, so 4 comes back
    // as 3.
    count = 4;
    ASSERT_EQ(b->GetBufferChunkData(out, &count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(out[1].ChunkID, 2u);
    EXPECT_EQ(out[2].ChunkOffset, 48);
    EXPECT_EQ(out[2].ChunkLength, 8u);
    b->refusal = GC_ERR_IO;
    EXPECT_EQ(b->GetBufferChunkData(out, &count), GC_ERR_IO);
}

} // namespace
