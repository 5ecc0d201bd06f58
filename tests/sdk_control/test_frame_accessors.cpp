// The frame accessors of the C interface over frames built field by field: the fixed order of checks
// with their ERROR lines, the component description record and its size rule, component and chunk
// data with exact buffer sizes, and the pixel-format names.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/control/OrtivaneSDK.h"
#include "sdk/control/PixelFormatNames.h"
#include "sdk/stream/FrameRegistry.h"
#include "sdk/stream/GenDCDecoder.h"
#include "sdk/stream/GenDCScan.h"
#include "sdk/stream/SplitCopy.h"
#include "tests/sdk_stream/GenDCBuilder.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace gendctest;
using Bytes = std::vector<uint8_t>;

// In these codes bits 16 to 23 hold the bits per pixel: 0x10 is 16 bits, 0x60 is 96 and 0x08 is 8.
// The data sizes in this file follow from that, so a 4 x 2 Mono12 image has 16 bytes and a 4 x 2
// Coord3D image has 96.
constexpr uint32_t kMono12 = 0x01100005;
constexpr uint32_t kCoord3D = 0x026000C0;
constexpr uint32_t kData8 = 0x01080116;
// This code has no row in the name table, so the name look-up must fall back to
// "UnknownPixelFormat", unlike code 0, which has a name of its own.
constexpr uint32_t kUnnamed = 0x01234567;

// Each byte is seed + 7 * i modulo 256, so pattern(4, 1) gives 1, 8, 15, 22. As 7 is odd, the
// values repeat only after 256 bytes; shorter data holds no byte twice, and a copy that starts at
// a wrong offset shows.
Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// Builds a scan by hand from container bytes. The bytes are copied into rawContainer first,
// because data points into that buffer and the decoder reads through it; the scan thus owns its
// memory and the argument may be a temporary.
std::shared_ptr<GenDCScan> parse(Bytes bytes)
{
    auto scan = std::make_shared<GenDCScan>();
    scan->rawContainer = std::make_shared<ContainerBytes>(bytes.begin(), bytes.end());
    scan->data = scan->rawContainer->data();
    GenDCDecoder decoder;
    // The outcome of Parse is not looked at here. The component counts asserted by the fixture and
    // by the copy helper test show whether the container was read as intended.
    decoder.Parse(scan->data, static_cast<uint32_t>(scan->rawContainer->size()));
    scan->components = decoder.GetComponents();
    return scan;
}

// Registers a scan as a frame held by the caller for the test's lifetime.
class HeldFrame {
public:
    // The handle is obtained from the scan's pointer, and it is Set that makes the accessors
    // accept it. HandleOf alone registers nothing, which the tests use to get a handle that is not
    // null and yet unknown.
    explicit HeldFrame(std::shared_ptr<GenDCScan> scan) : scan_(std::move(scan))
    {
        handle_ = FrameRegistry::HandleOf(scan_.get());
        FrameRegistry::Instance().Set(handle_, scan_);
    }
    // The registry is one instance shared by the whole process, so the entry must go when the test
    // ends, or it would outlast the frame's user.
    ~HeldFrame() { FrameRegistry::Instance().Remove(handle_); }
    FrameHandle_t* handle() const { return handle_; }
    const GenDCScan& scan() const { return *scan_; }

private:
    std::shared_ptr<GenDCScan> scan_;
    FrameHandle_t* handle_;
};

// Id 0x11 occurs twice with different lengths, 4 and 2, so a look-up by id that took the last
// match instead of the first would return other data. Id 0x22 is unique and appears in log lines
// as decimal 34.
const std::vector<ChunkSpec> kChunks = {{0x11, pattern(4, 1)}, {0x22, pattern(8, 2)}, {0x11, pattern(2, 3)}};

// Intensity 4 x 2, range 4 x 2 (two parts), a metadata component with chunks, a 1-D part, a second
// Mono12 component, and components of an unnamed and of the invalid format.
Built fullContainer()
{
    // Data lengths are width x height x bytes per pixel: 4 x 2 x 2 = 16 here, 4 x 2 x 12 = 96 for
    // the range and 2 x 1 x 12 = 24 for its second part. The tests use these numbers as exact
    // buffer sizes, so a changed dimension must be carried over to them.
    PartSpec intensity = imagePart(4, 2, kMono12);
    intensity.data = pattern(16, 10);
    PartSpec range = imagePart(4, 2, kCoord3D);
    range.data = pattern(96, 20);
    PartSpec rangeSecond = imagePart(2, 1, kCoord3D);
    rangeSecond.data = pattern(24, 30);
    PartSpec oneD;
    oneD.headerType = 0x4100;
    oneD.headerSize = 64;
    oneD.format = kData8;
    oneD.size = 5;
    oneD.data = pattern(5, 40);
    // This second Mono12 component has 8 bytes against 16 in the first, so the reported size alone
    // tells which of the two a look-up by format picked.
    PartSpec second = imagePart(2, 2, kMono12);
    second.data = pattern(8, 50);
    PartSpec odd = imagePart(1, 1, kUnnamed);
    odd.data = pattern(2, 60);
    PartSpec invalid = imagePart(1, 1, 0);
    invalid.data = pattern(2, 70);
    // The position in this list is the component index the tests use: 0 intensity, 1 range, 2
    // chunks, 3 the 1-D part, 4 the second Mono12, 5 the unnamed format and 6 the invalid one. New
    // components belong at the end, with the count in SetUp raised. The final 77 is the frame ID
    // read back later.
    return build({{1, kMono12, {intensity}},
                  {4, kCoord3D, {range, rangeSecond}},
                  {0x8001, kData8, {chunkPart(chunkRegion(kChunks))}},
                  {9, kData8, {oneD}},
                  {1, kMono12, {second}},
                  {1, kUnnamed, {odd}},
                  {1, 0, {invalid}}},
                 77);
}

// The members depend on their order of declaration: frame is initialised from built.bytes, so
// built has to come first. The log capture starts last, after the frame has been parsed and
// registered.
struct FrameAccessors : ::testing::Test {
    FrameAccessors() : built(fullContainer()), frame(parse(built.bytes)) {}
    // The count is asserted here because ASSERT macros return from the function and cannot be used
    // in a constructor. A failure here also keeps the test body from running on a container with
    // missing components.
    void SetUp() override { ASSERT_EQ(frame.scan().components.size(), 7u); }

    Built built;
    HeldFrame frame;
    LogCapture log{"accessors"};
};

// ---- the order of checks, for every accessor

struct Accessor {
    // One row of the table that drives all accessors through the same checks. Exactly one of
    // nullOutLine and nullBufferLine is set in each row, and that choice tells the test whether a
    // null output is expected to be noticed before or after the handle look-up.
    const char* name;
    const char* prefix;      // first words of its ERROR lines
    const char* nullOutLine; // null output pointer tested before the look-up, or null
    // Hides the differing signatures: each row fills in valid arguments for the full container,
    // and the flag replaces one output pointer or buffer by null. A failure can then come only
    // from the handle or from that null.
    std::function<int32_t(FrameHandle_t*, bool nullOutput)> call;
    const char* nullBufferLine = nullptr; // null buffer, tested after the look-up
};

// The outputs are static because the returned lambdas run after this function has returned; locals
// would be gone by then. Rows share them, which works because the table's users look at return
// codes and log lines and not at the values written.
std::vector<Accessor> accessors()
{
    static uint64_t u64;
    static int32_t i32;
    static uint32_t u32a, u32b;
    static ComponentInfo_t info;
    static uint8_t buffer[4096];
    // A record whose size field is too small is refused with -103, the same code as an unknown
    // handle. Without this line the calls that should succeed on a held frame would fail.
    info.size = sizeof(info);
    // The buffer's 4096 bytes must hold the whole container, since the raw data row copies all of
    // it. If fullContainer grows beyond that, the row fails with -104.
    auto buf = [](bool nullOut) -> void* { return nullOut ? nullptr : buffer; };
    return {
        {"FrameGetID", "Could not get Frame ID.", "Could not get Frame ID. Frame ID pointer is nullptr.",
         [](FrameHandle_t* f, bool n) { return Ortivane_FrameGetID(f, n ? nullptr : &u64); }},
        {"FrameGetDataSizeBytes", "Could not get Data Size.",
         "Could not get Data Size. Data Size pointer is nullptr.",
         [](FrameHandle_t* f, bool n) { return Ortivane_FrameGetDataSizeBytes(f, n ? nullptr : &u64); }},
        {"FrameGetRawData", "Could not get Raw Data.", nullptr,
         [=](FrameHandle_t* f, bool n) { return Ortivane_FrameGetRawData(f, buf(n), sizeof(buffer)); },
         "Could not get Raw Data. Error Code: -101"},
        {"FrameGetNrComponents", "Could not get Number of Components.",
         "Could not get Number of Components. Component Count pointer is nullptr.",
         [](FrameHandle_t* f, bool n) { return Ortivane_FrameGetNrComponents(f, n ? nullptr : &i32); }},
        {"FrameGetComponentInfoByIndex", "Could not get Component Info by Index.",
         "Could not get Component Info by Index. Info pointer is nullptr.",
         [](FrameHandle_t* f, bool n) {
             return Ortivane_FrameGetComponentInfoByIndex(f, 0, n ? nullptr : &info);
         }},
        {"FrameGetComponentInfo", "Could not get Component Info.",
         "Could not get Component Info. Info pointer is nullptr.",
         [](FrameHandle_t* f, bool n) {
             return Ortivane_FrameGetComponentInfo(f, static_cast<int32_t>(kMono12), n ? nullptr : &info);
         }},
        {"FrameGetComponentDataByIndex", "Could not get Component Data by Index.", nullptr,
         [=](FrameHandle_t* f, bool n) {
             return Ortivane_FrameGetComponentDataByIndex(f, 0, buf(n), sizeof(buffer));
         },
         "Could not get Component Data by Index [0]. Error Code: -101"},
        {"FrameGetComponentData", "Could not get Component Data.", nullptr,
         [=](FrameHandle_t* f, bool n) {
             // The format is passed as a signed integer and printed in decimal: 0x01100005 becomes
             // the 17825797 in the expected line.
             return Ortivane_FrameGetComponentData(f, static_cast<int32_t>(kMono12), buf(n), sizeof(buffer));
         },
         "Could not get Component Data [17825797]. Error Code: -101"},
        {"FrameGetIntensity", "Could not get Intensity Data.", nullptr,
         [=](FrameHandle_t* f, bool n) { return Ortivane_FrameGetIntensity(f, buf(n), sizeof(buffer)); },
         "Could not get Intensity Data. Error Code: -101"},
        {"FrameGetRange", "Could not get Range Data.", nullptr,
         [=](FrameHandle_t* f, bool n) { return Ortivane_FrameGetRange(f, buf(n), sizeof(buffer)); },
         "Could not get Range Data. Error Code: -101"},
        {"FrameGetNrChunks", "Could not get Number of Chunks.",
         "Could not get Number of Chunks. Count pointer is nullptr.",
         [](FrameHandle_t* f, bool n) { return Ortivane_FrameGetNrChunks(f, n ? nullptr : &i32); }},
        {"FrameGetChunkInfoByIndex", "Could not get Chunk Info.",
         "Could not get Chunk Info. Output pointer is nullptr.",
         [](FrameHandle_t* f, bool n) {
             // Only the length pointer is null here while the id pointer is valid, so one missing
             // output is enough for a refusal. The by-id row below does it the other way round,
             // with the first output null and the second valid.
             return Ortivane_FrameGetChunkInfoByIndex(f, 0, &u32a, n ? nullptr : &u32b);
         }},
        {"FrameGetChunkInfo", "Could not get Chunk Info.",
         "Could not get Chunk Info. Output pointer is nullptr.",
         [](FrameHandle_t* f, bool n) {
             return Ortivane_FrameGetChunkInfo(f, 0x22, n ? nullptr : &i32, &u32b);
         }},
        {"FrameGetChunkDataByIndex", "Could not get Chunk Data by Index.", nullptr,
         [=](FrameHandle_t* f, bool n) {
             return Ortivane_FrameGetChunkDataByIndex(f, 0, buf(n), sizeof(buffer));
         },
         "Could not get Chunk Data by Index [0]. Error Code: -101"},
        {"FrameGetChunkData", "Could not get Chunk Data.", nullptr,
         [=](FrameHandle_t* f, bool n) {
             return Ortivane_FrameGetChunkData(f, 0x22, buf(n), sizeof(buffer));
         },
         "Could not get Chunk Data [34]. Error Code: -101"},
    };
}

// The order is proved by calls with two mistakes at once: the code returned names the check that
// ran first. A null handle with a null output must log the handle's line, and an unknown handle
// with a null output gives -101 or -103 depending on the kind of accessor.
TEST_F(FrameAccessors, EveryAccessorChecksInTheFixedOrderWithItsOwnLines)
{
    const auto table = accessors();
    // An accessor added to the table needs this count raised; a row lost by accident is noticed
    // here.
    ASSERT_EQ(table.size(), 15u);
    auto released = parse(fullContainer().bytes);
    // The scan stays alive through `released` for the whole test, so the handle belongs to an
    // existing object and differs from that of the fixture's frame. It is refused for the sole
    // reason that it was never registered.
    FrameHandle_t* stale = FrameRegistry::HandleOf(released.get()); // never registered

    for (const Accessor& a : table) {
        SCOPED_TRACE(a.name);
        // 1. a null handle wins over everything else
        EXPECT_EQ(a.call(nullptr, true), -101);
        EXPECT_TRUE(log.Contains(std::string(a.prefix) + " Frame Handle is nullptr."));
        // 2. the output pointer comes before the look-up; buffers are tested after it
        if (a.nullOutLine != nullptr) {
            // Handle and output are both wrong, so -101 shows that the pointer was tested before
            // the registry was asked.
            EXPECT_EQ(a.call(stale, true), -101);
            EXPECT_TRUE(log.Contains(a.nullOutLine));
        } else {
            // The same double mistake yields -103 for buffer accessors, because they look the
            // frame up first. The null buffer is reported only with a held frame, as the next call
            // shows.
            EXPECT_EQ(a.call(stale, true), -103);
            EXPECT_EQ(a.call(frame.handle(), true), -101);
            // A row with neither line would pass a null pointer to Contains, so the test stops
            // here instead.
            ASSERT_NE(a.nullBufferLine, nullptr);
            EXPECT_TRUE(log.Contains(a.nullBufferLine)) << log.Text();
        }
        // 3. an unregistered handle
        EXPECT_EQ(a.call(stale, false), -103);
        EXPECT_TRUE(log.Contains(std::string(a.prefix) + " Invalid Frame Handle."));
        // and a held frame succeeds
        EXPECT_EQ(a.call(frame.handle(), false), 0);
    }
}

TEST_F(FrameAccessors, ReleasedHandleIsRefusedByEveryAccessor)
{
    auto scan = parse(fullContainer().bytes);
    FrameHandle_t* handle = FrameRegistry::HandleOf(scan.get());
    FrameRegistry::Instance().Set(handle, scan);
    // From here on the test keeps no reference of its own, as with a client that has nothing but
    // the handle.
    scan.reset();
    ASSERT_EQ(Ortivane_ReleaseFrame(handle), 0);
    // The first release took the handle out of the registry, so a second one finds nothing and
    // gets -103 rather than releasing twice.
    EXPECT_EQ(Ortivane_ReleaseFrame(handle), -103);
    EXPECT_TRUE(log.Contains("Could not release Frame. Invalid Frame Handle."));
    EXPECT_EQ(Ortivane_ReleaseFrame(nullptr), -101);
    EXPECT_TRUE(log.Contains("Could not release Frame. Frame Handle is nullptr."));
    for (const Accessor& a : accessors())
        EXPECT_EQ(a.call(handle, false), -103) << a.name;
}

// ---- identity and raw data

TEST_F(FrameAccessors, IdSizeAndRawDataAreTheContainersOwn)
{
    uint64_t id = 0, size = 0;
    ASSERT_EQ(Ortivane_FrameGetID(frame.handle(), &id), 0);
    EXPECT_EQ(id, 77u);
    ASSERT_EQ(Ortivane_FrameGetDataSizeBytes(frame.handle(), &size), 0);
    ASSERT_EQ(size, built.bytes.size());

    // The buffer has one byte more than the container and is filled with 0xEE. The extra byte
    // shows a write past the end, and the first byte shows whether a refused call wrote anything.
    Bytes out(size + 1, 0xEE);
    // One byte too few is the closest failing size and the exact size must succeed, so these two
    // calls pin the limit from both sides.
    EXPECT_EQ(Ortivane_FrameGetRawData(frame.handle(), out.data(), static_cast<uint32_t>(size - 1)), -104);
    EXPECT_TRUE(log.Contains("Could not get Raw Data. Error Code: -104"));
    EXPECT_EQ(out[0], 0xEE) << "a refused copy writes nothing";
    ASSERT_EQ(Ortivane_FrameGetRawData(frame.handle(), out.data(), static_cast<uint32_t>(size)), 0);
    EXPECT_TRUE(std::equal(built.bytes.begin(), built.bytes.end(), out.begin()));
    EXPECT_EQ(out[size], 0xEE);

    int32_t count = -1;
    ASSERT_EQ(Ortivane_FrameGetNrComponents(frame.handle(), &count), 0);
    EXPECT_EQ(count, 7);
}

// A scan of a connection, whose large copies are shared with the connection's copy helper: the raw
// container and each component come out whole while the helper runs, and still after the connection
// stopped it with the frame held.
TEST(FrameAccessorsCopyHelper, ALargeScanComesOutWholeWhileItsCopyHelperRunsAndAfterItStopped)
{
    // Bytes that differ from one 256 KiB piece to the next, so a piece put in the wrong place shows.
    const auto varied = [](size_t n, uint32_t seed) {
        // The pattern helper would not do here: it repeats every 256 bytes, so all 256 KiB pieces
        // would be equal. This generator takes bits 16 to 23 of its state, which repeat only after
        // 16 MiB, far more than the 3 MiB used. The unsigned arithmetic wraps by definition.
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) {
            seed = seed * 1103515245u + 12345u;
            b[i] = static_cast<uint8_t>(seed >> 16);
        }
        return b;
    };
    PartSpec range = imagePart(1024, 256, kCoord3D);
    range.data = varied(1024 * 256 * 12, 5); // 3 MiB: shared
    PartSpec intensity = imagePart(1024, 256, kMono12);
    intensity.data = varied(1024 * 256 * 2, 6); // 512 KiB: the caller's alone
    const Built built = build({{1, kMono12, {intensity}}, {4, kCoord3D, {range}}}, 91);
    auto scan = parse(built.bytes);
    ASSERT_EQ(scan->components.size(), 2u);
    auto copier = std::make_shared<SplitCopy>();
    ASSERT_TRUE(copier->Start());
    // The scan shares ownership of the helper. The local pointer remains so that the test can stop
    // the helper later, while the scan still refers to it.
    scan->copier = copier;
    HeldFrame frame(std::move(scan));

    // The running pass must come first: the helper is started once before the loop and stopped at
    // the top of the second pass. In that pass the frame still holds the stopped helper, and the
    // copies have to complete without it.
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running ? "helper running" : "helper stopped");
        if (!running)
            copier->Stop();
        Bytes raw(built.bytes.size());
        ASSERT_EQ(Ortivane_FrameGetRawData(frame.handle(), raw.data(), static_cast<uint32_t>(raw.size())), 0);
        EXPECT_TRUE(raw == built.bytes);
        Bytes out(range.data.size());
        ASSERT_EQ(Ortivane_FrameGetRange(frame.handle(), out.data(), static_cast<uint32_t>(out.size())), 0);
        EXPECT_TRUE(out == range.data);
        // Resizes the buffer to the intensity's length and clears the range bytes left in it, so
        // old content cannot stand in for a copy that did not happen.
        out.assign(intensity.data.size(), 0);
        ASSERT_EQ(Ortivane_FrameGetComponentDataByIndex(frame.handle(), 0, out.data(),
                                                        static_cast<uint32_t>(out.size())),
                  0);
        EXPECT_TRUE(out == intensity.data);
    }
}

// ---- component descriptions

TEST_F(FrameAccessors, ComponentInfoDescribesTwoDOneDAndChunkFirstParts)
{
    ComponentInfo_t info;
    // With every byte preset to 0xAB, a field the call fails to write cannot pass as zero; this
    // matters for isChunk and for the tail of the name. The size is then set to a valid value,
    // since the call reads it.
    std::memset(&info, 0xAB, sizeof(info));
    info.size = sizeof(info);
    ASSERT_EQ(Ortivane_FrameGetComponentInfoByIndex(frame.handle(), 1, &info), 0);
    EXPECT_EQ(info.size, 136u);
    EXPECT_EQ(info.componentIndex, 1u);
    // The size is that of the first part only. The component's two parts together have 96 + 24 =
    // 120 bytes, and the second shows up just in partCount.
    EXPECT_EQ(info.dataSize, 96u);
    EXPECT_EQ(info.timestamp, 123456789u);
    EXPECT_EQ(info.typeId, 4u);
    EXPECT_EQ(info.pixelFormat, kCoord3D);
    EXPECT_EQ(info.sizeX, 4u);
    EXPECT_EQ(info.sizeY, 2u);
    EXPECT_EQ(info.bitsPerPixel, 96u);
    EXPECT_EQ(info.partCount, 2u);
    EXPECT_EQ(info.groupId, 1u);
    EXPECT_EQ(info.sourceId, 7u);
    EXPECT_EQ(info.isChunk, 0u);
    EXPECT_EQ(info.isValid, 1u);
    EXPECT_STREQ(info.pixelFormatName, "Coord3D_ABC32f");
    // every byte after the name's zero is zero
    const size_t nameLength = std::strlen(info.pixelFormatName);
    // Starts at the terminator, index 14 for "Coord3D_ABC32f", and runs to the end of the array,
    // so none of the 0xAB filling may be left behind the name.
    for (size_t i = nameLength; i < sizeof(info.pixelFormatName); ++i)
        ASSERT_EQ(info.pixelFormatName[i], 0) << i;

    // The record is reused on purpose: it still holds 4 x 2 from the range component, so the zeros
    // below must have been written by this call.
    ASSERT_EQ(Ortivane_FrameGetComponentInfoByIndex(frame.handle(), 2, &info), 0);
    EXPECT_EQ(info.isChunk, 1u);
    EXPECT_EQ(info.typeId, 0x8001u);
    EXPECT_EQ(info.sizeX, 0u);
    EXPECT_EQ(info.sizeY, 0u);
    EXPECT_EQ(info.paddingX, 0u);
    EXPECT_EQ(info.paddingY, 0u);

    ASSERT_EQ(Ortivane_FrameGetComponentInfoByIndex(frame.handle(), 3, &info), 0);
    // A 1-D part reports its length as the width and 1 as the height: 5 x 1 at 8 bits gives its 5
    // bytes.
    EXPECT_EQ(info.sizeX, 5u);
    EXPECT_EQ(info.sizeY, 1u);
    EXPECT_EQ(info.bitsPerPixel, 8u);
    EXPECT_STREQ(info.pixelFormatName, "Data8");
}

// The caller states its record's size in the first four bytes, and the call must respect it in
// both directions. Raw byte arrays are used so that the bytes around and after the record can be
// examined.
TEST_F(FrameAccessors, ComponentInfoSizeRule)
{
    // Too small: refused, the record untouched.
    unsigned char small[136];
    std::memset(small, 0x5C, sizeof(small));
    // One byte less than the 136 the record needs. The array itself is a full 136 bytes long, so a
    // wrong write would land inside it and be seen by the loop, which skips the four size bytes.
    const uint32_t size135 = 135;
    std::memcpy(small, &size135, 4);
    EXPECT_EQ(
        Ortivane_FrameGetComponentInfoByIndex(frame.handle(), 0, reinterpret_cast<ComponentInfo_t*>(small)),
        -103);
    EXPECT_TRUE(log.Contains("Could not get Component Info by Index [0]. Error Code: -103"));
    for (size_t i = 4; i < sizeof(small); ++i)
        ASSERT_EQ(small[i], 0x5C);

    // Larger: 136 bytes filled, size set to 136, the caller's bytes after them untouched.
    alignas(8) unsigned char big[200];
    std::memset(big, 0x5C, sizeof(big));
    const uint32_t size200 = 200;
    std::memcpy(big, &size200, 4);
    ASSERT_EQ(Ortivane_FrameGetComponentInfo(frame.handle(), static_cast<int32_t>(kMono12),
                                             reinterpret_cast<ComponentInfo_t*>(big)),
              0);
    uint32_t size = 0;
    std::memcpy(&size, big, 4);
    // The call replaces the caller's 200 by the number of bytes it filled. The remaining 200 - 136
    // = 64 bytes belong to the caller.
    EXPECT_EQ(size, 136u);
    for (size_t i = 136; i < sizeof(big); ++i)
        ASSERT_EQ(big[i], 0x5C) << i;
}

TEST_F(FrameAccessors, ComponentInfoByFormatDescribesTheFirstOfTheFormat)
{
    ComponentInfo_t info{};
    info.size = sizeof(info);
    // Components 0 and 4 both have this format. Index 0 and 16 bytes identify the first; the other
    // would give index 4 and 8 bytes.
    ASSERT_EQ(Ortivane_FrameGetComponentInfo(frame.handle(), static_cast<int32_t>(kMono12), &info), 0);
    EXPECT_EQ(info.componentIndex, 0u);
    EXPECT_EQ(info.dataSize, 16u);

    // The frame has no component of format 0x01080001, decimal 17301505 in the log line. Absence
    // has its own code, -202, distinct from -102 for an index out of range.
    EXPECT_EQ(Ortivane_FrameGetComponentInfo(frame.handle(), 0x01080001, &info), -202);
    EXPECT_TRUE(log.Contains(
        "Could not get Component Info. Component Format [17301505] is not present in this Frame."));

    ASSERT_EQ(Ortivane_FrameGetComponentInfoByIndex(frame.handle(), 5, &info), 0);
    EXPECT_STREQ(info.pixelFormatName, "UnknownPixelFormat");
    ASSERT_EQ(Ortivane_FrameGetComponentInfoByIndex(frame.handle(), 6, &info), 0);
    EXPECT_STREQ(info.pixelFormatName, "InvalidPixelFormat");

    // With seven components the last valid index is 6, so 7 is the first one refused. The index -1
    // is refused too and is printed as unsigned, hence 4294967295 in the line.
    EXPECT_EQ(Ortivane_FrameGetComponentInfoByIndex(frame.handle(), 7, &info), -102);
    EXPECT_EQ(Ortivane_FrameGetComponentInfoByIndex(frame.handle(), -1, &info), -102);
    EXPECT_TRUE(
        log.Contains("Could not get Component Info by Index. Component Index [4294967295] is out of range."));
}

// Checks the name look-up directly, without a frame. Code 0 and codes without an entry must give
// different fallback names, and neither may return null.
TEST(PixelFormatNames, NamesTheTellingRows)
{
    const std::pair<uint32_t, const char*> rows[] = {
        {0x01100005, "Mono12"},
        {0x026000C0, "Coord3D_ABC32f"},
        {0x010800C6, "Confidence8"},
        {0x011000C7, "Confidence16"},
        {0x01080116, "Data8"},
        {0x010C0006, "Mono12Packed"},
        {0x0220001C, "RGB10V1Packed"},
        {0x01010037, "Mono1p"},
        {0x0140011F, "Data64f"},
        {0, "InvalidPixelFormat"},
        {0x01234567, "UnknownPixelFormat"},
        {0xFFFFFFFF, "UnknownPixelFormat"},
    };
    for (const auto& [code, name] : rows)
        EXPECT_STREQ(pixelFormatName(code), name) << std::hex << code;
}

// ---- component data

TEST_F(FrameAccessors, ComponentDataNeedsABufferOfTheItemsSize)
{
    const Bytes& b = built.bytes;
    Bytes out(200, 0xEE);
    // by index: the first part of the component
    EXPECT_EQ(Ortivane_FrameGetComponentDataByIndex(frame.handle(), 1, out.data(), 95), -104);
    EXPECT_TRUE(log.Contains("Could not get Component Data by Index [1]. Error Code: -104"));
    EXPECT_EQ(out[0], 0xEE);
    // The call states 96 bytes although the buffer has 200, so the byte at index 96 still being
    // 0xEE shows that the copy stopped after the first part and did not go on into the second.
    ASSERT_EQ(Ortivane_FrameGetComponentDataByIndex(frame.handle(), 1, out.data(), 96), 0);
    EXPECT_TRUE(
        std::equal(out.begin(), out.begin() + 96, b.begin() + static_cast<long>(built.dataOffsets[1][0])));
    EXPECT_EQ(out[96], 0xEE);
    // The stated buffer size is ample here, so the refusal can come only from the index.
    EXPECT_EQ(Ortivane_FrameGetComponentDataByIndex(frame.handle(), -1, out.data(), 200), -102);
    EXPECT_TRUE(log.Contains("Could not get Component Data by Index [4294967295]. Error Code: -102"));

    // by format: intensity and range are the first parts of their formats
    Bytes intensity(16), range(96);
    ASSERT_EQ(Ortivane_FrameGetIntensity(frame.handle(), intensity.data(), 16), 0);
    EXPECT_TRUE(std::equal(intensity.begin(), intensity.end(),
                           b.begin() + static_cast<long>(built.dataOffsets[0][0])));
    EXPECT_EQ(Ortivane_FrameGetRange(frame.handle(), range.data(), 95), -104);
    EXPECT_TRUE(log.Contains("Could not get Range Data. Error Code: -104"));
    ASSERT_EQ(Ortivane_FrameGetRange(frame.handle(), range.data(), 96), 0);
    EXPECT_TRUE(
        std::equal(range.begin(), range.end(), b.begin() + static_cast<long>(built.dataOffsets[1][0])));
    EXPECT_EQ(Ortivane_FrameGetComponentData(frame.handle(), 0x01080001, out.data(), 200), -202);
    EXPECT_TRUE(log.Contains("Could not get Component Data [17301505]. Error Code: -202"));
}

// ---- chunks

TEST_F(FrameAccessors, ChunksByIndexAndById)
{
    int32_t count = -1;
    ASSERT_EQ(Ortivane_FrameGetNrChunks(frame.handle(), &count), 0);
    ASSERT_EQ(count, 3);

    // Every chunk's id and length, and by id the first chunk with that id.
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    // Each chunk is compared with all specs, not with the one at the same position, so the test
    // does not depend on the order in which the accessors number the chunks.
    for (int32_t i = 0; i < count; ++i) {
        uint32_t id = 0, length = 0;
        ASSERT_EQ(Ortivane_FrameGetChunkInfoByIndex(frame.handle(), i, &id, &length), 0);
        seen.emplace_back(id, length);
        Bytes data(length);
        ASSERT_EQ(Ortivane_FrameGetChunkDataByIndex(frame.handle(), i, data.data(), length), 0);
        bool known = false;
        for (const auto& spec : kChunks)
            known = known || (spec.id == id && spec.data == data);
        EXPECT_TRUE(known) << "chunk " << i;
        // For an empty chunk, length - 1 would wrap to 4294967295 and ask for a copy that must
        // succeed, so the one-byte-short check is skipped.
        if (length > 0) {
            EXPECT_EQ(Ortivane_FrameGetChunkDataByIndex(frame.handle(), i, data.data(), length - 1), -104);
        }
    }
    int32_t index = -1;
    uint32_t length = 0;
    ASSERT_EQ(Ortivane_FrameGetChunkInfo(frame.handle(), 0x11, &index, &length), 0);
    ASSERT_GE(index, 0);
    EXPECT_EQ(seen[static_cast<size_t>(index)].first, 0x11u);
    // With id 0x11 present twice, it is not enough that the named chunk has the id: no chunk with
    // a lower index may have it as well. The length must then match what the by-index call gave
    // for that chunk.
    for (int32_t i = 0; i < index; ++i)
        EXPECT_NE(seen[static_cast<size_t>(i)].first, 0x11u) << "the first chunk of the id is named";
    EXPECT_EQ(length, seen[static_cast<size_t>(index)].second);

    Bytes data(8);
    ASSERT_EQ(Ortivane_FrameGetChunkData(frame.handle(), 0x22, data.data(), 8), 0);
    EXPECT_EQ(data, kChunks[1].data);
    EXPECT_EQ(Ortivane_FrameGetChunkData(frame.handle(), 0x22, data.data(), 7), -104);
    EXPECT_TRUE(log.Contains("Could not get Chunk Data [34]. Error Code: -104"));

    uint32_t id = 0;
    // Three chunks make 2 the last valid index, so 3 is just out of range. An unknown id such as
    // 0x33, printed as 51, gives -202 instead.
    EXPECT_EQ(Ortivane_FrameGetChunkInfoByIndex(frame.handle(), 3, &id, &length), -102);
    EXPECT_TRUE(log.Contains("Could not get Chunk Info. Chunk Index [3] is out of range."));
    EXPECT_EQ(Ortivane_FrameGetChunkInfo(frame.handle(), 0x33, &index, &length), -202);
    EXPECT_TRUE(log.Contains("Could not get Chunk Info. Chunk ID [51] is not present in this Frame."));
}

// Having no chunks is a normal state: the count succeeds with 0. Any index is then out of range,
// -102, and any id is not present, -202, the same codes as in a frame that has chunks.
TEST_F(FrameAccessors, FrameWithoutChunkComponentHasNoChunks)
{
    PartSpec intensity = imagePart(2, 2, kMono12);
    // The built container is a temporary that is gone after this statement; the frame lives on
    // because parse copied the bytes into the scan. It is registered beside the fixture's frame,
    // so two handles are valid at once here.
    HeldFrame plain(parse(build({{1, kMono12, {intensity}}}, 5).bytes));
    int32_t count = -1;
    ASSERT_EQ(Ortivane_FrameGetNrChunks(plain.handle(), &count), 0);
    EXPECT_EQ(count, 0);
    uint32_t id = 0, length = 0;
    int32_t index = 0;
    uint8_t data[16];
    EXPECT_EQ(Ortivane_FrameGetChunkInfoByIndex(plain.handle(), 0, &id, &length), -102);
    EXPECT_EQ(Ortivane_FrameGetChunkDataByIndex(plain.handle(), 0, data, sizeof(data)), -102);
    EXPECT_EQ(Ortivane_FrameGetChunkInfo(plain.handle(), 0x11, &index, &length), -202);
    EXPECT_EQ(Ortivane_FrameGetChunkData(plain.handle(), 0x11, data, sizeof(data)), -202);
}

} // namespace
