// GenDC descriptor builder: golden descriptors (empty, one image component, a chunk component), flow
// tables and flow selection, the planar format lookup, the flow mapping table, the announcement shape a
// sensor producer serves (read back by the SDK's own container parser), descriptions that the container
// format cannot carry, writing into caller memory, and the internal-error paths.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "sdk/stream/GenDCDecoder.h"
#include "tests/gentl/GenTLTestSupport.h"
#include "vezer_izov/modules/GenDCProtocolSupport.h"

namespace {

using namespace GenTLCore;
using Bytes = std::vector<uint8_t>;

// Checks the GenDC descriptor builder against byte images laid out by hand. A test sets defaults
// and flows on a builder, adds components, then compares the built bytes, or single fields picked
// out by offset, with figures worked out beforehand. Field and ContainerHeader write expected
// images and Read takes fields back out, so neither depends on the builder's own serialisation.
// Order matters in the builder calls: the flow table comes before the flow selection, and both
// come before the components that use them. Refused input is told apart by how it shows: a counted
// assertion, a plain false, or a status that stays bad.
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kMono12 = 0x01100005;
constexpr uint32_t kConfidence16 = 0x011000C7;
constexpr uint32_t kCoord3D_ABC32f = 0x026000C0;
constexpr uint32_t kCoord3D_A32f = 0x012000BD;
constexpr uint32_t kCoord3D_B32f = 0x012000BE;
constexpr uint32_t kCoord3D_C32f = 0x012000BF;

// Places a little-endian field into an expected image.
void Field(Bytes& bytes, size_t offset, size_t width, uint64_t value)
{
    // An ASSERT leaves only this helper, not the test that called it: the test is marked failed
    // and goes on with the field unwritten.
    ASSERT_LE(offset + width, bytes.size());
    for (size_t i = 0; i < width; ++i) {
        // Low byte first, whatever the host's byte order: 0x1000 with width 2 at offset 8 stores
        // 0x00 at 8 and 0x10 at 9.
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// The inverse of Field. Width must not exceed 8, since a wider field would shift past the 64-bit
// result.
uint64_t Read(const Bytes& bytes, size_t offset, size_t width)
{
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The loop therefore checks the bound again: a short vector fails the test and its absent
    // bytes count as zero, without a read past the end.
    EXPECT_LE(offset + width, bytes.size());
    uint64_t value = 0;
    for (size_t i = 0; i < width && offset + i < bytes.size(); ++i) {
        value |= static_cast<uint64_t>(bytes[offset + i]) << (8 * i);
    }
    return value;
}

// The container header fields of an expected image.
void ContainerHeader(Bytes& e, uint32_t components, uint64_t data_size, uint64_t data_offset)
{
    // Stored low byte first this gives the characters G, N, D, C, the same four bytes the
    // empty-builder test spells out.
    Field(e, 0, 4, 0x43444E47);
    Field(e, 4, 1, 1);
    Field(e, 8, 2, 0x1000);
    // The header grows by one 8-byte component offset per component: 56 bytes with none, 64 with
    // one.
    Field(e, 12, 4, 56 + 8 * components);
    Field(e, 32, 8, data_size);
    Field(e, 40, 8, data_offset);
    // Taken from the image itself, so the caller must size the vector for the whole descriptor
    // before calling this helper.
    Field(e, 48, 4, e.size());
    Field(e, 52, 4, components);
}

// With no component there are no component offsets, so header size and descriptor size are both 56
// and the data extent is 0 to 0.
TEST(GenDCDescriptorBuilder, EmptyBuilderGivesTheBareContainerHeader)
{
    const Bytes expected = {
        'G',  'N',  'D', 'C', 1,  0, 0, 0,
        0x00, 0x10, 0,   0,   56, 0, 0, 0, // signature, version, type, flags, size
        0,    0,    0,   0,   0,  0, 0, 0, // Id
        0,    0,    0,   0,   0,  0, 0, 0, // VariableFields and reserved
        0,    0,    0,   0,   0,  0, 0, 0, // DataSize
        0,    0,    0,   0,   0,  0, 0, 0, // DataOffset
        56,   0,    0,   0,   0,  0, 0, 0, // DescriptorSize, ComponentCount
    };
    GenDCDescriptorBuilder builder;
    EXPECT_EQ(builder.BuildDescriptor(), expected);
    // A null target writes nothing and returns the length, which lets a caller size its memory
    // first.
    EXPECT_EQ(builder.WriteDescriptor(nullptr), 56u);
    EXPECT_EQ(builder.GetDataStart(), 0u);
    EXPECT_EQ(builder.GetDataEnd(), 0u);
}

// Gives nearly every field a different value, so that a swapped or shifted field shows up in the
// comparison.
TEST(GenDCDescriptorBuilder, OneImageComponentGoldenBytes)
{
    GenDCDescriptorBuilder builder;
    // Ids and timestamp are defaults that a component copies when it is added, so they must be set
    // before AddImageComponent. The builder's id, flags and variable fields belong to the
    // container header instead.
    builder.group_id = 0x0102;
    builder.source_id = 0x0304;
    builder.region_id = 0x0506;
    builder.timestamp = 0x1122334455667788;
    builder.id = 0xA1A2A3A4A5A6A7A8;
    builder.flags = 0x80;
    builder.SetVariableFields(0x0037);
    // Flow starts are the running sum of the sizes before them: flow 0 starts at 0 and flow 1 at
    // 1000. The second size, 4096, moves no start.
    ASSERT_TRUE(builder.SetFlowTable({1000, 4096}));
    ASSERT_TRUE(builder.SelectFlow(1));
    ASSERT_TRUE(builder.AddImageComponent(24, 2400, 4, 640, 480, kMono12));

    // 176 = 56 container header + 8 component offset + 48 component header + 8 part offset + 56
    // for the 2D part header.
    Bytes e(176, 0);
    ContainerHeader(e, 1, 2400, 1024);
    Field(e, 10, 2, 1); // Flags: set, whatever the byte's value
    Field(e, 16, 8, 0xA1A2A3A4A5A6A7A8);
    Field(e, 24, 2, 0x0037);
    Field(e, 56, 8, 64); // ComponentOffset[0]
    // Component header at 64.
    Field(e, 64, 2, 0x2000);
    // The component header size includes its part offsets: 48 + 8 for one part.
    Field(e, 68, 4, 56);
    Field(e, 74, 2, 0x0102);
    Field(e, 76, 2, 0x0304);
    Field(e, 78, 2, 0x0506);
    Field(e, 88, 8, 0x1122334455667788);
    Field(e, 96, 8, 4);
    Field(e, 104, 4, kMono12);
    Field(e, 110, 2, 1);   // PartCount
    Field(e, 112, 8, 120); // PartOffset[0]
    // 2D part header at 120.
    Field(e, 120, 2, 0x4200);
    Field(e, 124, 4, 56);
    Field(e, 128, 4, kMono12);
    Field(e, 134, 2, 1);    // FlowId
    Field(e, 136, 8, 24);   // FlowOffset
    Field(e, 144, 8, 2400); // DataSize
    Field(e, 152, 8, 1024); // DataOffset: flow start 1000 + 24
    Field(e, 160, 4, 640);
    Field(e, 164, 4, 480);
    EXPECT_EQ(builder.BuildDescriptor(), e);

    // Clearing the defaults changes what later components and the header carry.
    builder.ClearIds();
    builder.ClearTimestamp();
    builder.ClearId();
    // The second component takes the cleared defaults, while the first keeps the ones it was added
    // with.
    ASSERT_TRUE(builder.AddImageComponent(0, 8, 1, 2, 2, kMono12));
    const GenDCComponentDesc& second = builder.GetComponents().back();
    EXPECT_EQ(second.GroupId + second.SourceId + second.RegionId, 0);
    EXPECT_EQ(second.Timestamp, 0u);
    // The container Id is read from the builder when the descriptor is built, so clearing it also
    // affects a container that already has components.
    EXPECT_EQ(Read(builder.BuildDescriptor(), 16, 8), 0u);
    EXPECT_EQ(builder.GetComponents().front().GroupId, 0x0102);
}

// The caller gives just an offset and a length; the type id 0x8001, the format 0x01080116 and the
// part type 0x4000 are supplied by the builder.
TEST(GenDCDescriptorBuilder, ChunkComponentInASecondFlow)
{
    GenDCDescriptorBuilder builder;
    ASSERT_TRUE(builder.SetFlowTable({8000, 20000}));
    ASSERT_TRUE(builder.SelectFlow(1));
    ASSERT_TRUE(builder.AddChunkComponent(5000, 100));

    // 184 bytes in all. The chunk part header takes 64 bytes where a 2D one takes 56.
    Bytes e(56 + 8 + 48 + 8 + 64, 0);
    // Data starts at 13000: flow 1 begins at 8000 and the chunk lies 5000 into it.
    ContainerHeader(e, 1, 100, 13000);
    Field(e, 56, 8, 64);
    Field(e, 64, 2, 0x2000);
    Field(e, 68, 4, 56);
    Field(e, 96, 8, 0x8001);
    Field(e, 104, 4, 0x01080116);
    Field(e, 110, 2, 1);
    Field(e, 112, 8, 120);
    Field(e, 120, 2, 0x4000);
    Field(e, 124, 4, 64);
    Field(e, 128, 4, 0x01080116);
    Field(e, 134, 2, 1);
    Field(e, 136, 8, 5000);
    Field(e, 144, 8, 100);
    Field(e, 152, 8, 13000);
    // The chunk length appears twice, in DataSize at 144 and again in the type-specific Size field
    // at 160.
    Field(e, 160, 8, 100); // Size
    EXPECT_EQ(builder.BuildDescriptor(), e);
}

// The extent runs from the lowest part start to the highest part end, so it must not depend on
// which component was added first or on which flow holds it.
TEST(GenDCDescriptorBuilder, DataExtentSpansEveryPartWhateverTheOrder)
{
    GenDCDescriptorBuilder builder;
    ASSERT_TRUE(builder.SetFlowTable({100, 1000}));
    ASSERT_TRUE(builder.SelectFlow(1));
    ASSERT_TRUE(builder.AddImageComponent(500, 50, 1, 5, 10, kMono12)); // 600 .. 650
    ASSERT_TRUE(builder.AddChunkComponent(20, 30));                     // 120 .. 150
    // Selecting a flow affects the components added afterwards; the two already added stay in flow
    // 1.
    ASSERT_TRUE(builder.SelectFlow(0));
    ASSERT_TRUE(builder.AddImageComponent(40, 10, 1, 1, 10, kMono12)); // 40 .. 50
    EXPECT_EQ(builder.GetDataStart(), 40u);
    EXPECT_EQ(builder.GetDataEnd(), 650u);
    const Bytes d = builder.BuildDescriptor();
    // 650 - 40 = 610. The gaps between the parts are counted, although the parts themselves hold
    // just 90 bytes.
    EXPECT_EQ(Read(d, 32, 8), 610u);
    EXPECT_EQ(Read(d, 40, 8), 40u);
    // Three components, each header directly after the previous one's last part header.
    EXPECT_EQ(Read(d, 56, 8), 80u);
    // An image component with one part takes 112 bytes (48 + 8 + 56) and the chunk component 120
    // (48 + 8 + 64). The first component starts at 80, after 56 bytes of header and three 8-byte
    // offsets.
    EXPECT_EQ(Read(d, 64, 8), 80u + 112);
    EXPECT_EQ(Read(d, 72, 8), 80u + 112 + 120);
    EXPECT_EQ(d.size(), 80u + 112 + 120 + 112);
    // 80 + 112 is the second component, 56 more skips its header and single part offset, and 14 is
    // the place of FlowId in a part header.
    EXPECT_EQ(Read(d, 80 + 112 + 56 + 14, 2), 1u);       // the chunk part lies in flow 1
    EXPECT_EQ(Read(d, 80 + 112 + 56 + 16, 8), 20u);      // at offset 20 of it
    EXPECT_EQ(Read(d, 80 + 112 + 120 + 56 + 14, 2), 0u); // the last part lies in flow 0
}

TEST(GenDCDescriptorBuilder, FlowTableAndFlowSelection)
{
    gentl_test::ExpectAssertion("Specified flow ID does not match the current flow table", "SelectFlow");
    gentl_test::ExpectAssertion("Empty flow mapping table specified", "SetFlowTable");
    // From here to the end of the test a failed internal check is counted and its text kept, and
    // the builder call returns false to the test.
    gentl_test::ScopedAssertionHandler counting(&gentl_test::CountingHandler);
    {
        GenDCDescriptorBuilder builder;
        ASSERT_TRUE(builder.SetFlowTable({10, 20, 30}));
        // A table of sizes becomes a table of starts: 0, 0 + 10, 10 + 20. The last size, 30, would
        // give the end of the flows, which is not stored.
        EXPECT_EQ(builder.GetFlowOffsets(), (std::vector<uint64_t>{0, 10, 30}));
        ASSERT_TRUE(builder.SelectFlow(1));
        ASSERT_TRUE(builder.AddImageComponent(0, 4, 1, 2, 2, kMono12));
        EXPECT_EQ(builder.GetComponents()[0].parts[0].DataOffset, 10u);
        ASSERT_TRUE(builder.SelectFlow(2));
        EXPECT_EQ(builder.GetFlowStart(), 30u);

        // A table is set: an unknown flow is refused and the current flow stays.
        EXPECT_FALSE(builder.SelectFlow(3));
        EXPECT_EQ(gentl_test::g_assertions_seen.load(), 1);
        EXPECT_EQ(gentl_test::g_last_assertion, "Specified flow ID does not match the current flow table");
        EXPECT_EQ(builder.GetFlowId(), 2);
        EXPECT_EQ(builder.GetFlowStart(), 30u);
        EXPECT_EQ(builder.GetFlowOffsets().size(), 3u);
        // Choosing an unknown flow is reported by the assertion and the false result; it does not
        // put the builder into the failed state that stops descriptors.
        EXPECT_EQ(builder.GetStatus(), GC_ERR_SUCCESS);
    }
    // Cleared because the cases below must raise no assertion, and the check after the loop
    // expects a count of 0.
    gentl_test::g_assertions_seen = 0;

    // One flow selection on a fresh builder, with the starts it must leave behind.
    struct Case {
        const char* name;
        std::vector<uint64_t> table; // empty: none set
        bool skip;
        uint16_t flow;
        std::vector<uint64_t> offsets_after;
        uint64_t start_after;
    };
    // Without a table, or with the check skipped, an unknown flow extends the list with zero
    // starts up to its number. With sizes 10 and 20 the starts are 0 and 10; selecting flow 4
    // appends three zeros, and flow 4 itself starts at 0.
    const Case cases[] = {
        {"never had a table", {}, false, 1, {0, 0}, 0},
        {"never had a table, far flow", {}, false, 3, {0, 0, 0, 0}, 0},
        {"check skipped without a table", {}, true, 2, {0, 0, 0}, 0},
        {"check skipped with a table", {10, 20}, true, 4, {0, 10, 0, 0, 0}, 0},
        {"check skipped, flow in the table", {10, 20}, true, 1, {0, 10}, 10},
        {"flow 0 always exists", {}, false, 0, {0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GenDCDescriptorBuilder builder;
        // An empty table cannot be passed to SetFlowTable, where it is an internal error, so in
        // these cases the call is left out.
        if (!c.table.empty()) {
            ASSERT_TRUE(builder.SetFlowTable(c.table));
        }
        if (c.skip) {
            builder.SkipFlowTableCheck();
        }
        ASSERT_TRUE(builder.SelectFlow(c.flow));
        EXPECT_EQ(builder.GetFlowId(), c.flow);
        EXPECT_EQ(builder.GetFlowOffsets(), c.offsets_after);
        EXPECT_EQ(builder.GetFlowStart(), c.start_after);
        ASSERT_TRUE(builder.AddChunkComponent(7, 1));
        EXPECT_EQ(builder.GetComponents()[0].parts[0].FlowId, c.flow);
        // The absolute offset is the flow's start plus the offset within the flow: 10 + 7 = 17 for
        // the case whose flow is in the table, 7 for the others.
        EXPECT_EQ(builder.GetComponents()[0].parts[0].DataOffset, c.start_after + 7);
    }
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 0);

    // An empty table is an internal error and leaves the table as it was.
    GenDCDescriptorBuilder builder;
    // Gives starts 0 and 5, which must still be there after the refused empty table below.
    ASSERT_TRUE(builder.SetFlowTable({5, 6}));
    EXPECT_FALSE(builder.SetFlowTable({}));
    EXPECT_EQ(gentl_test::g_last_assertion, "Empty flow mapping table specified");
    EXPECT_EQ(builder.GetFlowOffsets(), (std::vector<uint64_t>{0, 5}));
}

// Covers the lookup by itself first, then its use by AddPlanarImageComponent, where a format of 0
// asks for the lookup and another value overrides it.
TEST(GenDCDescriptorBuilder, PlanarFormatLookup)
{
    gentl_test::ExpectAssertion("Inconsistent planar image description", "AddPlanarImageComponent");
    // A planar value of 0 means that the list of plane formats has no planar counterpart.
    struct Case {
        std::vector<uint32_t> planes;
        uint32_t planar;
    };
    const Case cases[] = {
        {{0x010800C9, 0x010800CD, 0x010800D1}, 0x02180021},
        {{0x010A00CA, 0x010A00CE, 0x010A00D2}, 0x02300022},
        {{0x010C00CB, 0x010C00CF, 0x010C00D3}, 0x02300023},
        {{0x011000CC, 0x011000D0, 0x011000D4}, 0x02300024},
        {{0x010800AF, 0x010800B0, 0x010800B1}, 0x021800B3},
        {{0x010A00D5, 0x010A00D6, 0x010A00D7}, 0x021E00DC},
        {{0x010C00D8, 0x010C00D9, 0x010C00DA}, 0x022400DF},
        {{0x011000B6, 0x011000B7, 0x011000B8}, 0x023000BA},
        {{0x012000BD, 0x012000BE, 0x012000BF}, 0x026000C1},
        {{0x010800AF, 0x010800B1}, 0x021000B5},
        {{0x010A00D5, 0x010A00D7}, 0x021400F1},
        {{0x010C00D8, 0x010C00DA}, 0x021800F3},
        {{0x011000B6, 0x011000B8}, 0x022000BC},
        {{0x012000BD, 0x012000BF}, 0x024000C3},
        // Only exact lists match: other orders, prefixes, extensions and the empty list do not.
        {{0x012000BE, 0x012000BD, 0x012000BF}, 0},
        {{0x012000BD, 0x012000BE}, 0},
        {{0x012000BD, 0x012000BE, 0x012000BF, 0x012000BF}, 0},
        {{0x012000BD}, 0},
        {{}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PlanarFormatOf(c.planes), c.planar) << "planes " << c.planes.size();
    }

    GenDCDescriptorBuilder builder;
    // Three planes of 96 bytes each at their own offsets. The last argument is 0, so the
    // component's format has to come from the three plane formats.
    ASSERT_TRUE(builder.AddPlanarImageComponent({0, 96, 192}, 96, 4, 4, 2,
                                                {kCoord3D_A32f, kCoord3D_B32f, kCoord3D_C32f}, 0));
    // The reference is used only before the next successful add, because a growing list may move
    // its elements.
    const GenDCComponentDesc& c = builder.GetComponents().at(0);
    // The component carries the planar format, while each part below keeps the format of its own
    // plane.
    EXPECT_EQ(c.Format, 0x026000C1u);
    ASSERT_EQ(c.parts.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(c.parts[i].HeaderType, 0x4200);
        EXPECT_EQ(c.parts[i].FlowOffset, 96 * i);
        EXPECT_EQ(c.parts[i].DataSize, 96u);
        EXPECT_EQ(c.parts[i].Format, (std::vector<uint32_t>{kCoord3D_A32f, kCoord3D_B32f, kCoord3D_C32f}[i]));
    }
    const Bytes d = builder.BuildDescriptor();
    // 304 bytes: 56 + 8 for the container, 48 + 24 for the component header with three part
    // offsets, 168 for three 2D part headers.
    ASSERT_EQ(d.size(), 56u + 8 + 48 + 3 * 8 + 3 * 56);
    EXPECT_EQ(Read(d, 64 + 46, 2), 3u);
    // The third part offset lies at 64 + 48 + 16 = 128. Its value is 248: component start 64, 72
    // bytes of component header, then two part headers of 56.
    EXPECT_EQ(Read(d, 64 + 48 + 16, 8), 64u + 72 + 56 + 56); // PartOffset[2]
    EXPECT_EQ(Read(d, 32, 8), 288u);

    // The order B, A, C has no planar format: nothing is added.
    EXPECT_FALSE(builder.AddPlanarImageComponent({0, 96, 192}, 96, 4, 4, 2,
                                                 {kCoord3D_B32f, kCoord3D_A32f, kCoord3D_C32f}, 0));
    // A format given by the caller is taken as it is.
    EXPECT_TRUE(
        builder.AddPlanarImageComponent({0, 96}, 96, 4, 4, 2, {kCoord3D_B32f, kCoord3D_A32f}, 0x12345678));
    // Two, not three: the attempt in the order B, A, C left no component behind.
    EXPECT_EQ(builder.GetComponents().size(), 2u);
    EXPECT_EQ(builder.GetComponents()[1].Format, 0x12345678u);
    // A lookup that finds nothing yields false but no lasting error, so the builder stays usable.
    EXPECT_EQ(builder.GetStatus(), GC_ERR_SUCCESS);

    // Needed for the next call alone: two offsets with one format contradict each other, which is
    // an internal error and not just a format without a planar counterpart.
    gentl_test::ScopedAssertionHandler counting(&gentl_test::CountingHandler);
    EXPECT_FALSE(builder.AddPlanarImageComponent({0, 96}, 96, 4, 4, 2, {kCoord3D_A32f}, 0));
    EXPECT_EQ(gentl_test::g_last_assertion, "Inconsistent planar image description");
    EXPECT_EQ(builder.GetComponents().size(), 2u);
}

// The table lists flow sizes, not starts: a 16-byte header with the total size at byte 4 and the
// flow count at byte 12, then 8 bytes per flow. Two flows give 16 + 2 * 8 = 32.
TEST(GenDCDescriptorBuilder, FlowMappingTable)
{
    const Bytes two = {0x00, 0x70, 0, 0, 32, 0, 0, 0, 1,   0, 0, 0, 2, 0, 0, 0,
                       100,  0,    0, 0, 0,  0, 0, 0, 200, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(BuildFlowMappingTable({100, 200}), two);
    // An empty list is accepted here and gives the bare 16-byte header with count 0, whereas the
    // builder's SetFlowTable refuses one.
    const Bytes none = {0x00, 0x70, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(BuildFlowMappingTable({}), none);
    const Bytes big = BuildFlowMappingTable({kMax64});
    ASSERT_EQ(big.size(), 24u);
    // The largest 64-bit size must come through without being cut to 32 bits.
    EXPECT_EQ(Read(big, 16, 8), kMax64);
}

// The announcement of a sensor producer: intensity, confidence and range images of W x H points,
// then optionally a 56-byte chunk, all in flow 1 after the descriptor in flow 0.  Sized first by a
// builder without a flow table, then built with the flow sizes, as the producer does.
struct ProductShape {
    // Also the size of flow 0, since the descriptor is all that flow 0 holds.
    uint64_t descriptor_size = 0;
    std::vector<uint64_t> flow_sizes;
    Bytes flow_table;
    Bytes descriptor;
};

// Run on both the sizing builder and the real one, so the two passes describe the same components.
// Its ASSERTs leave just this helper, and the caller continues after a failure.
void AddProductComponents(GenDCDescriptorBuilder& builder, uint64_t w, uint64_t h, bool chunk)
{
    // The images are packed back to back with 2, 2 and 12 bytes per point, 16 in all. For 4 x 2
    // points n is 8: the images start at 0, 16 and 32, and the chunk at 128.
    const uint64_t n = w * h;
    ASSERT_TRUE(builder.SelectFlow(1));
    ASSERT_TRUE(builder.AddImageComponent(0, 2 * n, 1, uint32_t(w), uint32_t(h), kMono12));
    ASSERT_TRUE(builder.AddImageComponent(2 * n, 2 * n, 6, uint32_t(w), uint32_t(h), kConfidence16));
    ASSERT_TRUE(builder.AddImageComponent(4 * n, 12 * n, 4, uint32_t(w), uint32_t(h), kCoord3D_ABC32f));
    if (chunk) {
        ASSERT_TRUE(builder.AddChunkComponent(16 * n, 56));
    }
}

// Breaks a circle: the data offsets depend on the descriptor's size, which is known only once the
// components are described. The first pass yields the size, the second the offsets. This works
// because the length depends on the number and type of parts and not on the values in them.
ProductShape BuildProductShape(uint64_t w, uint64_t h, bool chunk, uint16_t variable_fields)
{
    ProductShape shape;
    GenDCDescriptorBuilder sizing; // no flow table: selecting flow 1 must still work
    AddProductComponents(sizing, w, h, chunk);
    shape.descriptor_size = sizing.WriteDescriptor(nullptr);
    // 64 bytes are set aside for the 56-byte chunk, so flow 1 ends 8 bytes after the last data.
    // For 4 x 2 points with a chunk that is 128 + 64 = 192. The truncation check further down
    // therefore drops 9 bytes in chunk mode to lose one byte of data.
    shape.flow_sizes = {shape.descriptor_size, 16 * w * h + (chunk ? 64 : 0)};
    shape.flow_table = BuildFlowMappingTable(shape.flow_sizes);

    GenDCDescriptorBuilder builder;
    builder.SetVariableFields(variable_fields);
    // EXPECT, because this function returns a value and ASSERT would not compile in it.
    EXPECT_TRUE(builder.SetFlowTable(shape.flow_sizes));
    AddProductComponents(builder, w, h, chunk);
    shape.descriptor = builder.BuildDescriptor();
    return shape;
}

// Parses the builder's output with the SDK's decoder, so the two sides must agree on the layout
// and not just on the constants in this file.
TEST(GenDCDescriptorBuilder, ProductShapeIsReadBackByTheSdkParser)
{
    struct Case {
        bool chunk;
        uint64_t descriptor_size;
        uint64_t data_size;
        std::vector<uint64_t> offsets;
        std::vector<uint64_t> sizes;
    };
    // 544 = 56 + 4 * 8 + 3 * 112 + 120; without the chunk 416 = 56 + 3 * 8 + 3 * 112. The offsets
    // are absolute: with a chunk flow 1 starts at 544, so the range image lies at 544 + 32 = 576
    // and the chunk at 544 + 128 = 672.
    const Case cases[] = {
        {true, 544, 192, {544, 560, 576, 672}, {16, 16, 96, 56}},
        {false, 416, 128, {416, 432, 448}, {16, 16, 96}},
    };
    // Indexed by component, in the order AddProductComponents adds them. With chunk mode off the
    // fourth entry goes unused.
    const uint64_t type_ids[] = {1, 6, 4, 0x8001};
    const uint32_t formats[] = {kMono12, kConfidence16, kCoord3D_ABC32f, 0x01080116};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk ? "chunk mode on" : "chunk mode off");
        const ProductShape shape = BuildProductShape(4, 2, c.chunk, 55);
        EXPECT_EQ(shape.descriptor_size, c.descriptor_size);
        EXPECT_EQ(shape.flow_sizes, (std::vector<uint64_t>{c.descriptor_size, c.data_size}));
        ASSERT_EQ(shape.flow_table.size(), 32u);
        EXPECT_EQ(Read(shape.flow_table, 16, 8), c.descriptor_size);
        EXPECT_EQ(Read(shape.flow_table, 24, 8), c.data_size);
        ASSERT_EQ(shape.descriptor.size(), c.descriptor_size);
        EXPECT_EQ(Read(shape.descriptor, 24, 2), 55u);
        // The variable fields change two bytes of the header, not the length.
        EXPECT_EQ(BuildProductShape(4, 2, c.chunk, 0).descriptor.size(), c.descriptor_size);

        // The whole container: the descriptor in flow 0, zeros for the data in flow 1.
        Bytes container(c.descriptor_size + c.data_size, 0);
        std::memcpy(container.data(), shape.descriptor.data(), shape.descriptor.size());
        GenDCDecoder decoder;
        ASSERT_TRUE(decoder.Parse(container.data(), uint32_t(container.size())));
        const auto components = decoder.GetComponents();
        // ASSERT, since the loop below indexes the expected offsets and sizes by component number.
        ASSERT_EQ(components.size(), c.offsets.size());
        for (size_t i = 0; i < components.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(components[i]->GetTypeId(), type_ids[i]);
            EXPECT_EQ(components[i]->GetFormat(), formats[i]);
            const auto parts = components[i]->GetParts();
            ASSERT_EQ(parts.size(), 1u);
            // The decoder hands out pointers into the caller's buffer, so the container must
            // outlive the use of its parts.
            EXPECT_EQ(parts[0]->GetData(), container.data() + c.offsets[i]);
            EXPECT_EQ(parts[0]->GetDataSize(), c.sizes[i]);
            EXPECT_EQ(parts[0]->GetFormat(), formats[i]);
            if (i < 3) {
                // The cast tells which part class the decoder chose from the header type; null
                // means it took the part for another kind.
                const auto* image = dynamic_cast<const GenDCPart2D*>(parts[0].get());
                ASSERT_NE(image, nullptr);
                EXPECT_EQ(image->GetSizeX(), 4u);
                EXPECT_EQ(image->GetSizeY(), 2u);
            } else {
                const auto* chunk = dynamic_cast<const GenDCPartChunk*>(parts[0].get());
                ASSERT_NE(chunk, nullptr);
                EXPECT_EQ(chunk->GetSize(), 56u);
            }
        }
        // One byte short of the data, the container no longer holds it.
        EXPECT_FALSE(decoder.Parse(container.data(), uint32_t(container.size() - (c.chunk ? 9 : 1))));
    }
}

// With zero points the images have size 0 and share offset 0 with the chunk. All four components
// must still be described, so the descriptor keeps its 544 bytes.
TEST(GenDCDescriptorBuilder, ZeroScanSizeStillGivesACompleteDescriptor)
{
    const ProductShape shape = BuildProductShape(0, 0, true, 55);
    EXPECT_EQ(shape.flow_sizes, (std::vector<uint64_t>{544, 64}));
    Bytes container(544 + 64, 0);
    std::memcpy(container.data(), shape.descriptor.data(), shape.descriptor.size());
    GenDCDecoder decoder;
    ASSERT_TRUE(decoder.Parse(container.data(), uint32_t(container.size())));
    EXPECT_EQ(decoder.GetComponents().size(), 4u);
}

// Descriptions from outside figures that the container cannot carry are refused, and the builder
// then gives no descriptor at all; the boundary values themselves are accepted.
TEST(GenDCDescriptorBuilder, UnrepresentableDescriptionsAreRefused)
{
    // Puts flow 1 at 2^64 - 16, so that small offsets and sizes reach the limit of 64-bit
    // arithmetic.
    constexpr uint64_t kHighStart = kMax64 - 15; // flow 1 starts 16 bytes below 2^64
    struct Case {
        const char* name;
        // Holds lambdas without captures, which convert to plain function pointers. The result is
        // that of the builder call under test.
        bool (*add)(GenDCDescriptorBuilder&);
        bool accepted;
    };
    // The end of a part is start + offset + size and must itself fit in 64 bits. From 2^64 - 16,
    // offset 8 with size 7 ends at 2^64 - 1 and is accepted; size 8 would wrap to 0 and is
    // refused. An offset of 16 wraps even with no data.
    const Case cases[] = {
        {"offset reaches the end of the address space",
         [](GenDCDescriptorBuilder& b) { return b.AddImageComponent(15, 0, 1, 1, 1, kMono12); }, true},
        {"offset past the end",
         [](GenDCDescriptorBuilder& b) { return b.AddImageComponent(16, 0, 1, 1, 1, kMono12); }, false},
        {"offset far past the end",
         [](GenDCDescriptorBuilder& b) { return b.AddImageComponent(kMax64, 0, 1, 1, 1, kMono12); }, false},
        {"data ends at the last byte",
         [](GenDCDescriptorBuilder& b) { return b.AddImageComponent(8, 7, 1, 1, 1, kMono12); }, true},
        {"data ends past the last byte",
         [](GenDCDescriptorBuilder& b) { return b.AddImageComponent(8, 8, 1, 1, 1, kMono12); }, false},
        {"huge data size",
         [](GenDCDescriptorBuilder& b) { return b.AddImageComponent(0, kMax64, 1, 1, 1, kMono12); }, false},
        {"one plane of three past the end",
         [](GenDCDescriptorBuilder& b) {
             // The first two planes end 4 and 8 bytes into the flow and fit; the third would end
             // at 16 and wrap. The whole component is refused, with no plane of it kept.
             return b.AddPlanarImageComponent({0, 4, 12}, 4, 1, 1, 1,
                                              {kCoord3D_A32f, kCoord3D_B32f, kCoord3D_C32f}, 0);
         },
         false},
        {"chunk at the edge", [](GenDCDescriptorBuilder& b) { return b.AddChunkComponent(0, 15); }, true},
        {"chunk past the edge", [](GenDCDescriptorBuilder& b) { return b.AddChunkComponent(1, 15); }, false},
        {"chunk longer than its 32-bit size",
         [](GenDCDescriptorBuilder& b) {
             b.SkipFlowTableCheck();
             // Flow 0 starts at 0, so 2^32 bytes fit easily into 64 bits and the refusal can come
             // only from the chunk's 32-bit size limit.
             return b.SelectFlow(0) && b.AddChunkComponent(0, uint64_t(1) << 32);
         },
         false},
        {"chunk of the longest 32-bit size",
         [](GenDCDescriptorBuilder& b) {
             b.SkipFlowTableCheck();
             return b.SelectFlow(0) && b.AddChunkComponent(0, 0xFFFFFFFFu);
         },
         true},
        {"flow sizes whose sums wrap",
         [](GenDCDescriptorBuilder& b) {
             // The starts would be 0, 2^63 and 2^64, and the last one wraps to 0.
             return b.SetFlowTable({uint64_t(1) << 63, uint64_t(1) << 63, 1});
         },
         false},
        {"flow sizes up to the last byte",
         [](GenDCDescriptorBuilder& b) {
             // Accepted because only the starts, 0 and 2^64 - 1, have to be representable; the end
             // of the last flow is not computed.
             return b.SetFlowTable({kMax64, kMax64});
         },
         true},
        {"more planes than a component can count",
         [](GenDCDescriptorBuilder& b) {
             // PartCount is a 16-bit field, so 65535 is the most it can hold. The component format
             // is given explicitly, which keeps the planar lookup from deciding the result.
             return b.AddPlanarImageComponent(std::vector<uint64_t>(65536, 0), 1, 1, 1, 1,
                                              std::vector<uint32_t>(65536, kMono12), kMono12);
         },
         false},
        {"as many planes as a component can count",
         [](GenDCDescriptorBuilder& b) {
             return b.AddPlanarImageComponent(std::vector<uint64_t>(65535, 0), 1, 1, 1, 1,
                                              std::vector<uint32_t>(65535, kMono12), kMono12);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new builder per case, because a refusal lasts for the rest of the builder's life.
        GenDCDescriptorBuilder builder;
        ASSERT_TRUE(builder.SetFlowTable({kHighStart, 16}));
        ASSERT_TRUE(builder.SelectFlow(1));
        // Taken before the call under test: its 56 bytes show below that the builder did give a
        // descriptor until the refusal.
        const Bytes before = builder.BuildDescriptor();
        EXPECT_EQ(c.add(builder), c.accepted);
        // A value no call would produce, and a filled area: both must come back unchanged from a
        // refused write.
        size_t size = 12345;
        Bytes area(1 << 20, 0xAA);
        if (c.accepted) {
            EXPECT_EQ(builder.GetStatus(), GC_ERR_SUCCESS);
            const Bytes d = builder.BuildDescriptor();
            ASSERT_GE(d.size(), 56u);
            EXPECT_EQ(Read(d, 48, 4), d.size());
            // DataOffset plus DataSize must reach the end the builder reports, without wrapping.
            EXPECT_EQ(Read(d, 40, 8) + Read(d, 32, 8), builder.GetDataEnd());
            continue;
        }
        // Nothing was recorded, and no descriptor comes out any more.
        EXPECT_EQ(builder.GetStatus(), GC_ERR_INVALID_PARAMETER);
        EXPECT_EQ(builder.GetComponents().size(), 0u);
        EXPECT_EQ(before.size(), 56u);
        EXPECT_TRUE(builder.BuildDescriptor().empty());
        EXPECT_EQ(builder.WriteDescriptor(nullptr), 0u);
        EXPECT_EQ(builder.WriteDescriptor(area.data()), 0u);
        // The status takes precedence over the buffer: the area is large enough, yet the call
        // fails and leaves the size alone. A buffer that is merely too short does get the required
        // size.
        EXPECT_EQ(builder.WriteDescriptor(area.data(), area.size(), size), GC_ERR_INVALID_PARAMETER);
        EXPECT_EQ(size, 12345u);
        EXPECT_EQ(area, Bytes(1 << 20, 0xAA));
        // A later valid description does not revive it.
        EXPECT_TRUE(builder.AddChunkComponent(0, 1));
        EXPECT_TRUE(builder.BuildDescriptor().empty());
    }
}

// No flow table is set and no flow selected, so the image goes into flow 0 at start 0.
TEST(GenDCDescriptorBuilder, WritingIntoCallerMemory)
{
    GenDCDescriptorBuilder builder;
    builder.SetVariableFields(7);
    ASSERT_TRUE(builder.AddImageComponent(0, 16, 1, 4, 2, kMono12));
    const Bytes built = builder.BuildDescriptor();
    ASSERT_EQ(built.size(), 176u);

    // Null area: the size only.  Short area: refused, nothing written.  Exact area: the descriptor.
    size_t size = 0;
    EXPECT_EQ(builder.WriteDescriptor(nullptr, 0, size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 176u);
    Bytes area(200, 0xAA);
    size = 0;
    // One byte short of 176. The required size is still reported, so the caller can allocate and
    // try again.
    EXPECT_EQ(builder.WriteDescriptor(area.data(), 175, size), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 176u);
    EXPECT_EQ(area, Bytes(200, 0xAA));
    EXPECT_EQ(builder.WriteDescriptor(area.data(), 176, size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 176u);
    for (size_t i = 176; i < area.size(); ++i) {
        ASSERT_EQ(area[i], 0xAA) << "byte " << i << " lies past the descriptor";
    }

    // Fields only: the reserved bytes keep what the caller had there.
    const std::vector<std::pair<size_t, size_t>> unwritten = {
        {7, 8}, {26, 32}, {64 + 8, 64 + 10}, {64 + 44, 64 + 46}, {120 + 12, 120 + 14}, {120 + 52, 120 + 56},
    };
    // BuildDescriptor returns zeros in the reserved bytes, while writing into caller memory skips
    // them. A caller that needs zeros there has to clear its memory first.
    for (size_t i = 0; i < 176; ++i) {
        bool reserved = false;
        for (const auto& [from, to] : unwritten) {
            // The ranges are half-open: {7, 8} covers byte 7 alone.
            reserved = reserved || (i >= from && i < to);
        }
        EXPECT_EQ(area[i], reserved ? 0xAA : built[i]) << "byte " << i;
    }
}

// Calls WritePartHeader directly, since the Add methods offer no way to choose a part type or a
// width that does not suit it.
TEST(GenDCDescriptorBuilder, PartHeadersOfEveryType)
{
    gentl_test::ExpectAssertion("part.size_x == 1", "WritePartHeader");
    gentl_test::ExpectAssertion("Non-recognized part type while building descriptor", "WritePartHeader");
    gentl_test::ScopedAssertionHandler counting(&gentl_test::CountingHandler);
    GenDCDescriptorBuilder builder;
    struct Case {
        uint16_t type;
        uint32_t size_x;
        uint64_t size;
        const char* assertion; // null: none
    };
    // 0x4100 with a width of 2 raises the assertion but is still written in full, 64 bytes. The
    // unknown type 0x4300 gives the 40 bytes common to all parts and nothing after them.
    const Case cases[] = {
        {0x4000, 1, 64, nullptr},
        {0x4100, 1, 64, nullptr},
        {0x4200, 7, 56, nullptr},
        {0x4100, 2, 64, "part.size_x == 1"},
        {0x4300, 1, 40, "Non-recognized part type while building descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        gentl_test::g_assertions_seen = 0;
        GenDCPartDesc part;
        part.HeaderType = c.type;
        part.size_x = c.size_x;
        // One member serves two layouts: a 32-bit height after the width in a 2D header, a 64-bit
        // length in the 0x4000 and 0x4100 headers. 300 needs more than one byte, so a field cut
        // too short would show.
        part.size_y = 300;
        part.padding = 9;
        part.Format = kMono12;
        part.FlowId = 3;
        part.FlowOffset = 11;
        part.DataSize = 12;
        part.DataOffset = 13;
        EXPECT_EQ(builder.WritePartHeader(nullptr, 0, part), c.size);
        // The header is written at offset 8, so a field at n in the header is read at 8 + n below;
        // FlowId at 14 is read at 22.
        Bytes area(8 + 64, 0);
        EXPECT_EQ(builder.WritePartHeader(area.data(), 8, part), c.size);
        // Two, because the sizing call with a null area runs the same checks as the call that
        // writes.
        EXPECT_EQ(gentl_test::g_assertions_seen.load(), c.assertion ? 2 : 0);
        if (c.assertion) {
            EXPECT_EQ(gentl_test::g_last_assertion, c.assertion);
        }
        // The common fields are written whatever the type.
        EXPECT_EQ(Read(area, 8, 2), c.type);
        EXPECT_EQ(Read(area, 12, 4), c.size);
        EXPECT_EQ(Read(area, 16, 4), kMono12);
        EXPECT_EQ(Read(area, 22, 2), 3u);
        EXPECT_EQ(Read(area, 24, 8), 11u);
        EXPECT_EQ(Read(area, 32, 8), 12u);
        EXPECT_EQ(Read(area, 40, 8), 13u);
        if (c.type == 0x4200) {
            EXPECT_EQ(Read(area, 48, 4), 7u);
            EXPECT_EQ(Read(area, 52, 4), 300u);
            EXPECT_EQ(Read(area, 56, 2), 9u);
        } else if (c.size == 64) {
            EXPECT_EQ(Read(area, 48, 8), 300u);
        } else {
            // For the unknown type the 24 bytes after the common fields must stay as they were.
            EXPECT_EQ(Bytes(area.begin() + 48, area.end()), Bytes(24, 0));
        }
    }
}

} // namespace
