// Info values handed to a consumer's (type, buffer, size) outputs: the size rules of every writer as a
// table, texts with their terminating zero, and lenient checks through a test branding.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "tests/gentl/GenTLTestSupport.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/InfoCommandHandling.h"

namespace {

using namespace GenTLCore;

// Puts the writers of info values through the same rules by listing each as a function together
// with the bytes and datatype it should produce. The tests walk that list and call each writer on
// outputs prefilled with marker values, so an output that should stay alone can be told from one
// that was written. A first group covers size queries, short buffers and missing pointers, then a
// branding loosens the pointer checks. The remaining tests pin the error texts, the smallest
// values, the copying of ids and the assertion for missing data. The fixture clears the last error
// before each test, because that state outlives a test.
constexpr INFO_DATATYPE kUntouchedType = 777;
// Not zero, since a writer could well store a zero and the change would go unseen.
constexpr uint8_t kFill = 0xCD;
const uint8_t kBlob[3] = {0x01, 0x02, 0x03};
// Its address serves as the pointer value to be written; its content is never read.
const int kMarker = 0;
const void* const kPointerValue = &kMarker;

// One writer applied to the three outputs; each knows its value's bytes and datatype.
struct Writer {
    const char* name;
    std::function<GC_ERROR(INFO_DATATYPE*, void*, size_t*)> write;
    std::string bytes; // what a successful write puts into the buffer
    INFO_DATATYPE type;
    // Decides what a lenient check does without a size pointer: numeric values are written, texts
    // and buffers are refused.
    bool numeric;
};

std::string RawText(const void* p, size_t n)
{
    return std::string(static_cast<const char*>(p), n);
}

std::vector<Writer> Writers()
{
    // These locals hold the same values as the lambdas below, so RawText can take their bytes in
    // the byte order of the machine. The bytes are copied into strings, so nothing refers to the
    // locals after the return.
    const int32_t i32 = -5;
    const uint32_t u32 = 0xA1B2C3D4u;
    const uint64_t u64 = 0x0102030405060708ull;
    const size_t sz = 123456789;
    const uint8_t true_byte = 1;
    // The lengths 4, 8 and 1 are what a successful write must report. For size_t and pointers, 8
    // assumes a 64-bit build. The text row counts its terminating zero: "hello" makes 6.
    return {
        {"int32", [](auto t, auto b, auto s) { return WriteInfoInt32(t, b, s, -5); }, RawText(&i32, 4),
         INFO_DATATYPE_INT32, true},
        {"uint32", [](auto t, auto b, auto s) { return WriteInfoUInt32(t, b, s, 0xA1B2C3D4u); },
         RawText(&u32, 4), INFO_DATATYPE_UINT32, true},
        {"uint64", [](auto t, auto b, auto s) { return WriteInfoUInt64(t, b, s, 0x0102030405060708ull); },
         RawText(&u64, 8), INFO_DATATYPE_UINT64, true},
        {"size_t", [](auto t, auto b, auto s) { return WriteInfoSizeT(t, b, s, size_t{123456789}); },
         RawText(&sz, 8), INFO_DATATYPE_SIZET, true},
        {"bool8", [](auto t, auto b, auto s) { return WriteInfoBool8(t, b, s, true); },
         RawText(&true_byte, 1), INFO_DATATYPE_BOOL8, true},
        {"pointer", [](auto t, auto b, auto s) { return WriteInfoPointer(t, b, s, kPointerValue); },
         RawText(&kPointerValue, 8), INFO_DATATYPE_PTR, true},
        {"string", [](auto t, auto b, auto s) { return WriteInfoString(t, b, s, "hello"); },
         std::string("hello\0", 6), INFO_DATATYPE_STRING, false},
        {"buffer", [](auto t, auto b, auto s) { return WriteInfoBuffer(t, b, s, kBlob, sizeof kBlob); },
         RawText(kBlob, 3), INFO_DATATYPE_BUFFER, false},
    };
}

struct Outputs {
    INFO_DATATYPE type = kUntouchedType;
    std::array<uint8_t, 16> buffer;
    size_t size = 0;
    Outputs() { buffer.fill(kFill); }
    bool BufferUntouched() const
    {
        for (uint8_t b : buffer)
            if (b != kFill)
                return false;
        return true;
    }
};

class InfoValues : public ::testing::Test {
protected:
    void SetUp() override { ResetAllLastErrors(); }
    // Also checks that a last error can be fetched at all, so a failed query does not pass as a
    // code.
    GC_ERROR LastCode()
    {
        LastErrorInfo info;
        EXPECT_TRUE(GetLastErrorInfo(info));
        return info.code;
    }
};

TEST_F(InfoValues, NullBufferGivesTypeAndSize)
{
    for (const Writer& w : Writers()) {
        Outputs o;
        // Any number would do: with a null buffer the size is an output, and 999 shows that it was
        // overwritten.
        o.size = 999;
        EXPECT_EQ(w.write(&o.type, nullptr, &o.size), GC_ERR_SUCCESS) << w.name;
        EXPECT_EQ(o.type, w.type) << w.name;
        EXPECT_EQ(o.size, w.bytes.size()) << w.name;
    }
}

TEST_F(InfoValues, SizeRulesOfEveryWriter)
{
    for (const Writer& w : Writers()) {
        const size_t need = w.bytes.size();
        struct Case {
            size_t given;
            GC_ERROR expected;
        };
        // For the one-byte bool the first two rows are both 0. The largest size offered is 8 + 3 =
        // 11, which stays within the 16-byte buffer and leaves room to look at the byte after the
        // value.
        const Case cases[] = {{0, GC_ERR_BUFFER_TOO_SMALL},
                              {need - 1, GC_ERR_BUFFER_TOO_SMALL},
                              {need, GC_ERR_SUCCESS},
                              {need + 3, GC_ERR_SUCCESS}};
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(w.name) + " with size " + std::to_string(c.given));
            // Needed for each row, because the failing rows before would leave their error for the
            // check that success records none.
            ResetAllLastErrors();
            Outputs o;
            o.size = c.given;
            const GC_ERROR result = w.write(&o.type, o.buffer.data(), &o.size);
            EXPECT_EQ(result, c.expected);
            if (c.expected == GC_ERR_SUCCESS) {
                EXPECT_EQ(RawText(o.buffer.data(), need), w.bytes);
                EXPECT_EQ(o.buffer[need], kFill) << "nothing written past the value";
                EXPECT_EQ(o.size, need) << "the size becomes the bytes written";
                EXPECT_EQ(o.type, w.type);
                EXPECT_EQ(LastCode(), GC_ERR_SUCCESS) << "success leaves the last error alone";
            } else {
                EXPECT_TRUE(o.BufferUntouched());
                EXPECT_EQ(o.size, c.given) << "a too-small buffer leaves the size as it was";
                EXPECT_EQ(o.type, kUntouchedType);
                EXPECT_EQ(LastCode(), GC_ERR_BUFFER_TOO_SMALL);
            }
        }
    }
}

TEST_F(InfoValues, MissingPointersWithoutLenientChecks)
{
    for (const Writer& w : Writers()) {
        SCOPED_TRACE(w.name);
        Outputs o;
        // Large enough for every value, so the missing pointer is the only reason left to refuse.
        o.size = sizeof o.buffer;
        EXPECT_EQ(w.write(nullptr, o.buffer.data(), &o.size), GC_ERR_INVALID_PARAMETER)
            << "null type pointer";
        EXPECT_TRUE(o.BufferUntouched());
        EXPECT_EQ(w.write(&o.type, o.buffer.data(), nullptr), GC_ERR_INVALID_PARAMETER)
            << "null size pointer";
        EXPECT_EQ(w.write(&o.type, nullptr, nullptr), GC_ERR_INVALID_PARAMETER) << "null size and buffer";
        EXPECT_TRUE(o.BufferUntouched());
        EXPECT_EQ(o.type, kUntouchedType);
    }
}

TEST_F(InfoValues, LenientChecksComeFromTheBranding)
{
    auto* branding = new gentl_test::TestBranding();
    branding->lenient = true;
    gentl_test::ScopedBranding installed(branding);
    for (const Writer& w : Writers()) {
        SCOPED_TRACE(w.name);
        Outputs o;
        o.size = sizeof o.buffer;
        EXPECT_EQ(w.write(nullptr, o.buffer.data(), &o.size), GC_ERR_SUCCESS) << "null type pointer accepted";
        EXPECT_EQ(RawText(o.buffer.data(), w.bytes.size()), w.bytes);
        EXPECT_EQ(o.size, w.bytes.size());

        // Fresh outputs, because the first set has been written and could not show whether this
        // call touched anything.
        Outputs n;
        const GC_ERROR no_size = w.write(&n.type, n.buffer.data(), nullptr);
        if (w.numeric) {
            EXPECT_EQ(no_size, GC_ERR_SUCCESS) << "numeric value written without a size test";
            EXPECT_EQ(RawText(n.buffer.data(), w.bytes.size()), w.bytes);
            EXPECT_EQ(n.type, w.type);
        } else {
            EXPECT_EQ(no_size, GC_ERR_INVALID_PARAMETER) << "texts and buffers always need the size";
            EXPECT_TRUE(n.BufferUntouched());
        }
        // Even with lenient checks one of the two must be given, as otherwise the call could
        // deliver neither the value nor its size.
        EXPECT_EQ(w.write(&n.type, nullptr, nullptr), GC_ERR_INVALID_PARAMETER)
            << "size and buffer both null";
    }
}

TEST_F(InfoValues, FailureTextsNameTheRule)
{
    LastErrorInfo info;
    // One byte short of the four that the value needs.
    size_t size = 3;
    uint32_t value = 0;
    INFO_DATATYPE type = 0;
    WriteInfoUInt32(&type, &value, &size, 1);
    ASSERT_TRUE(GetLastErrorInfo(info));
    EXPECT_EQ(info.text,
              "A buffer passed to the get-info function is too small to hold given numeric value.");
    char text[5];
    // "hello" has five characters and needs six bytes with its zero, so a size of 5 is refused and
    // left at 5.
    size = 5;
    EXPECT_EQ(WriteInfoString(&type, text, &size, "hello"), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 5u);
    ASSERT_TRUE(GetLastErrorInfo(info));
    EXPECT_EQ(info.text, "A buffer passed to the get-info function is too small to hold given string value.");
    // The size is still 5, enough for a four-byte number, so the null type pointer is what gets
    // reported.
    WriteInfoInt32(nullptr, &value, &size, 1);
    ASSERT_TRUE(GetLastErrorInfo(info));
    EXPECT_EQ(info.text, "Pointer for datatype value set to NULL in a get-info function.");
    WriteInfoInt32(&type, &value, nullptr, 1);
    ASSERT_TRUE(GetLastErrorInfo(info));
    EXPECT_EQ(info.text, "Invalid buffer size pointer in a get-info function.");
    // A missing size has its own text for strings, different from the numeric one just above.
    WriteInfoString(&type, text, nullptr, "x");
    ASSERT_TRUE(GetLastErrorInfo(info));
    EXPECT_EQ(info.text, "Output buffer size pointer set to NULL in a get-info function.");
}

TEST_F(InfoValues, BoolFalseAndEmptyString)
{
    // Starts as neither 0 nor 1, so the 0 below must come from the write.
    uint8_t byte = 0xEE;
    size_t size = 1;
    INFO_DATATYPE type = 0;
    EXPECT_EQ(WriteInfoBool8(&type, &byte, &size, false), GC_ERR_SUCCESS);
    EXPECT_EQ(byte, 0);
    char one = 'x';
    // An empty text still needs one byte, for its terminating zero.
    size = 1;
    EXPECT_EQ(WriteInfoString(&type, &one, &size, ""), GC_ERR_SUCCESS);
    EXPECT_EQ(one, '\0');
    EXPECT_EQ(size, 1u);
}

TEST_F(InfoValues, IdTextsAreCopiedWithTheirZero)
{
    char buffer[8];
    std::memset(buffer, 'Z', sizeof buffer);
    size_t size = 0;
    // Without a buffer the call reports the size needed: five characters and the zero make 6. The
    // 0 passed in does not matter.
    EXPECT_EQ(CopyStringToBuffer(nullptr, &size, "DEV_1"), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 6u);
    size = 5;
    EXPECT_EQ(CopyStringToBuffer(buffer, &size, "DEV_1"), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 5u);
    // A refused copy writes nothing, not even the part that would have fitted.
    EXPECT_EQ(buffer[0], 'Z');
    LastErrorInfo info;
    ASSERT_TRUE(GetLastErrorInfo(info));
    EXPECT_EQ(info.text, "A string buffer passed to the function is too small to hold given string value.");
    size = 6;
    EXPECT_EQ(CopyStringToBuffer(buffer, &size, "DEV_1"), GC_ERR_SUCCESS);
    EXPECT_STREQ(buffer, "DEV_1");
    // The byte right after the zero keeps its fill, so exactly six bytes were written.
    EXPECT_EQ(buffer[6], 'Z');
    EXPECT_EQ(CopyStringToBuffer(buffer, nullptr, "DEV_1"), GC_ERR_INVALID_PARAMETER);
}

TEST_F(InfoValues, EmptyBufferDataIsAnInternalError)
{
    // Counting lets the call return after the assertion, so its error code can be checked too.
    gentl_test::ExpectAssertion("data!=NULL && data_size>0", "WriteInfoBuffer");
    gentl_test::ScopedAssertionHandler handler(&gentl_test::CountingHandler);
    size_t size = 4;
    INFO_DATATYPE type = 0;
    uint8_t out[4];
    EXPECT_EQ(WriteInfoBuffer(&type, out, &size, nullptr, 4), GC_ERR_ERROR);
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 1);
}

} // namespace
