// Golden bytes of what the emulated sensor sends: its own containers and the GenDC scans, checked field
// by field against the published layouts; and the feature table's answers.

#include <gtest/gtest.h>

#include "sdk/stream/Crc32c.h"
#include "tools/emulator/ByteOrder.h"
#include "tools/emulator/EmulatorConfig.h"
#include "tools/emulator/FeatureTable.h"
#include "tools/emulator/GenDCScan.h"
#include "tools/emulator/LoopbackAddress.h"
#include "tools/emulator/SensorContainer.h"

#include <arpa/inet.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace emu;

namespace {

// Pins down byte layouts and feature answers by calling the emulator's building blocks directly,
// with no sensor running and no socket open. The container tests rebuild or pick apart wrappers at
// fixed offsets. The scan tests do the same for GenDC containers and then compare the pixel data
// with the scene function. The feature table tests write and read settings by name and check
// codes, texts, the descriptor and the saved settings. Multi-byte numbers are mostly read through
// the little-endian helpers, so an expected value does not depend on the host's byte order.
std::vector<uint8_t> bytesOf(std::string_view s)
{
    return {s.begin(), s.end()};
}

// Assembles the bits as an integer first and copies them over, so neither the alignment of the
// pointer nor the host's byte order matters.
float floatAt(const uint8_t* p)
{
    const uint32_t bits = getLe32(p);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

} // namespace

TEST(SensorContainer, ReplyWrapperHasLengthsAndCrcTrailer)
{
    const std::string xml = "<return>0</return><command>GetWidth</command>";
    const auto w = buildWrapper(kCommandReplyId, xml);
    // Outer header, nested header, payload and CRC trailer. The XML has 45 bytes, which makes 65
    // in total.
    ASSERT_EQ(w.size(), 8 + 8 + xml.size() + 4);
    // Hand-laid expectation: FF FF 10 04 | total | 01 10 2A 04 | nested length | xml | crc
    std::vector<uint8_t> expected = {0xFF, 0xFF, 0x10, 0x04, 0, 0, 0, 0, 0x01, 0x10, 0x2A, 0x04, 0, 0, 0, 0};
    // The outer length covers the whole container, 65 here. The nested one covers its own header
    // and the payload, 53, but not the trailer.
    putLe32(expected.data() + 4, static_cast<uint32_t>(w.size()));
    putLe32(expected.data() + 12, static_cast<uint32_t>(8 + xml.size()));
    expected.insert(expected.end(), xml.begin(), xml.end());
    // Both lengths must be in place before this, since the CRC covers everything in front of the
    // trailer. The trailer is appended only afterwards and so is not part of its own checksum.
    const uint32_t crc = crc32c(expected.data(), static_cast<uint32_t>(expected.size()));
    expected.resize(expected.size() + 4);
    putLe32(expected.data() + expected.size() - 4, crc);
    EXPECT_EQ(w, expected);
}

TEST(SensorContainer, UserSetFileOfThreeBytesMatchesTheUploadLayout)
{
    // The same container the SDK uploads: 20 + n bytes, CRC over the first 16 + n.
    const auto w = buildWrapper(kUserSetFileId, std::string_view("{\"\"")); // n = 3
    ASSERT_EQ(w.size(), 23u);
    EXPECT_EQ(getLe32(w.data()), kWrapperId);
    EXPECT_EQ(getLe32(w.data() + 4), 23u);
    EXPECT_EQ(getLe32(w.data() + 8), kUserSetFileId);
    EXPECT_EQ(getLe32(w.data() + 12), 11u);
    EXPECT_EQ(getLe32(w.data() + 19), crc32c(w.data(), 19));
}

TEST(SensorContainer, ParseChecksNestingAndReportsCrc)
{
    const auto a = bytesOf("first");
    const auto b = bytesOf("second payload");
    const NestedContainer nested[] = {{kCommandReplyId, a}, {kDescriptorId, b}};
    // The payloads have 5 and 14 bytes, so the nested lengths are 13 and 22 and the container has
    // 8 + 13 + 22 + 4 = 47 bytes.
    auto w = buildWrapper(nested);
    auto parsed = parseWrapper(w);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->crcOk);
    ASSERT_EQ(parsed->nested.size(), 2u);
    EXPECT_EQ(parsed->nested[1].id, kDescriptorId);
    EXPECT_EQ(std::string(parsed->nested[1].payload.begin(), parsed->nested[1].payload.end()),
              "second payload");

    // Flips one bit of the trailer. A wrong checksum still gives a parsed result with crcOk false,
    // whereas a broken layout gives no result, so callers have to check both.
    w[w.size() - 1] ^= 0x01;
    parsed = parseWrapper(w);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->crcOk);

    // A nested length that runs past the trailer, one below 8, a wrong outer length, a wrong id.
    struct Case {
        size_t offset;
        uint32_t value;
    };
    // Offset 12 is the first nested length, 4 the outer length and 0 the wrapper id. The CRC is
    // not recomputed after the change, but as shown above a wrong CRC alone does not stop the
    // parsing, so it is the layout that is refused.
    for (const Case c : {Case{12, 200}, Case{12, 7}, Case{4, 999}, Case{0, kCommandReplyId}}) {
        auto broken = buildWrapper(nested);
        putLe32(broken.data() + c.offset, c.value);
        EXPECT_FALSE(parseWrapper(broken)) << "offset " << c.offset << " value " << c.value;
    }
    // An 8-byte header and a 4-byte trailer need 12 bytes, so 11 cannot be a wrapper whatever they
    // contain.
    EXPECT_FALSE(parseWrapper(std::span<const uint8_t>(w.data(), 11)));
}

TEST(SensorContainer, ReplyXmlEscapesEchoedText)
{
    ReplyFields f;
    f.returnCode = -34;
    // Contains all five characters that XML has predefined entities for. A command name is echoed
    // from the client's input, so it may hold any of them.
    f.command = "SetX<y>&\"'";
    EXPECT_EQ(buildReplyXml(f), "<return>-34</return><command>SetX&lt;y&gt;&amp;&quot;&apos;</command>");
    // The same object is filled further: the value and its limits are written only when they are
    // set, which is why the first reply had none of them.
    f.returnCode = 0;
    f.command = "GetExposureTime";
    f.current = "2000";
    f.min = "10";
    f.max = "100000";
    EXPECT_EQ(buildReplyXml(f), "<return>0</return><command>GetExposureTime</command><current>2000</current>"
                                "<min>10</min><max>100000</max>");
}

// ---------------------------------------------------------------- GenDC scan

class GenDCScanLayout : public ::testing::TestWithParam<std::pair<uint32_t, uint32_t>> {};

TEST_P(GenDCScanLayout, HeadersOffsetsSizesAndCrcChunkAgreeWithTheFormat)
{
    const auto [W, H] = GetParam();
    const ScanTemplate t(W, H);
    const uint64_t N = uint64_t{W} * H;
    // Each byte of the id is different, so a swapped or shifted byte would be noticed.
    const uint64_t id = 0x0102030405060708ull, ts = 123456789ull;
    const auto c = t.buildContainer(id, ts);
    const uint8_t* p = c.data();
    // A descriptor of 544 bytes, then 2 + 2 + 12 bytes per point for the three image planes, then
    // 56 bytes of chunks. For 64 x 64 that is 66136.
    ASSERT_EQ(c.size(), 544 + 16 * N + 56);

    // Container header.
    EXPECT_EQ(getLe32(p), 0x43444E47u);
    EXPECT_EQ(std::memcmp(p, "GNDC", 4), 0);
    EXPECT_EQ(p[4], 1);
    EXPECT_EQ(getLe16(p + 8), 0x1000);
    // The fixed part of the header is followed by one 8-byte offset for each of the four
    // components. The sum, 88, is also where the first component header starts.
    EXPECT_EQ(getLe32(p + 12), 56u + 8 * 4);
    EXPECT_EQ(getLe64(p + 16), id);
    EXPECT_EQ(getLe64(p + 32), 16 * N + 56); // DataSize
    EXPECT_EQ(getLe64(p + 40), 544u);        // DataOffset
    EXPECT_EQ(getLe32(p + 48), 544u);        // DescriptorSize
    EXPECT_EQ(getLe32(p + 52), 4u);
    // A stream decoder sizes the container as DescriptorSize + DataSize.
    EXPECT_EQ(getLe32(p + 48) + getLe64(p + 32), c.size());

    struct Expect {
        uint64_t component, part, typeId;
        uint32_t format;
        uint16_t partType;
        uint32_t partHeaderSize;
        uint64_t dataOffset, dataSize;
    };
    // Headers follow each other without gaps: 88 + 56 = 144 is the first part and 144 + 56 = 200
    // the next component. The last part header has 64 bytes, so the descriptor ends at 480 + 64 =
    // 544, where the data begins. Each data offset is likewise the previous one plus the previous
    // size.
    const Expect e[4] = {
        {88, 144, 1, 0x01100005, 0x4200, 56, 544, 2 * N},
        {200, 256, 6, 0x011000C7, 0x4200, 56, 544 + 2 * N, 2 * N},
        {312, 368, 4, 0x026000C0, 0x4200, 56, 544 + 4 * N, 12 * N},
        {424, 480, 0x8001, 0x01080116, 0x4000, 64, 544 + 16 * N, 56},
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // The offset table in the container header has to lead to each component, counted from the
        // start of the container.
        EXPECT_EQ(getLe64(p + 56 + 8 * i), e[i].component);
        const uint8_t* ch = p + e[i].component;
        EXPECT_EQ(getLe16(ch), 0x2000);
        EXPECT_EQ(getLe32(ch + 4), 48u + 8);
        EXPECT_EQ(getLe16(ch + 10), 0); // group, source, region
        EXPECT_EQ(getLe16(ch + 12), 0);
        EXPECT_EQ(getLe16(ch + 14), 0);
        EXPECT_EQ(getLe64(ch + 24), ts);
        EXPECT_EQ(getLe64(ch + 32), e[i].typeId);
        EXPECT_EQ(getLe32(ch + 40), e[i].format);
        // One part per component, so a single part offset follows at byte 48 and the component
        // header has 48 + 8 bytes.
        EXPECT_EQ(getLe16(ch + 46), 1);
        EXPECT_EQ(getLe64(ch + 48), e[i].part);
        const uint8_t* ph = p + e[i].part;
        EXPECT_EQ(getLe16(ph), e[i].partType);
        EXPECT_EQ(getLe32(ph + 4), e[i].partHeaderSize);
        EXPECT_EQ(getLe32(ph + 8), e[i].format);
        EXPECT_EQ(getLe64(ph + 24), e[i].dataSize);
        EXPECT_EQ(getLe64(ph + 32), e[i].dataOffset);
        // The meaning of bytes 40 to 47 depends on the part type: two 32-bit dimensions for an
        // image, one 64-bit size for the chunk region.
        if (i < 3) {
            EXPECT_EQ(getLe32(ph + 40), W);
            EXPECT_EQ(getLe32(ph + 44), H);
        } else {
            EXPECT_EQ(getLe64(ph + 40), 56u); // chunk region Size
        }
    }

    // Chunks from the end of the region backwards: CRC, time stamp, overtrigger counter (8 bytes
    // each), then 8 bytes of zero padding.
    const uint8_t* region = p + 544 + 16 * N;
    EXPECT_EQ(getLe32(region + 48), 0x43523332u);
    EXPECT_EQ(std::memcmp(region + 48, "23RC", 4), 0); // "CR32" read most significant byte first
    EXPECT_EQ(getLe32(region + 52), 8u);
    EXPECT_EQ(getLe32(region + 32), 0x4E545054u);
    EXPECT_EQ(getLe32(region + 36), 8u);
    EXPECT_EQ(getLe64(region + 24), ts);
    EXPECT_EQ(getLe32(region + 16), 0x4F565452u);
    EXPECT_EQ(getLe32(region + 20), 8u);
    EXPECT_EQ(getLe64(region + 8), 0u); // no overtrigger
    EXPECT_EQ(getLe64(region + 0), 0u);

    // CRC-32C (register from all ones, no final inversion) of every byte before the chunk's data,
    // in the low 32 bits of its little-endian u64.
    const uint64_t crcOffset = c.size() - 16;
    // Comparing the full 64 bits also requires the upper half to be zero.
    EXPECT_EQ(getLe64(p + crcOffset), uint64_t{crc32c(p, static_cast<uint32_t>(crcOffset))});
}

// The smallest and the largest size that the sensor range allows, and one between them with an odd
// height. For 100 x 77 the container has 544 + 16 * 7700 + 56 = 123800 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, GenDCScanLayout,
                         ::testing::Values(std::make_pair(64u, 64u), std::make_pair(100u, 77u),
                                           std::make_pair(2048u, 1536u)));

TEST(GenDCScan, FaultModesChangeOnlyTheCrcChunk)
{
    const ScanTemplate t(64, 64);
    const auto good = t.buildContainer(7, 99);
    const auto wrong = t.buildContainer(7, 99, CrcMode::Wrong);
    const auto missing = t.buildContainer(7, 99, CrcMode::Missing);
    const size_t crcAt = good.size() - 16;
    ASSERT_EQ(wrong.size(), good.size());
    ASSERT_EQ(missing.size(), good.size());
    // Both faults must leave the image data, the headers and the other chunks as they are, so that
    // a receiver can find nothing wrong but the checksum.
    EXPECT_TRUE(std::equal(good.begin(), good.begin() + crcAt, wrong.begin()));
    EXPECT_TRUE(std::equal(good.begin(), good.begin() + crcAt, missing.begin()));
    // The wrong value is the bitwise inverse of the right one, so it differs from it for any
    // content. The inversion is done in 32 bits before widening, which leaves the upper half zero.
    EXPECT_EQ(getLe64(wrong.data() + crcAt), uint64_t{~crc32c(good.data(), crcAt)});
    EXPECT_EQ(getLe32(wrong.data() + crcAt + 8), 0x43523332u);
    // No chunk of the region is a CRC chunk any more; the region still splits cleanly.
    EXPECT_EQ(getLe32(missing.data() + crcAt + 8), 0x50414444u);
    // The length stays 8, so a reader that walks backwards still lands on the time stamp chunk.
    EXPECT_EQ(getLe32(missing.data() + crcAt + 12), 8u);
}

TEST(GenDCScan, TheOvertriggerCountIsInItsChunkAndInTheCrc)
{
    const ScanTemplate t(64, 64);
    const auto none = t.buildContainer(7, 99);
    const size_t crcAt = none.size() - 16;
    // The last count fills all eight bytes, so a counter cut to 32 bits would fail.
    for (const uint64_t count : {uint64_t{1}, uint64_t{3}, uint64_t{0x0102030405060708}}) {
        SCOPED_TRACE(count);
        const auto c = t.buildContainer(7, 99, CrcMode::Correct, count);
        ASSERT_EQ(c.size(), none.size());
        // The counter lies at byte 8 of the region and the CRC data at byte 40, hence 32 bytes
        // back. Its id follows 8 bytes later.
        EXPECT_EQ(getLe64(c.data() + crcAt - 32), count);
        EXPECT_EQ(getLe32(c.data() + crcAt - 24), 0x4F565452u);
        // Only the counter and the CRC over it differ.
        EXPECT_TRUE(std::equal(none.begin(), none.begin() + crcAt - 32, c.begin()));
        // Starts right behind the counter and ends at the CRC data, so it covers the counter's id
        // and length and the whole time stamp chunk.
        EXPECT_TRUE(std::equal(none.begin() + crcAt - 24, none.begin() + crcAt, c.begin() + crcAt - 24));
        EXPECT_EQ(getLe64(c.data() + crcAt), uint64_t{crc32c(c.data(), crcAt)});
    }
}

TEST(GenDCScan, SceneHasPlaneStepsHolesAndOutliersAtTheRightBytes)
{
    const uint32_t W = 128, H = 96;
    const ScanTemplate t(W, H);
    const auto c = t.buildContainer(1, 0);
    const uint64_t N = uint64_t{W} * H;
    // The planes lie back to back. With N = 12288 the intensity starts at 544, the confidence at
    // 25120 and the range at 49696.
    const uint8_t* intensity = c.data() + 544;
    const uint8_t* confidence = intensity + 2 * N;
    const uint8_t* range = confidence + 2 * N;
    int invalid = 0, outliers = 0;
    for (uint32_t r = 0; r < H; ++r) {
        for (uint32_t col = 0; col < W; ++col) {
            const uint64_t i = uint64_t{r} * W + col;
            const ScenePoint s = scenePoint(W, H, r, col);
            // The comparison is exact, because the container has to hold the very floats that the
            // scene function returns. A point takes 12 bytes with z in the last four.
            ASSERT_EQ(floatAt(range + 12 * i + 8), s.z);
            ASSERT_EQ(floatAt(range + 12 * i), s.x);
            ASSERT_EQ(getLe16(intensity + 2 * i), s.intensity);
            ASSERT_EQ(getLe16(confidence + 2 * i), s.confidence);
            ASSERT_LT(s.intensity, 4096); // 12 significant bits
            // A point with all three coordinates zero counts as invalid and is left out of the
            // outlier test below, which measures the distance in z from a tilted plane. Integer
            // division makes (4 * col) / W step through 0, 1, 2 and 3, so the plane rises by 20
            // every 32 columns.
            if (s.x == 0 && s.y == 0 && s.z == 0)
                ++invalid;
            else if (std::abs(s.z - (600.0f + 0.08f * s.x + 0.05f * s.y + 20.0f * ((4 * col) / W))) > 100.0f)
                ++outliers;
        }
    }
    // For 128 x 96 this is 6 * 8 = 48 points. It is a lower bound, as other points may be invalid
    // too.
    EXPECT_GE(invalid, static_cast<int>((H / 16) * (W / 16))); // the hole at least
    EXPECT_GT(outliers, 0);
    // Steps: the same row, just left and right of the first step edge, differ by about 20 mm.
    const ScenePoint left = scenePoint(W, H, H / 2, W / 4 - 1), right = scenePoint(W, H, H / 2, W / 4);
    EXPECT_NEAR(right.z - left.z, 20.0f, 1.0f);
}

TEST(GenDCScan, SizesOutsideTheSensorRangeAreRefused)
{
    // Each pair is one beyond a single limit while the other side is valid, so the accepted range
    // is 64 to 2048 by 64 to 1536.
    for (auto [w, h] :
         {std::pair{63u, 64u}, std::pair{64u, 63u}, std::pair{2049u, 64u}, std::pair{64u, 1537u}})
        EXPECT_THROW(ScanTemplate(w, h), std::invalid_argument) << w << " x " << h;
}

// ---------------------------------------------------------------- feature table

TEST(FeatureTable, SetAndGetFollowAccessTypeAndLimits)
{
    FeatureTable t = FeatureTable::makeDefault(EmulatorConfig{});
    struct Case {
        const char* name;
        std::optional<std::string_view> value;
        int code;
        const char* after; // value afterwards, nullptr: unchanged
    };
    // The cases run in order on one table, so a refusal must leave the value of the case before.
    // An integer accepts "250.000000", as its fraction is zero, but not "1.5". A float is stored
    // in a normal form, so "10" becomes "10.0". Text that is no usable number gives -22, a value
    // outside the limits -34, a read-only feature -1 and an unknown name -2.
    const Case cases[] = {
        {"ExposureTime", "100", 0, "100"},
        {"ExposureTime", "100000", 0, "100000"},
        {"ExposureTime", "100001", -34, nullptr},
        {"ExposureTime", "9", -34, nullptr},
        {"ExposureTime", "abc", -22, nullptr},
        {"ExposureTime", "1.5", -22, nullptr},
        {"ExposureTime", "250.000000", 0, "250"},
        {"ExposureTime", std::nullopt, -22, nullptr},
        {"AcquisitionFrameRate", "25.5", 0, "25.5"},
        {"AcquisitionFrameRate", "10", 0, "10.0"},
        {"AcquisitionFrameRate", "0.01", -34, nullptr},
        {"AcquisitionFrameRate", "nan", -22, nullptr},
        {"Width", "128", -1, nullptr},
        {"AcquisitionStart", std::nullopt, 0, nullptr},
        {"NoSuchFeature", "1", -2, nullptr},
        {"exposuretime", "100", -2, nullptr}, // the sensor's names are case-sensitive
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + std::string(c.value.value_or("<none>")));
        // An unknown name has no entry, so there is neither a value to remember nor one to compare
        // afterwards.
        const std::string before = t.find(c.name) ? t.find(c.name)->value : "";
        EXPECT_EQ(t.write(c.name, c.value), c.code);
        if (t.find(c.name)) {
            EXPECT_EQ(t.find(c.name)->value, c.after ? std::string(c.after) : before);
        }
    }
}

TEST(FeatureTable, GetAnswersCurrentMinMaxAndLimitWords)
{
    FeatureTable t = FeatureTable::makeDefault(EmulatorConfig{});
    auto a = t.read("ExposureTime");
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.current, "2000");
    EXPECT_EQ(a.min, "10");
    EXPECT_EQ(a.max, "100000");
    // The word is a feature name with "Max" appended. The limit is then answered as the current
    // value.
    a = t.read("Timer0DurationMax");
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.current, "1000000.0");
    a = t.read("DeviceSerialNumber");
    EXPECT_EQ(a.current, "22110042");
    // A text feature answers without limits, so the field is empty rather than zero.
    EXPECT_FALSE(a.min);
    EXPECT_EQ(t.read("AcquisitionStart").code, -1); // write-only
    EXPECT_EQ(t.read("Nothing").code, -2);
    EXPECT_EQ(t.read("DeviceSerialNumberMax").code, -2); // a text has no limits
    a = t.read("TemperatureCPU");
    EXPECT_EQ(a.current, "45.5");
}

TEST(FeatureTable, ResetRestoresReadWriteValues)
{
    FeatureTable t = FeatureTable::makeDefault(EmulatorConfig{});
    ASSERT_EQ(t.write("Gain", "12"), 0);
    t.resetToDefaults();
    EXPECT_EQ(t.find("Gain")->value, "0");
}

TEST(FeatureTable, DescriptorListsNoNameTheSdkKeepsForItself)
{
    // A descriptor setting with the name of one of the SDK's own settings makes the connect fail;
    // only the two combining ones may appear.
    const std::set<std::string> sdkOwn = {"toggle_stream_engine",
                                          "streamreceivefrequency",
                                          "streamreceivebitrate",
                                          "streamprocessfrequency",
                                          "lostframessdk",
                                          "lostframesdevice",
                                          "resetstreamstatistics",
                                          "inputqueuesize",
                                          "inputqueuecounter",
                                          "lostframestotal",
                                          "resetoutputqueue",
                                          "outputqueuesize",
                                          "outputqueuecounter",
                                          "workingareacmin",
                                          "workingareacmax",
                                          "workingareacfilter",
                                          "outlierfiltermincluster",
                                          "outlierfiltersigma",
                                          "outlierfilter",
                                          "smoothingfilterkernel",
                                          "smoothingfilter",
                                          "rotate45z",
                                          "rotatez",
                                          "inverttransformation",
                                          "resettransformation",
                                          "loadtransformation",
                                          "acquisitionpriority",
                                          "xmldescriptor",
                                          "usersetcurrent",
                                          "usersetload",
                                          "usersetsave",
                                          "saveusersettodisk",
                                          "loadusersetfromdisk",
                                          "saveusersettostring",
                                          "loadusersetfromstring",
                                          "sdbdownload",
                                          "savelastgendccontainer"};
    const FeatureTable t = FeatureTable::makeDefault(EmulatorConfig{});
    std::set<std::string> seen;
    for (const auto& f : t.features()) {
        // Compared in lower case, because the reserved names above are written that way.
        std::string lower = f.name;
        for (char& ch : lower)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(sdkOwn.count(lower), 0u) << f.name;
        // Two names that differ only in case would become one here, so they are caught as
        // duplicates too.
        EXPECT_TRUE(seen.insert(lower).second) << "twice: " << f.name;
    }
    const std::string x = t.descriptorXml();
    // Adjustable numbers are listed with access mode and limits, a command with its access mode
    // alone, and constants such as the serial number as plain text.
    for (const char* needle :
         {"<ExposureTime><accessmode>RW</accessmode><min>10</min><max>100000</max></ExposureTime>",
          "<AcquisitionStart><accessmode>WO</accessmode></AcquisitionStart>",
          "<UserSetDefault><accessmode>RW</accessmode>", "<Width><accessmode>RO</accessmode>",
          "<DeviceSerialNumber>22110042</DeviceSerialNumber>", "<T23>300.0</T23>",
          "<Scan3dAxisMinC>400</Scan3dAxisMinC>", "<IPAddress>127.0.0.2</IPAddress>"})
        EXPECT_NE(x.find(needle), std::string::npos) << needle;
}

TEST(FeatureTable, UserSetPayloadIsSortedLowerCaseJsonOfReadWriteSettings)
{
    // Given out of alphabetical order and with every access mode, so that sorting and filtering
    // both show. The read-only Width and the write-only Go must be missing from the result.
    FeatureTable t(
        {Feature{"Zeta", FeatureType::Integer, Access::ReadWrite, FeatureGroup::Setting, "3", 0, 9},
         Feature{"Alpha", FeatureType::Float, Access::ReadWrite, FeatureGroup::Setting, "1.5", 0, 9},
         Feature{"Name", FeatureType::Text, Access::ReadWrite, FeatureGroup::Setting, "a\"b", 0, 63},
         Feature{"Width", FeatureType::Integer, Access::ReadOnly, FeatureGroup::Setting, "64", 64, 64},
         Feature{"Go", FeatureType::Command, Access::WriteOnly, FeatureGroup::Setting, "", 0, 0}});
    // Numbers stand without quotation marks, while the text is quoted and has its inner quotation
    // mark escaped.
    EXPECT_EQ(t.userSetPayload(), R"({"alpha":1.5,"name":"a\"b","zeta":3})");
    // A table without features gives the JSON word null and not an empty object.
    EXPECT_EQ(FeatureTable().userSetPayload(), "null");
}

TEST(FeatureTable, ScanSizeFollowsTheDecimationAndComesBackWithTheDefaults)
{
    EmulatorConfig config;
    config.width = 100;
    config.height = 60;
    FeatureTable t = FeatureTable::makeDefault(config);
    auto current = [&](const char* name) { return t.read(name).current.value_or("none"); };
    const struct {
        int decimation;
        const char* width;
        const char* height;
        const char* payload; // 544 + 16 * width * height + 56
    } cases[] = {{2, "50", "30", "24600"}, {3, "33", "20", "11160"}, {1, "100", "60", "96600"}};
    // The division rounds down and starts from the full size each time: after 2, a decimation of 3
    // gives 100 / 3 = 33 and not a third of 50. The payload is then 544 + 16 * 33 * 20 + 56 =
    // 11160.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decimation);
        ASSERT_EQ(t.write("Decimation", std::to_string(c.decimation)), code::kOk);
        EXPECT_EQ(current("Width"), c.width);
        EXPECT_EQ(current("Height"), c.height);
        EXPECT_EQ(current("PayloadSize"), c.payload);
        // The limit moves together with the value, so a client sees the reduced width as the
        // maximum.
        EXPECT_EQ(t.read("Width").max, c.width);
    }
    // A refused decimation changes nothing; a reset brings the full size back.
    ASSERT_EQ(t.write("Decimation", "2"), code::kOk);
    EXPECT_EQ(t.write("Decimation", "0"), code::kOutOfRange);
    EXPECT_EQ(current("Width"), "50");
    t.resetToDefaults();
    EXPECT_EQ(current("Decimation"), "1");
    EXPECT_EQ(current("Width"), "100");
    EXPECT_EQ(current("PayloadSize"), "96600");
}

TEST(LoopbackAddress, DistinctLoopbackAddressesOutside127_0_0)
{
    std::set<std::string> seen;
    for (int i = 0; i < 254; ++i) {
        const std::string a = uniqueLoopbackAddress();
        in_addr addr{};
        ASSERT_EQ(inet_pton(AF_INET, a.c_str(), &addr), 1) << a;
        const uint32_t host = ntohl(addr.s_addr);
        EXPECT_EQ(host >> 24, 127u) << a;
        // Not both middle octets may be zero, which keeps the addresses out of 127.0.0.x, where
        // the usual localhost address lies.
        EXPECT_NE((host >> 8) & 0xFFFF, 0u) << a;
        EXPECT_NE(host & 0xFF, 0u) << a;
        EXPECT_NE(host & 0xFF, 255u) << a;
        // Sensors that share a default port rely on this: a repeated address could make a second
        // one fail to start.
        EXPECT_TRUE(seen.insert(a).second) << a;
    }
}
