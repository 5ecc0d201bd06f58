// The product's buffer: a buffer filled by the product's stream answers the payload type GenDC, pixel
// endianness and no image, its frame id, and refuses every image, part and chunk query with its code and
// text; a buffer without data gets the framework's refusal instead; the auxiliary copy carries the id.
#include <gtest/gtest.h>

#include "tests/producer/ProductStreamFixture.h"

namespace {

using namespace GenTLCore;
using namespace GenTLCore::Quorvel;
using producer_test::OutputLines;
using producer_test::ProductStreamFixture;
using producer_test::ScopedLogLevelForTest;

// Filled() runs one complete acquisition and leaves a buffer that holds data, which is the
// precondition of the query tests. ExpectRefusal() then compares a failed query with the recorded
// last error. The last two tests use neither and build their buffers directly.
class ProductBuffer : public ProductStreamFixture {
protected:
    // A buffer the stream filled with one container, handed back to the consumer.
    GenTLBuffer* Filled()
    {
        // The buffer is announced with the payload size just read, so that one whole container
        // fits into it. It is queued before the start, so the engine has somewhere to put the
        // first container.
        const uint64_t payload = ReadPayloadSize();
        auto b = Announce(payload);
        EXPECT_EQ(Queue(b), GC_ERR_SUCCESS);
        EXPECT_EQ(Start(), GC_ERR_SUCCESS) << LastErrorText();
        emulator->setFrameRate(25);
        // Rate and limit are set before the sensor starts. A limit of one scan means one container
        // for the one queued buffer.
        emulator->setScanLimit(1);
        EXPECT_TRUE(shared->SetAcquisitionStart().Succeeded());
        GenTLBuffer* delivered = NextDelivered();
        // The smart pointer b ends with this function while the raw pointer is returned, so
        // callers depend on another owner keeping the announced buffer alive. A value-returning
        // function cannot use ASSERT, hence the null check in the callers.
        EXPECT_EQ(delivered, b.Get());
        shared->SetAcquisitionStop();
        EXPECT_EQ(Stop(), GC_ERR_SUCCESS);
        return delivered;
    }
    // The code is compared twice, as the return value and as the recorded last error, because a
    // consumer may look at either. The query runs while the arguments are evaluated, so the last
    // error read here belongs to it.
    static void ExpectRefusal(GC_ERROR result, GC_ERROR code, const std::string& text)
    {
        EXPECT_EQ(result, code);
        const LastErrorInfo last = LastError();
        EXPECT_EQ(last.code, code);
        EXPECT_EQ(last.text, text);
    }
};

TEST_F(ProductBuffer, RefusesEveryQueryWhoseAnswerLiesInTheContainer)
{
    GenTLBuffer* b = Filled();
    ASSERT_NE(b, nullptr);
    // The common tail of most texts. With "GetBufferInfo: width" in front it gives the complete
    // refusal for the width query.
    const std::string gendc = " should be queried from GenDC descriptor for GenDC payload";
    struct Case {
        BUFFER_INFO_CMD cmd;
        GC_ERROR code;
        std::string text;
    };
    // Two codes are in use: timestamps and the file name are GC_ERR_NOT_AVAILABLE, all other rows
    // are GC_ERR_NO_DATA. The texts are compared literally, double spaces included.
    const Case cases[] = {
        {BUFFER_INFO_TIMESTAMP, GC_ERR_NOT_AVAILABLE,
         "GetBufferInfo: timestamps not supported by the device"},
        {BUFFER_INFO_TIMESTAMP_NS, GC_ERR_NOT_AVAILABLE,
         "GetBufferInfo: timestamps not supported by the device"},
        {BUFFER_INFO_WIDTH, GC_ERR_NO_DATA, "GetBufferInfo: width" + gendc},
        {BUFFER_INFO_HEIGHT, GC_ERR_NO_DATA, "GetBufferInfo: height" + gendc},
        {BUFFER_INFO_XOFFSET, GC_ERR_NO_DATA, "GetBufferInfo: x-offset" + gendc},
        {BUFFER_INFO_YOFFSET, GC_ERR_NO_DATA, "GetBufferInfo: y-offset" + gendc},
        {BUFFER_INFO_XPADDING, GC_ERR_NO_DATA, "GetBufferInfo: x-padding" + gendc},
        {BUFFER_INFO_YPADDING, GC_ERR_NO_DATA, "GetBufferInfo: y-padding" + gendc},
        {BUFFER_INFO_DELIVERED_IMAGEHEIGHT, GC_ERR_NO_DATA, "GetBufferInfo: delivered-height" + gendc},
        {BUFFER_INFO_IMAGEOFFSET, GC_ERR_NO_DATA,
         "GetBufferInfo: image offset query not supported  for multi-part and GenDC payloads"},
        {BUFFER_INFO_PIXELFORMAT, GC_ERR_NO_DATA, "GetBufferInfo: pixel format" + gendc},
        {BUFFER_INFO_PIXELFORMAT_NAMESPACE, GC_ERR_NO_DATA, "GetBufferInfo: pixel format namespace" + gendc},
        {BUFFER_INFO_DELIVERED_CHUNKPAYLOADSIZE, GC_ERR_NO_DATA,
         "GetBufferInfo: chunk payload size query not applicable for GenDC payload, find chunk location "
         "based "
         "on the GenDC descriptor info."},
        {BUFFER_INFO_CHUNKLAYOUTID, GC_ERR_NO_DATA,
         "GetBufferInfo: chunk layout ID not supported by the device"},
        {BUFFER_INFO_FILENAME, GC_ERR_NOT_AVAILABLE,
         "GetBufferInfo: file payload not supported by this implementation"},
        {BUFFER_INFO_CONTAINS_CHUNKDATA, GC_ERR_NO_DATA,
         "GetBufferInfo: chunk-data should be handled fully by the consumer for GenDC payloads"},
    };
    for (const Case& c : cases) {
        // The comparison happens inside the helper, so without this trace a failure would not tell
        // which command it came from.
        SCOPED_TRACE(c.cmd);
        char value[256] = {};
        INFO_DATATYPE type = 0;
        // The size is an in/out argument, so it is set anew for each command.
        size_t size = sizeof value;
        ExpectRefusal(b->GetBufferInfo(c.cmd, &type, value, &size), c.code, c.text);
    }

    uint32_t parts = 0;
    ExpectRefusal(b->GetNumBufferParts(&parts), GC_ERR_NO_DATA,
                  "GetNumBufferParts: buffer does not contain multi-part payload");
    std::vector<int32_t> part_commands;
    // The upper bound is included in the range. The two numbers added after the loop get the same
    // expected answer, since the refusal depends on the payload and not on the command.
    for (int32_t cmd = BUFFER_PART_INFO_BASE; cmd <= BUFFER_PART_INFO_DATA_PURPOSE_ID; ++cmd)
        part_commands.push_back(cmd);
    part_commands.push_back(3300);
    part_commands.push_back(3301);
    for (int32_t cmd : part_commands) {
        SCOPED_TRACE(cmd);
        char value[64] = {};
        INFO_DATATYPE type = 0;
        size_t size = sizeof value;
        ExpectRefusal(b->GetBufferPartInfo(0, cmd, &type, value, &size), GC_ERR_NO_DATA,
                      "GetBufferPartInfo: buffer does not contain multi-part payload");
    }
    size_t chunks = 4;
    SINGLE_CHUNK_DATA list[4];
    // The two chunk queries differ in the function name at the start of their text, so both are
    // spelled out instead of sharing one constant.
    ExpectRefusal(b->GetBufferChunkData(list, &chunks), GC_ERR_NO_DATA,
                  "GetBufferInfo: chunk-data should be handled fully by the consumer for GenDC payloads");
    std::vector<SINGLE_CHUNK_DATA> direct;
    ExpectRefusal(
        b->GetChunkData(direct), GC_ERR_NO_DATA,
        "GetBufferChunkData: chunk-data should be handled fully by the consumer for GenDC payloads");
}

TEST_F(ProductBuffer, AnswersPayloadTypeEndiannessImageAndFrameId)
{
    GenTLBuffer* b = Filled();
    ASSERT_NE(b, nullptr);
    OutputLines out;
    ScopedLogLevelForTest level(kLogLevelAlways);
    EXPECT_EQ(Info<size_t>(b, BUFFER_INFO_PAYLOADTYPE), 11u);
    // Asked twice on purpose: the log line must appear for both questions, which gives the count
    // of 2 below.
    EXPECT_EQ(Info<size_t>(b, BUFFER_INFO_PAYLOADTYPE), 11u);
    EXPECT_EQ(out.CountContaining("[Buffer] Payload Type : 11"), 2u);
    EXPECT_EQ(Info<int32_t>(b, BUFFER_INFO_PIXEL_ENDIANNESS), 1);
    EXPECT_FALSE(Info<bool8_t>(b, BUFFER_INFO_IMAGEPRESENT));
    // The expected id is the first one the seam recorded as delivered, not a constant, because the
    // stream assigns it.
    EXPECT_EQ(Info<uint64_t>(b, BUFFER_INFO_FRAMEID), seam.Delivered().at(0));
}

TEST_F(ProductBuffer, ABufferWithoutDataGetsTheFrameworksRefusal)
{
    ReadPayloadSize();
    OutputLines out;
    ScopedLogLevelForTest level(kLogLevelAlways);
    // Announced but not queued, so the buffer holds no data. The width query then gets
    // GC_ERR_NOT_AVAILABLE, where a filled buffer answers GC_ERR_NO_DATA: the check for data comes
    // before the product's own refusal.
    auto b = Announce(4096);
    ASSERT_TRUE(b);
    EXPECT_EQ(out.CountContaining("[BDataStream] Create Buffer size:4096"), 1u);
    size_t value = 0;
    INFO_DATATYPE type = 0;
    size_t size = sizeof value;
    EXPECT_EQ(b->GetBufferInfo(BUFFER_INFO_WIDTH, &type, &value, &size), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(LastError().text,
              "GetBufferInfo: attempt to query data-related info about a buffer which contains "
              "no data or is currently owned by the acquisition engine");
}

TEST_F(ProductBuffer, TheAuxiliaryCopyCarriesTheFrameId)
{
    SmartPointer<StreamTag> tag(new StreamTagQV("DEV_Q1"));
    auto aux = MakeFinishedHandle<GenTLBufferQV>(nullptr, 64, nullptr, true, tag);
    auto consumer = MakeFinishedHandle<GenTLBufferQV>(nullptr, 64, nullptr, false, tag);
    // The id is set on the auxiliary buffer alone, so the 42 read from the consumer's buffer can
    // only have come through the copy.
    aux->SetFrameID(42);
    consumer->CopyAuxiliaryResults(*aux);
    EXPECT_EQ(consumer->FrameID(), 42u);
}

} // namespace
