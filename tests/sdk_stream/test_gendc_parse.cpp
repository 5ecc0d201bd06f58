// Parsing GenDC containers in place: header checks, components, parts by type, chunks read from the
// end of their region, and every bad size or offset refused without reading outside the container.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sdk/stream/GenDCDecoder.h"
#include "tests/sdk_stream/GenDCBuilder.h"
#include "tools/emulator/GenDCScan.h"

using namespace gendctest;

namespace {

// Intensity (2-D), a 1-D part, and a metadata component with one chunk part.
Built sample()
{
    // The image is 4 x 3 with 2 bytes per pixel, so its data takes 24 bytes.
    ComponentSpec intensity{1, 0x01100005, {imagePart(4, 3)}};
    PartSpec oneD;
    oneD.headerType = 0x4100;
    oneD.headerSize = 64;
    oneD.format = 0x01080001;
    oneD.data = {1, 2, 3, 4, 5};
    oneD.size = 5;
    ComponentSpec raw{2, 0x01080001, {oneD}};
    ComponentSpec meta{
        0x8001,
        0x01080116,
        {chunkPart(chunkRegion({{0x11, {9, 9, 9}}, {0x43523332, std::vector<uint8_t>(8, 0)}}))}};
    // Components are indexed 0 to 2 in this order, and the table below uses those indices. The
    // chunk region is 27 bytes: 3 data bytes and 8 for id and length, then 8 data bytes and 8
    // more. That is why a chunk part size of 28 is one too many, and why the first chunk's length
    // sits at offset 7.
    return build({intensity, raw, meta}, 77);
}

struct ParseCase {
    const char* name;
    // Makes one kind of damage to a fresh sample. In the container header, byte 12 is the header
    // size, 32 the data size, 40 the data offset, 52 the component count and 56 the first
    // component offset. In a component, 4 is the header size, 46 the part count and 48 the first
    // part offset. In a part, 4 is the header size, 8 the format, 24 the data size and 32 the data
    // offset.
    std::function<void(Built&)> mutate;
    bool ok;
    // A fault in the container header leaves 0. A fault inside a component keeps 77, because the
    // container header was accepted before it.
    uint64_t id;            // GetId after the parse
    // One bad component makes Parse return false but does not discard the others, so such cases
    // keep 2 of 3.
    size_t components;      // components kept
    // Must not be null, since its first character is read to tell the silent cases apart. The
    // number in the brackets is the part's format printed as a signed decimal: 0x01100005 gives
    // 17825797.
    const char* stderrLine; // expected on standard error, or "" for none
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, ResultIdComponentsAndLines)
{
    const ParseCase& c = GetParam();
    Built b = sample();
    // The past-the-end offsets miss by a single byte: size - 47 leaves 47 bytes for a 48-byte
    // component header, and size - 39 leaves 39 for the 40 bytes common to the part headers.
    c.mutate(b);
    GenDCDecoder decoder;
    testing::internal::CaptureStderr();
    const bool ok = decoder.Parse(b.bytes.data(), static_cast<uint32_t>(b.bytes.size()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(decoder.GetId(), c.id);
    EXPECT_EQ(decoder.GetComponents().size(), c.components);
    // The whole captured output is compared, so an extra line fails the case as well as a missing
    // one.
    if (c.stderrLine[0] == '\0')
        EXPECT_EQ(err, "");
    else
        EXPECT_EQ(err, std::string(c.stderrLine) + "\n");
}

// Header sizes one byte short, offsets one past the end, negative offsets, unknown types.
const ParseCase kCases[] = {
    {"valid", [](Built&) {}, true, 77, 3, ""},
    {"shorter_than_header", [](Built& b) { b.bytes.resize(55); }, false, 0, 0, ""},
    {"wrong_signature", [](Built& b) { b.bytes[0] = 'X'; }, false, 0, 0, ""},
    {"container_header_type", [](Built& b) { put16(b.bytes, 8, 0x1001); }, false, 0, 0, ""},
    {"header_size_one_short", [](Built& b) { put32(b.bytes, 12, 56 + 8 * 3 - 1); }, false, 0, 0, ""},
    {"component_count_past_end", [](Built& b) { put32(b.bytes, 52, 0x20000000); }, false, 0, 0, ""},
    {"component_count_zero", [](Built& b) { put32(b.bytes, 52, 0); }, true, 77, 0, ""},
    {"data_offset_negative", [](Built& b) { put64(b.bytes, 40, UINT64_MAX); }, false, 0, 0, ""},
    {"data_size_one_past_end", [](Built& b) { put64(b.bytes, 32, b.bytes.size() - b.dataOffsets[0][0] + 1); },
     false, 0, 0, ""},
    {"data_offset_one_past_end",
     [](Built& b) {
         // With a data size of 0, the offset alone can cause the refusal.
         put64(b.bytes, 32, 0);
         put64(b.bytes, 40, b.bytes.size() + 1);
     },
     false, 0, 0, ""},
    {"data_size_wraps",
     [](Built& b) {
         // 16 + (2^64 - 9) wraps to 7, which lies inside the container, so a check that simply
         // added the two would accept it.
         put64(b.bytes, 40, 16);
         put64(b.bytes, 32, UINT64_MAX - 8);
     },
     false, 0, 0, ""},
    {"component_offset_negative", [](Built& b) { put64(b.bytes, 56, UINT64_MAX); }, false, 77, 2, ""},
    {"component_offset_past_end", [](Built& b) { put64(b.bytes, 56, b.bytes.size() - 47); }, false, 77, 2,
     ""},
    {"component_header_type", [](Built& b) { put16(b.bytes, b.componentOffsets[1], 0x2001); }, false, 77, 2,
     ""},
    {"component_header_size_one_short",
     [](Built& b) { put32(b.bytes, b.componentOffsets[0] + 4, 48 + 8 - 1); }, false, 77, 2, ""},
    {"part_count_past_end",
     [](Built& b) {
         // 65535 parts need a header of 48 + 8 * 65535 = 524328 bytes. The huge header size set
         // next covers that, so the refusal has to come from the end of the container.
         put16(b.bytes, b.componentOffsets[2] + 46, 0xFFFF);
         put32(b.bytes, b.componentOffsets[2] + 4, 0xFFFFFFFF);
     },
     false, 77, 2, ""},
    {"part_offset_past_end",
     [](Built& b) { put64(b.bytes, b.componentOffsets[0] + 48, b.bytes.size() - 39); }, false, 77, 2, ""},
    {"part_offset_negative", [](Built& b) { put64(b.bytes, b.componentOffsets[0] + 48, 1ull << 63); }, false,
     77, 2, ""},
    {"part_data_past_end", [](Built& b) { put64(b.bytes, b.partOffsets[0][0] + 24, b.bytes.size()); }, false,
     77, 2, "[GENDCDecoder Error] Part Decoding. Consistency Check failed. Part: [17825797]"},
    {"part_data_offset_negative",
     [](Built& b) {
         // The format 0xFFFFFFFE makes the expected line show -2, proving the number is printed as
         // signed.
         put32(b.bytes, b.partOffsets[1][0] + 8, 0xFFFFFFFE);
         put64(b.bytes, b.partOffsets[1][0] + 32, UINT64_MAX);
     },
     false, 77, 2, "[GENDCDecoder Error] Part Decoding. Consistency Check failed. Part: [-2]"},
    {"unknown_part_type", [](Built& b) { put16(b.bytes, b.partOffsets[1][0], 0x4300); }, false, 77, 2,
     "[GENDCDecoder Error] Part Decoding. Invalid Part Type. Part: [17301505]"},
    {"2d_header_size_48", [](Built& b) { put32(b.bytes, b.partOffsets[0][0] + 4, 48); }, false, 77, 2, ""},
    {"1d_header_size_63", [](Built& b) { put32(b.bytes, b.partOffsets[1][0] + 4, 63); }, false, 77, 2, ""},
    {"chunk_size_above_data_size", [](Built& b) { put64(b.bytes, b.partOffsets[2][0] + 40, 28); }, false, 77,
     2, ""},
    {"chunk_length_above_rest", [](Built& b) { put32(b.bytes, b.dataOffsets[2][0] + 7, 100); }, false, 77, 2,
     ""},
};

// The case name becomes part of the test name, so gtest needs it to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Parse, ParseTable, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(GenDCParse, ComponentsPartsAndAccessorsPointIntoTheContainer)
{
    Built b = sample();
    GenDCDecoder decoder;
    ASSERT_TRUE(decoder.Parse(b.bytes.data(), static_cast<uint32_t>(b.bytes.size())));
    const auto components = decoder.GetComponents();
    ASSERT_EQ(components.size(), 3u);
    EXPECT_EQ(components[0]->GetTypeId(), 1u);
    EXPECT_EQ(components[0]->GetGroupId(), 0u);
    EXPECT_EQ(components[1]->GetGroupId(), 1u);
    EXPECT_EQ(components[0]->GetSourceId(), 7u);
    EXPECT_EQ(components[0]->GetTimestamp(), 123456789u);
    EXPECT_FALSE(components[0]->IsMetadata());
    EXPECT_TRUE(components[2]->IsMetadata());

    auto* image = dynamic_cast<GenDCPart2D*>(components[0]->GetParts().at(0).get());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->GetSizeX(), 4u);
    EXPECT_EQ(image->GetSizeY(), 3u);
    // This counts pixels, 4 * 3 = 12, while GetDataSize below counts bytes.
    EXPECT_EQ(image->GetSize(), 12u);
    // Equal addresses prove that the parser did not copy the data, so the container bytes must
    // outlive the use of the parts.
    EXPECT_EQ(image->GetData(), b.bytes.data() + b.dataOffsets[0][0]);
    EXPECT_EQ(image->GetDataSize(), 24u);
    EXPECT_EQ(components[0]->GetPartByFormat(0x01100005).get(), image);
    EXPECT_EQ(components[0]->GetPartByFormat(0x12345678), nullptr);

    auto* oneD = dynamic_cast<GenDCPart1D*>(components[1]->GetParts().at(0).get());
    ASSERT_NE(oneD, nullptr);
    EXPECT_EQ(oneD->GetSize(), 5u);
    // The buffer one byte too small is filled with 0xEE, so a partial copy before the refusal
    // would be visible.
    std::vector<uint8_t> exact(5), small(4, 0xEE);
    EXPECT_TRUE(oneD->CopyTo(exact.data(), exact.size()));
    EXPECT_EQ(exact, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(oneD->CopyTo(small.data(), small.size()));
    EXPECT_EQ(small, std::vector<uint8_t>(4, 0xEE));

    const auto crc = decoder.FindChunk(0x43523332);
    ASSERT_NE(crc, nullptr);
    EXPECT_EQ(crc->GetLength(), 8u);
    EXPECT_EQ(decoder.FindChunk(0x11)->GetLength(), 3u);
    EXPECT_EQ(decoder.FindChunk(0x99), nullptr);
}

TEST(GenDCParse, ChunksAreReadFromTheEndOfTheRegion)
{
    // 4 data bytes, id 1, length 4, then 2 data bytes, id 2, length 2: 22 bytes.
    const auto region = chunkRegion({{1, {0xA, 0xB, 0xC, 0xD}}, {2, {0xE, 0xF}}});
    ASSERT_EQ(region.size(), 22u);
    Built b = build({{0x8001, 0x01080116, {chunkPart(region)}}});
    GenDCDecoder decoder;
    ASSERT_TRUE(decoder.Parse(b.bytes.data(), static_cast<uint32_t>(b.bytes.size())));
    auto* part = dynamic_cast<GenDCPartChunk*>(decoder.GetComponents()[0]->GetParts()[0].get());
    ASSERT_NE(part, nullptr);
    // Id and length follow a chunk's data, so a reader has to start at the end: length 2 and id 2
    // in the last 8 bytes, data at 12, then length 4 and id 1 ending at 12, data at 0. The list
    // therefore comes out in reverse of the order of writing.
    const auto chunks = part->GetChunks();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0]->GetId(), 2u);
    EXPECT_EQ(chunks[0]->GetLength(), 2u);
    EXPECT_EQ(chunks[0]->GetData()[0], 0xE);
    EXPECT_EQ(chunks[1]->GetId(), 1u);
    EXPECT_EQ(chunks[1]->GetLength(), 4u);
    EXPECT_EQ(chunks[1]->GetData()[0], 0xA);
    uint8_t four[4];
    EXPECT_TRUE(chunks[1]->CopyTo(four, 4));
    EXPECT_FALSE(chunks[1]->CopyTo(four, 3));
}

TEST(GenDCParse, AtMost4096ChunksInOneRegion)
{
    for (const size_t count : {size_t{4096}, size_t{4097}}) {
        // A chunk without data still takes 8 bytes, so 4096 of them make a valid region of 32768
        // bytes. One more makes Parse fail, and the component is not kept.
        std::vector<ChunkSpec> chunks(count, ChunkSpec{5, {}});
        Built b = build({{0x8001, 0x01080116, {chunkPart(chunkRegion(chunks))}}});
        GenDCDecoder decoder;
        EXPECT_EQ(decoder.Parse(b.bytes.data(), static_cast<uint32_t>(b.bytes.size())), count == 4096)
            << count;
        EXPECT_EQ(decoder.GetComponents().size(), count == 4096 ? 1u : 0u);
    }
}

TEST(GenDCParse, FindChunkPrefersTheEarlierComponentAndTheEndOfARegion)
{
    const auto first = chunkRegion({{9, {1}}, {9, {2, 2}}}); // the second (nearer the end) is found
    const auto second = chunkRegion({{9, {3, 3, 3}}});
    // Placed first and holding the same id, but its type is 1 and not 0x8001, so the search must
    // pass over it. The four candidates have lengths 1 to 4, which lets the length alone tell
    // which one was found.
    ComponentSpec notMeta{1, 0x01080116, {chunkPart(chunkRegion({{9, {4, 4, 4, 4}}}))}};
    Built b =
        build({notMeta, {0x8001, 0x01080116, {chunkPart(first)}}, {0x8001, 0x01080116, {chunkPart(second)}}});
    GenDCDecoder decoder;
    ASSERT_TRUE(decoder.Parse(b.bytes.data(), static_cast<uint32_t>(b.bytes.size())));
    const auto chunk = decoder.FindChunk(9);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->GetLength(), 2u); // not the non-metadata component's 4, not the later 3
}

TEST(GenDCParse, PartTypesBecomeTheirClasses)
{
    struct TypeCase {
        uint16_t type;
        uint32_t headerSize;
        bool ok;
        bool twoD, h264, xml, chunk;
    };
    // Type 0x4203 is refused with a 64-byte header and accepted with 72, and 0x4001 is refused
    // with 56 and accepted with 64: the least header size depends on the type.
    const TypeCase cases[] = {
        {0x4200, 56, true, true, false, false, false},   {0x4201, 56, true, true, false, false, false},
        {0x4202, 56, true, true, false, false, false},   {0x42F0, 56, true, true, false, false, false},
        {0x4203, 64, false, false, false, false, false}, {0x4203, 72, true, true, true, false, false},
        {0x4100, 64, true, false, false, false, false},  {0x41F0, 64, true, false, false, false, false},
        {0x4001, 64, true, false, false, true, false},   {0x4000, 64, true, false, false, false, true},
        {0x4001, 56, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        PartSpec p;
        p.headerType = c.type;
        p.headerSize = c.headerSize;
        p.data.assign(16, 0);
        Built b = build({{1, 0, {p}}});
        GenDCDecoder decoder;
        EXPECT_EQ(decoder.Parse(b.bytes.data(), static_cast<uint32_t>(b.bytes.size())), c.ok)
            << std::hex << c.type;
        // A refused part leaves no component to index below.
        if (!c.ok)
            continue;
        GenDCPart* part = decoder.GetComponents()[0]->GetParts()[0].get();
        EXPECT_EQ(dynamic_cast<GenDCPart2D*>(part) != nullptr, c.twoD) << std::hex << c.type;
        EXPECT_EQ(dynamic_cast<GenDCPart2D_H264*>(part) != nullptr, c.h264) << std::hex << c.type;
        EXPECT_EQ(dynamic_cast<GenDCPartXml*>(part) != nullptr, c.xml) << std::hex << c.type;
        EXPECT_EQ(dynamic_cast<GenDCPartChunk*>(part) != nullptr, c.chunk) << std::hex << c.type;
        // Parts that are not 2-D are expected to be GenDCPart1D, so the XML and chunk classes
        // derive from it, just as the H264 class derives from GenDCPart2D.
        EXPECT_EQ(dynamic_cast<GenDCPart1D*>(part) != nullptr, !c.twoD) << std::hex << c.type;
    }
}

TEST(GenDCParse, HeaderThatNeedsBytesBeyondTheContainerFails)
{
    // A 2-D header whose 56 bytes would run past the end, though its 40 common bytes fit.
    PartSpec p;
    p.headerType = 0x4200;
    p.headerSize = 56;
    Built b = build({{1, 0, {p}}});
    // Confirms that the part header is the last thing in the container, so removing one byte
    // shortens the header itself to 55 bytes.
    ASSERT_EQ(b.bytes.size(), b.partOffsets[0][0] + 56);
    b.bytes.resize(b.bytes.size() - 1);
    // The data sizes and offsets are cleared so that the range checks on them cannot refuse the
    // container first and hide the header check.
    put64(b.bytes, 32, 0);
    put64(b.bytes, 40, 0);
    put64(b.bytes, b.partOffsets[0][0] + 32, 0);
    GenDCDecoder decoder;
    EXPECT_FALSE(decoder.Parse(b.bytes.data(), static_cast<uint32_t>(b.bytes.size())));
}

TEST(GenDCParse, SharedPartsCannotMultiplyObjects)
{
    // Many components pointing at one part list that points many times at one part: a container of a
    // few kilobytes must not build millions of objects.  Every offset entry counts against its size.
    Built b = build({{1, 0, {imagePart(1, 1)}}});
    const uint64_t co = b.componentOffsets[0];
    const uint32_t count = 200;
    // Container header, 200 component offsets, one component header, 1000 part offsets, one
    // 56-byte part header and 2 data bytes: 9762 bytes in total. Followed without a limit, the
    // offsets would give 200 * 1000 = 200,000 parts.
    std::vector<uint8_t> big(56 + 8 * count + 48 + 8 * 1000 + 56 + 2, 0);
    std::memcpy(big.data(), b.bytes.data(), 56);
    put32(big, 12, 56 + 8 * count);
    put32(big, 52, count);
    put64(big, 32, 0);
    put64(big, 40, 0);
    // comp is 56 + 1600 = 1656 and part is 1656 + 48 + 8000 = 9704.
    const uint64_t comp = 56 + 8 * count, part = comp + 48 + 8 * 1000;
    for (uint32_t i = 0; i < count; ++i)
        put64(big, 56 + 8 * i, comp);
    // Headers are copied from the valid container and then patched, so the sharing of offsets is
    // the one unusual thing about this input.
    std::memcpy(big.data() + comp, b.bytes.data() + co, 48);
    put16(big, comp + 46, 1000);
    put32(big, comp + 4, 48 + 8 * 1000);
    for (int j = 0; j < 1000; ++j)
        put64(big, comp + 48 + 8 * j, part);
    std::memcpy(big.data() + part, b.bytes.data() + b.partOffsets[0][0], 56);
    // The data starts at 9760 and its 2 bytes end exactly at the end of the buffer, so the part
    // itself is valid.
    put64(big, part + 32, part + 56);
    put64(big, part + 24, 2);
    GenDCDecoder decoder;
    EXPECT_FALSE(decoder.Parse(big.data(), static_cast<uint32_t>(big.size())));
    size_t parts = 0;
    for (const auto& c : decoder.GetComponents())
        parts += c->GetParts().size();
    // 9762 / 8 = 1220, which leaves room for one pass over the 1000 part offsets but not for a
    // second.
    EXPECT_LE(parts, big.size() / 8);
    EXPECT_GE(decoder.GetComponents().size(), 1u); // the honest first use still parses
}

TEST(GenDCParse, EmulatorScanParsesWithItsCrcChunk)
{
    emu::ScanTemplate scan(64, 64);
    const auto bytes = scan.buildContainer(5, 1000);
    GenDCDecoder decoder;
    ASSERT_TRUE(decoder.Parse(bytes.data(), static_cast<uint32_t>(bytes.size())));
    EXPECT_EQ(decoder.GetId(), 5u);
    ASSERT_EQ(decoder.GetComponents().size(), 4u);
    // Index 2 is the point cloud, the same position the layout's offsets use for it.
    auto* range = dynamic_cast<GenDCPart2D*>(
        decoder.GetComponents()[2]->GetPartByFormat(emu::gendc::kFormatCoord3D_ABC32f).get());
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(range->GetSizeX(), 64u);
    const auto crc = decoder.FindChunk(0x43523332);
    ASSERT_NE(crc, nullptr);
    // Ties the parser to the emulator: the chunk found by id must lie where the emulator's layout
    // says it wrote the checksum.
    EXPECT_EQ(crc->GetData(), bytes.data() + scan.layout().crcValueOffset);
}

} // namespace
