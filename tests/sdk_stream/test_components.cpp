// Point-cloud and intensity views over the scans the emulated sensor sends: counts, sizes, matrix
// views lying over the container, invalid points, copies, and refusal of parts whose header promises
// more (or other) data than the part really holds.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "sdk/stream/GenDCScanDecoderListener.h"
#include "sdk/stream/Intensity_Mono12.h"
#include "sdk/stream/PointCloud_XYZ32f.h"
#include "tests/sdk_stream/GenDCBuilder.h"
#include "tests/sdk_stream/StreamRig.h"
#include "tools/emulator/GenDCScan.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Matches the format in the component's own header, not those of its parts. Returns null when no
// component has it; MakeComponent() turns that null into another null, so a test's assertion on
// the view covers this case too.
std::shared_ptr<GenDCComponent> componentWithFormat(const GenDCScan& scan, uint32_t format)
{
    for (const auto& c : scan.components)
        if (c->GetFormat() == format)
            return c;
    return nullptr;
}

// GoogleTest constructs the fixture anew for each test, so each one gets its own container and may
// write to it. Only the template, made at first use, is shared. `scan` is null if the listener
// rejects the container, hence the assertion that opens each test.
struct EmulatorScan : ::testing::Test {
    static constexpr uint32_t kWidth = 640;
    static constexpr uint32_t kHeight = 480;
    static const emu::ScanTemplate& Template()
    {
        static const emu::ScanTemplate t(kWidth, kHeight);
        return t;
    }
    std::shared_ptr<GenDCScan> scan = streamtest::scanOf(Template().buildContainer(11, 5000));
};

TEST_F(EmulatorScan, PointCloudLiesOverTheRangePart)
{
    ASSERT_TRUE(scan);
    auto component = MakeComponent(componentWithFormat(*scan, PointCloud_XYZ32f::kPixelFormat));
    // The cast gives null both when no view was made and when a view of another type was made, so
    // one assertion is enough for both.
    auto cloud = std::dynamic_pointer_cast<PointCloud_XYZ32f>(component);
    ASSERT_TRUE(cloud);
    EXPECT_EQ(cloud->GetPixelFormat(), 0x026000C0u);
    EXPECT_EQ(cloud->GetElementCount(), uint64_t{kWidth} * kHeight);
    EXPECT_EQ(cloud->GetElementSize(), 12u);
    EXPECT_EQ(cloud->GetByteSize(), uint64_t{kWidth} * kHeight * 12);
    const cv::Mat m = cloud->GetMatrix();
    EXPECT_EQ(m.rows, static_cast<int>(kHeight));
    EXPECT_EQ(m.cols, static_cast<int>(kWidth));
    EXPECT_EQ(m.type(), CV_32FC3);
    EXPECT_TRUE(m.isContinuous());
    // 640 points of 12 bytes make a row step of 7680, with no padding between rows.
    EXPECT_EQ(m.step[0], kWidth * 12u);
    // No copy: the view starts at the range data inside the container.
    EXPECT_EQ(cloud->GetData(), scan->rawContainer->data() + Template().layout().dataOffset[2]);

    // Differences are counted and checked once after the loops, so a broken view gives one failure
    // rather than up to 307200.
    uint64_t invalid = 0, expectedInvalid = 0, mismatches = 0;
    for (uint32_t r = 0; r < kHeight; ++r) {
        for (uint32_t c = 0; c < kWidth; ++c) {
            const auto want = emu::scenePoint(kWidth, kHeight, r, c);
            const auto& got = m.at<cv::Vec3f>(static_cast<int>(r), static_cast<int>(c));
            // Exact float comparison is intended: the view must show the very values the scene
            // produced, and a NaN would count as a mismatch.
            mismatches += got[0] != want.x || got[1] != want.y || got[2] != want.z;
            invalid += !PointCloud_XYZ32f::IsValidPoint(got);
            expectedInvalid += want.x == 0 && want.y == 0 && want.z == 0;
        }
    }
    EXPECT_EQ(mismatches, 0u);
    // Makes sure the scene has invalid points at all; otherwise the next check could pass with 0
    // on both sides.
    EXPECT_GT(expectedInvalid, 0u);
    EXPECT_EQ(invalid, expectedInvalid);
}

TEST_F(EmulatorScan, IntensityLiesOverTheMono12Part)
{
    ASSERT_TRUE(scan);
    auto intensity = std::dynamic_pointer_cast<Intensity_Mono12>(
        MakeComponent(componentWithFormat(*scan, Intensity_Mono12::kPixelFormat)));
    ASSERT_TRUE(intensity);
    EXPECT_EQ(intensity->GetPixelFormat(), 0x01100005u);
    // The samples carry 12 bits but are stored in 16, which is why the element size is 2 bytes and
    // the matrix type is CV_16UC1.
    EXPECT_EQ(intensity->GetSignificantBits(), 12);
    EXPECT_EQ(intensity->GetElementCount(), uint64_t{kWidth} * kHeight);
    EXPECT_EQ(intensity->GetElementSize(), 2u);
    EXPECT_EQ(intensity->GetByteSize(), uint64_t{kWidth} * kHeight * 2);
    const cv::Mat m = intensity->GetMatrix();
    EXPECT_EQ(m.type(), CV_16UC1);
    EXPECT_EQ(m.rows, static_cast<int>(kHeight));
    EXPECT_EQ(intensity->GetData(), scan->rawContainer->data() + Template().layout().dataOffset[0]);
    // Samples the first and last row and column plus one inside, enough to expose a wrong row step
    // or swapped dimensions.
    for (uint32_t r : {0u, 17u, kHeight - 1}) {
        for (uint32_t c : {0u, 301u, kWidth - 1}) {
            EXPECT_EQ(m.at<uint16_t>(static_cast<int>(r), static_cast<int>(c)),
                      emu::scenePoint(kWidth, kHeight, r, c).intensity);
        }
    }
}

TEST_F(EmulatorScan, OtherFormatsAndNullGiveNoComponent)
{
    ASSERT_TRUE(scan);
    EXPECT_FALSE(MakeComponent(componentWithFormat(*scan, emu::gendc::kFormatConfidence16)));
    for (const auto& c : scan->components) {
        // Metadata components are refused whatever their format.
        if (c->IsMetadata()) {
            EXPECT_FALSE(MakeComponent(c));
        }
    }
    EXPECT_FALSE(MakeComponent(nullptr));
    // Asking for a format the component's parts do not have.
    EXPECT_FALSE(MakeArray2DComponent<PointCloud_XYZ32f>(
        componentWithFormat(*scan, Intensity_Mono12::kPixelFormat), PointCloud_XYZ32f::kPixelFormat));
}

TEST_F(EmulatorScan, WritesThroughTheViewChangeTheContainer)
{
    ASSERT_TRUE(scan);
    auto cloud = std::dynamic_pointer_cast<PointCloud_XYZ32f>(
        MakeComponent(componentWithFormat(*scan, PointCloud_XYZ32f::kPixelFormat)));
    ASSERT_TRUE(cloud);
    cv::Mat m = cloud->GetMatrix();
    PointCloud_XYZ32f::Invalidate(m.at<cv::Vec3f>(3, 4));
    m.at<cv::Vec3f>(5, 6)[2] = 1234.5f;
    // Reads back from the container's own bytes, not through the view, so a view over a private
    // copy would fail here. Point (3, 4) starts 12 * (3 * 640 + 4) = 23088 bytes into the range
    // data, and point (5, 6) at 38472.
    const uint8_t* range = scan->rawContainer->data() + Template().layout().dataOffset[2];
    float xyz[3];
    std::memcpy(xyz, range + 12 * (3 * kWidth + 4), 12);
    EXPECT_EQ(xyz[0], 0.0f);
    EXPECT_EQ(xyz[1], 0.0f);
    EXPECT_EQ(xyz[2], 0.0f);
    std::memcpy(xyz, range + 12 * (5 * kWidth + 6), 12);
    EXPECT_EQ(xyz[2], 1234.5f);
}

TEST_F(EmulatorScan, CopyToNeedsTheWholeByteSize)
{
    ASSERT_TRUE(scan);
    auto intensity = std::dynamic_pointer_cast<Intensity_Mono12>(
        MakeComponent(componentWithFormat(*scan, Intensity_Mono12::kPixelFormat)));
    ASSERT_TRUE(intensity);
    const uint64_t bytes = intensity->GetByteSize();
    // The filler lets the check after the refused copy notice even a partial write.
    Bytes destination(bytes, 0xEE);
    // One byte too few must refuse the whole copy rather than shorten it.
    EXPECT_FALSE(intensity->CopyTo(destination.data(), bytes - 1));
    EXPECT_EQ(destination, Bytes(bytes, 0xEE)) << "a refused copy must leave the destination untouched";
    EXPECT_TRUE(intensity->CopyTo(destination.data(), bytes));
    EXPECT_EQ(std::memcmp(destination.data(), intensity->GetData(), bytes), 0);
}

TEST(Components, CopyFlagMakesAPrivateCopy)
{
    // Two rows of four points with three floats each: 24 floats, or 96 bytes.
    std::vector<float> points(4 * 3 * 2, 1.0f);
    PointCloud_XYZ32f view(points.data(), 4, 2, false);
    PointCloud_XYZ32f copy(points.data(), 4, 2, true);
    EXPECT_EQ(view.GetData(), points.data());
    EXPECT_NE(copy.GetData(), points.data());
    // Changing the source after both objects exist tells them apart: the view follows to 9, the
    // copy stays at 1.
    points[0] = 9.0f;
    EXPECT_EQ(view.GetMatrix().at<cv::Vec3f>(0, 0)[0], 9.0f);
    EXPECT_EQ(copy.GetMatrix().at<cv::Vec3f>(0, 0)[0], 1.0f);
    EXPECT_EQ(copy.GetByteSize(), 4u * 2 * 12);
}

TEST(Components, EmptyAndRefusedDimensions)
{
    float one[3] = {};
    PointCloud_XYZ32f empty(one, 0, 0, false);
    EXPECT_EQ(empty.GetElementCount(), 0u);
    EXPECT_EQ(empty.GetByteSize(), 0u);
    // With nothing to copy, a null destination of size 0 counts as success.
    EXPECT_TRUE(empty.CopyTo(nullptr, 0));
    // A negative dimension throws from the constructor, unlike MakeComponent(), which answers a
    // bad part with null.
    EXPECT_THROW(PointCloud_XYZ32f(one, -1, 2, false), cv::Exception);
}

TEST(Components, InvalidPointIsAllThreeCoordinatesZero)
{
    EXPECT_FALSE(PointCloud_XYZ32f::IsValidPoint({0.0f, 0.0f, 0.0f}));
    // Negative zero compares equal to zero, so this point is invalid too; a test on the raw bytes
    // would get it wrong.
    EXPECT_FALSE(PointCloud_XYZ32f::IsValidPoint({-0.0f, 0.0f, 0.0f}));
    EXPECT_TRUE(PointCloud_XYZ32f::IsValidPoint({0.0f, 0.0f, 1.0f}));
    // NaN is not equal to zero, so a point holding one still counts as valid.
    EXPECT_TRUE(PointCloud_XYZ32f::IsValidPoint({std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f}));
}

// ---------------------------------------------------------------------------------------------
// Containers whose headers do not match their data.  Built field by field; the parser accepts them
// (every part lies inside the container), so only the view's own checks stand between them and a
// write beyond the part.

using gendctest::ComponentSpec;
using gendctest::PartSpec;

constexpr uint32_t kCloud = PointCloud_XYZ32f::kPixelFormat;

// The declared dimensions and the real data length are separate arguments so that a case can make
// them disagree. For a header type outside 0x42xx, build() writes sizeX as a single 64-bit size
// and leaves sizeY out.
PartSpec cloudPart(uint32_t sizeX, uint32_t sizeY, size_t dataBytes, uint16_t headerType = 0x4200)
{
    PartSpec p;
    p.headerType = headerType;
    p.headerSize = headerType == 0x4200 ? 56 : 64;
    p.format = kCloud;
    p.size = sizeX;
    p.sizeY = sizeY;
    p.data.assign(dataBytes, 0x11);
    return p;
}

// A well-formed chunk region whose part header names the point-cloud format.
PartSpec chunkOfFormat(uint32_t format)
{
    // The region is 384 data bytes plus the 8-byte trailer, 392 in all. That is enough for an 8 x
    // 4 cloud, so length alone gives no ground for refusing it.
    auto p = gendctest::chunkPart(gendctest::chunkRegion({{0x54533634, Bytes(8 * 4 * 12, 0)}}));
    p.format = format;
    return p;
}

// Null means either that the parser rejected the container or that no component has the format.
// Views made from the result point into `bytes`, so the caller must keep that vector alive and
// unchanged in size while using them.
std::shared_ptr<GenDCComponent> parseFirstWithFormat(const Bytes& bytes, GenDCDecoder& decoder,
                                                     uint32_t format)
{
    if (!decoder.Parse(bytes.data(), static_cast<uint32_t>(bytes.size())))
        return nullptr;
    for (const auto& c : decoder.GetComponents())
        if (c->GetFormat() == format)
            return c;
    return nullptr;
}

TEST(Components, PartsThatDoNotHoldTheirImageAreRefused)
{
    struct Case {
        const char* name;
        std::vector<PartSpec> parts;
        // Whether MakeComponent() is expected to give a view.
        bool made;
    };
    // An 8 x 4 cloud needs 8 * 4 * 12 = 384 bytes, so 383 is too few, and five rows would need
    // 480. In the overflow case the point count still fits 64 bits, but multiplying by 12 does
    // not. The width of 0x80000000 with no rows needs 0 bytes and passes any length check, yet
    // does not fit the int that a matrix takes. The last three have enough data and differ only in
    // the kind of part.
    const Case cases[] = {
        {"exact fit", {cloudPart(8, 4, 8 * 4 * 12)}, true},
        {"one byte short", {cloudPart(8, 4, 8 * 4 * 12 - 1)}, false},
        {"rows overstated", {cloudPart(8, 5, 8 * 4 * 12)}, false},
        {"product overflows 64 bits", {cloudPart(0xFFFFFFFFu, 0xFFFFFFFFu, 48)}, false},
        {"width beyond 31 bits, no rows", {cloudPart(0x80000000u, 0, 48)}, false},
        {"1-D part of the format", {cloudPart(8, 4, 8 * 4 * 12, 0x4100)}, false},
        {"chunk part of the format", {chunkOfFormat(kCloud)}, false},
        {"XML part of the format", {cloudPart(8, 4, 8 * 4 * 12, 0x4001)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The part's data is the last thing in the container, so any write past it leaves the heap
        // block (the address sanitizer then stops the test).
        const auto built = gendctest::build({ComponentSpec{4, kCloud, c.parts}});
        GenDCDecoder decoder;
        auto component = parseFirstWithFormat(built.bytes, decoder, kCloud);
        // The parser has to accept the container, so that a refusal further down can only come
        // from MakeComponent().
        ASSERT_TRUE(component);
        auto cloud = std::dynamic_pointer_cast<PointCloud_XYZ32f>(MakeComponent(component));
        EXPECT_EQ(static_cast<bool>(cloud), c.made);
        if (cloud) {
            // Writes every point of the view, so a view larger than its part would run off the end
            // of the container.
            cloud->GetMatrix().setTo(cv::Scalar(1.0f, 2.0f, 3.0f));
            // The view must also end exactly where the container ends, which shows that it covers
            // the whole part.
            EXPECT_EQ(static_cast<const uint8_t*>(cloud->GetData()) + cloud->GetByteSize(),
                      built.bytes.data() + built.bytes.size());
        }
    }
}

TEST(Components, MisalignedDataIsRefused)
{
    // An odd-sized part before the point cloud shifts its data off the float alignment.
    PartSpec odd;
    // The headers take 304 bytes, so the three odd bytes start there and the cloud's data at 307,
    // which is not a multiple of 4.
    odd.headerType = 0x4100;
    odd.headerSize = 64;
    odd.format = 0x01080116;
    odd.size = 3;
    odd.data.assign(3, 0);
    const auto built = gendctest::build(
        {ComponentSpec{1, 0x01080116, {odd}}, ComponentSpec{4, kCloud, {cloudPart(2, 2, 48)}}});
    // Guards the setup: if the layout in build() changed and the data became aligned, the refusal
    // below would no longer test anything.
    ASSERT_NE(built.dataOffsets[1][0] % 4, 0u);
    GenDCDecoder decoder;
    auto component = parseFirstWithFormat(built.bytes, decoder, kCloud);
    ASSERT_TRUE(component);
    EXPECT_FALSE(MakeComponent(component));
}

TEST(Components, FirstPartOfTheFormatIsUsed)
{
    // Both parts are valid and hold their full image, so only their order can decide. The widths
    // differ, 2 against 4, so that the matrix shows which one was taken.
    auto first = cloudPart(2, 1, 24);
    auto second = cloudPart(4, 1, 48);
    const auto built = gendctest::build({ComponentSpec{4, kCloud, {first, second}}});
    GenDCDecoder decoder;
    auto component = parseFirstWithFormat(built.bytes, decoder, kCloud);
    ASSERT_TRUE(component);
    auto cloud = std::dynamic_pointer_cast<PointCloud_XYZ32f>(MakeComponent(component));
    ASSERT_TRUE(cloud);
    EXPECT_EQ(cloud->GetMatrix().cols, 2);
    // The data pointer confirms the choice independently of the dimensions.
    EXPECT_EQ(cloud->GetData(), built.bytes.data() + built.dataOffsets[0][0]);
}

} // namespace
