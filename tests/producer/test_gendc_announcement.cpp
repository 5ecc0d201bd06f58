// The GenDC announcement of the sensor interface: flow sizes, flow mapping table and descriptor of the
// sensor's current scan size, read back by the SDK's own container parser, following a changed width,
// and sizes that cannot be counted never wrapped into small ones.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "sdk/stream/GenDCDecoder.h"
#include "sdk/stream/GenDCPart.h"
#include "tests/gentl/GenTLTestSupport.h"
#include "tests/producer/ProducerFixture.h"

namespace {

using namespace GenTLCore;
using namespace GenTLCore::Quorvel;
using producer_test::ProducerFixture;
using Bytes = std::vector<uint8_t>;

// Checks the numbers a sensor interface announces against hand-computed ones, then gives the
// descriptor to GenDCDecoder, so that writer and parser have to agree. The tests open the
// interface through OpenWithScanSize and change the sensor afterwards through SetInteger or the
// seam, which also records reads and makes them fail. The expected data size is 16 bytes per pixel
// over three image parts, plus 64 bytes in chunk mode; the descriptor length changes with chunk
// mode but not with the scan size. Read assembles little-endian fields, and its loop stops at the
// end of the buffer, because a failed EXPECT_LE does not leave the function.
uint64_t Read(const Bytes& bytes, size_t offset, size_t width)
{
    EXPECT_LE(offset + width, bytes.size());
    uint64_t value = 0;
    for (size_t i = 0; i < width && offset + i < bytes.size(); ++i)
        value |= static_cast<uint64_t>(bytes[offset + i]) << (8 * i);
    return value;
}

class GenDCAnnouncement : public ProducerFixture {
protected:
    // The scan size is set on the sensor before the interface is opened. The check is an EXPECT
    // because gtest's ASSERT macros return without a value and do not compile in a function that
    // returns a reference.
    SensorInterface& OpenWithScanSize(const std::string& w, const std::string& h)
    {
        EXPECT_NE(Connect(), nullptr);
        SetInteger("Width", w);
        SetInteger("Height", h);
        return Open();
    }
};

TEST_F(GenDCAnnouncement, AFourByTwoScanIsAnnouncedAndTheSdkParserAcceptsIt)
{
    struct Case {
        bool chunk_mode;
        uint64_t descriptor_size;
        uint64_t data_size;
        std::vector<uint64_t> offsets;
        std::vector<uint64_t> sizes;
    };
    // A 4 x 2 scan has 8 pixels: two parts of 2 bytes per pixel (16 each) and one of 12 (96) make
    // 128. Chunk mode adds a part of 56 bytes that takes 64 of the data size, giving 192. Offsets
    // count from the container's start, so the first equals the descriptor size: 544, then 544 +
    // 16 = 560, 576, and 576 + 96 = 672.
    const Case cases[] = {
        {true, 544, 192, {544, 560, 576, 672}, {16, 16, 96, 56}},
        {false, 416, 128, {416, 432, 448}, {16, 16, 96}},
    };
    // Both arrays run parallel to the components. The fourth entry is reached only with chunk mode
    // on, since the other case has three components.
    const uint64_t type_ids[] = {1, 6, 4, 0x8001};
    const uint32_t formats[] = {0x01100005, 0x011000C7, 0x026000C0, 0x01080116};
    SensorInterface& s = OpenWithScanSize("4", "2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunk_mode ? "chunk mode on" : "chunk mode off");
        // Both cases use the same open interface, so the second one also shows that switching
        // chunk mode off shrinks the descriptor and the data again.
        s.SetChunkModeActive(c.chunk_mode);
        EXPECT_EQ(s.GetFlowSizes(), (std::vector<uint64_t>{c.descriptor_size, c.data_size}));
        EXPECT_EQ(s.GetDescriptorSize(), c.descriptor_size);
        EXPECT_EQ(s.GetMaxDataSize(), c.data_size);

        const Bytes table = s.GetFlowMappingTable();
        // The table is 16 bytes of header followed by one 8-byte size for each of the two flows,
        // 16 + 2 * 8 = 32. A wrong length ends the test before the fields are read.
        ASSERT_EQ(table.size(), 32u);
        EXPECT_EQ(s.GetFlowMappingTableSize(), 32u);
        EXPECT_EQ(Read(table, 0, 2), 0x7000u);
        EXPECT_EQ(Read(table, 12, 4), 2u);
        EXPECT_EQ(Read(table, 16, 8), c.descriptor_size);
        EXPECT_EQ(Read(table, 24, 8), c.data_size);

        const Bytes descriptor = s.GetGenDCDescriptor();
        ASSERT_EQ(descriptor.size(), c.descriptor_size);
        EXPECT_EQ(std::memcmp(descriptor.data(), "GNDC", 4), 0);
        EXPECT_EQ(Read(descriptor, 24, 2), 55u) << "VariableFields of the served descriptor";
        // The descriptor built only for its size has VariableFields 0 and the same length.
        EXPECT_EQ(BuildGenDCDescriptor(nullptr, 0, s.GetDescriptorParams(), 0, {}), descriptor.size());

        // The parser gets one contiguous container, descriptor first and zeroed data behind it.
        // Only the layout is under test, so the data needs no content.
        Bytes container(c.descriptor_size + c.data_size, 0);
        std::memcpy(container.data(), descriptor.data(), descriptor.size());
        GenDCDecoder decoder;
        ASSERT_TRUE(decoder.Parse(container.data(), static_cast<uint32_t>(container.size())));
        const auto components = decoder.GetComponents();
        ASSERT_EQ(components.size(), c.offsets.size());
        for (size_t i = 0; i < components.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(components[i]->GetTypeId(), type_ids[i]);
            EXPECT_EQ(components[i]->GetFormat(), formats[i]);
            const auto parts = components[i]->GetParts();
            ASSERT_EQ(parts.size(), 1u);
            // Comparing pointers shows that the part refers into the container itself and not to a
            // copy, and it checks the offset at the same time.
            EXPECT_EQ(parts[0]->GetData(), container.data() + c.offsets[i]);
            EXPECT_EQ(parts[0]->GetDataSize(), c.sizes[i]);
            if (i < 3) {
                const auto* image = dynamic_cast<const GenDCPart2D*>(parts[0].get());
                ASSERT_NE(image, nullptr);
                EXPECT_EQ(image->GetSizeX(), 4u);
                EXPECT_EQ(image->GetSizeY(), 2u);
            }
        }
    }
}

TEST_F(GenDCAnnouncement, TheNextDescriptorFollowsTheSensorsWidth)
{
    SensorInterface& s = OpenWithScanSize("4", "2");
    ASSERT_EQ(s.GetFlowSizes()[1], 192u);

    SetInteger("Width", "8");
    // Forgets the calls made while opening and setting the width, so the next expectation sees
    // just the two reads that building one descriptor causes, height before width.
    seam.ClearCalls();
    const Bytes descriptor = s.GetGenDCDescriptor();
    EXPECT_EQ(seam.Calls(), (std::vector<std::string>{"ReadData GetHeight", "ReadData GetWidth"}));
    EXPECT_EQ(s.Width(), 8);
    // Now 8 x 2 = 16 pixels of 16 bytes each, plus the 64 bytes of chunk data: 320 bytes behind
    // the 544 of the descriptor.
    Bytes container(544 + 16 * 16 + 64, 0);
    std::memcpy(container.data(), descriptor.data(), descriptor.size());
    GenDCDecoder decoder;
    ASSERT_TRUE(decoder.Parse(container.data(), static_cast<uint32_t>(container.size())));
    const auto* image = dynamic_cast<const GenDCPart2D*>(decoder.GetComponents()[0]->GetParts()[0].get());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->GetSizeX(), 8u);
    EXPECT_EQ(Read(s.GetFlowMappingTable(), 24, 8), 16u * 16u + 64u);

    // A failed read keeps the last width.
    SetInteger("Width", "64");
    // Had the new width been taken, the data size would be 64 * 2 * 16 + 64 = 2112; it stays at
    // 320, computed from the width of 8 read before.
    seam.Fail("ReadData GetWidth", -2);
    EXPECT_EQ(s.GetFlowSizes(), (std::vector<uint64_t>{544, 16 * 16 + 64}));

    // The lengths depend on no scan size and ask the sensor nothing.
    seam.ClearCalls();
    EXPECT_EQ(s.GetDescriptorSize(), 544u);
    EXPECT_EQ(s.GetFlowMappingTableSize(), 32u);
    EXPECT_TRUE(seam.Calls().empty());
}

TEST_F(GenDCAnnouncement, TheMaximumDataSizeIsLogged)
{
    SensorInterface& s = OpenWithScanSize("4", "2");
    gentl_test::CapturedOutput output;
    const uint32_t level = GetLogLevel();
    SetLogLevel(kLogLevelAlways);
    s.GetFlowSizes();
    // The level is shared by the whole process, so it is put back before the expectation and a
    // failure here cannot change the output of later tests.
    SetLogLevel(level);
    bool found = false;
    for (const std::string& line : output.Lines())
        found = found || line.find("[BDataStream] Compute Max Data Size:192") != std::string::npos;
    EXPECT_TRUE(found);
}

// Scan sizes whose byte counts do not fit in 64 bits, from a sensor answering nonsense: the data size is
// announced as the largest one, and no descriptor claims offsets that wrapped.
TEST_F(GenDCAnnouncement, SizesThatCannotBeCountedAreNeverWrapped)
{
    SensorInterface& s = OpenWithScanSize("4", "2");
    struct Case {
        const char* width;
        const char* height;
    };
    // Plain arithmetic would turn these into believable sizes. -1 x 2 gives -2 pixels, and -2 * 16
    // + 64 = 32. The last pair multiplies to 2^62 pixels, whose 2^66 bytes wrap to 0 in 64 bits
    // and would leave just the 64 chunk bytes.
    const Case cases[] = {{"2147483647", "2147483647"}, {"-1", "2"}, {"-2147483648", "-2147483648"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.width) + " x " + c.height);
        seam.Answer("GetWidth", c.width);
        seam.Answer("GetHeight", c.height);
        EXPECT_EQ(s.GetFlowSizes(), (std::vector<uint64_t>{544, std::numeric_limits<uint64_t>::max()}));
        // An empty result is how the failure shows. GetDescriptorSize still answers 544 in this
        // state, so a caller must look at the returned bytes and not only at the announced length.
        EXPECT_TRUE(s.GetGenDCDescriptor().empty());
        EXPECT_EQ(Read(s.GetFlowMappingTable(), 24, 8), std::numeric_limits<uint64_t>::max());
        EXPECT_EQ(s.GetDescriptorSize(), 544u);
    }
    DescriptorParams params;
    params.width = params.height = 0xFFFFFFFFu;
    params.chunk_mode_active = params.chunk_enable = true;
    EXPECT_EQ(BuildGenDCDescriptor(nullptr, 0, params, 0, {}), 544u);
    // The fill pattern makes any write visible. With a real buffer the same parameters return 0
    // and leave it untouched, while the call without a buffer above still reports the length.
    Bytes area(544, 0xAB);
    EXPECT_EQ(BuildGenDCDescriptor(area.data(), area.size(), params, 55, {544, 1000}), 0u);
    EXPECT_EQ(area, Bytes(544, 0xAB)) << "nothing written";
}

} // namespace
