// Text forms of traced values and the name tables of the standard's enumerations.  Buffers are heap
// blocks of exactly the size given, so the address sanitizer catches a form that reads past them.

#include <gtest/gtest.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "vezer_izov/api/TraceFormat.h"

namespace {

using gentl_test::Hex16;

using namespace GenTLCore;

// Each int is narrowed to its low eight bits, so entries belong in 0 to 255; 0x80 becomes the
// single byte 128. The length of the list becomes the size that the forms under test are told.
std::vector<unsigned char> ByteList(std::initializer_list<int> values)
{
    std::vector<unsigned char> out;
    for (int v : values)
        out.push_back(static_cast<unsigned char>(v));
    return out;
}

// Formats the bytes as a value of the given type, with the vector's own length as the reported
// size. The parameter and the local size lend their addresses for the length of the call.
std::string Info(INFO_DATATYPE type, const std::vector<unsigned char>& bytes)
{
    const size_t size = bytes.size();
    // An empty vector may return a null data(), which would yield "{ null }" instead of the form
    // for an empty value. The address of size serves as a non-null pointer there; with size 0 no
    // byte behind it belongs to the value.
    return FormatInfoValue(bytes.empty() ? reinterpret_cast<const void*>(&size) : bytes.data(), &type, &size);
}

TEST(TraceFormat, PointerFormHasSixteenUpperCaseDigits)
{
    // These integers are turned into pointers just to be printed, so they need not be valid
    // addresses. Unlike FormatHex, the pointer form pads to sixteen digits, uses upper case and
    // has no 0x prefix.
    const std::pair<uintptr_t, const char*> cases[] = {
        {0, "0000000000000000"},
        {1, "0000000000000001"},
        {0xABCDEF0123456789u, "ABCDEF0123456789"},
        {UINTPTR_MAX, "FFFFFFFFFFFFFFFF"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(FormatPointer(reinterpret_cast<const void*>(value)), text);
}

TEST(TraceFormat, DecimalAndHexadecimal)
{
    const std::pair<uint64_t, const char*> decimals[] = {
        {0, "0"}, {7, "7"}, {1234567, "1234567"}, {UINT64_MAX, "18446744073709551615"}};
    for (const auto& [value, text] : decimals) {
        // AppendDecimal adds to what the string already holds, so each case needs a fresh one; a
        // shared string would read "07" after the second case.
        std::string out;
        AppendDecimal(out, value);
        EXPECT_EQ(out, text);
    }
    // INT64_MIN is the hard case: its magnitude, 9223372036854775808, does not fit in int64_t, so
    // a form that simply negated the signed value would overflow.
    const std::pair<int64_t, const char*> signed_decimals[] = {{-1, "-1"},
                                                               {-1002, "-1002"},
                                                               {INT64_MIN, "-9223372036854775808"},
                                                               {INT64_MAX, "9223372036854775807"}};
    for (const auto& [value, text] : signed_decimals) {
        std::string out;
        AppendSignedDecimal(out, value);
        EXPECT_EQ(out, text);
    }
    // No padding and lower-case digits: 65536 is 0x10000, and zero still gets one digit. A change
    // of case or width here shows up as a changed trace text.
    const std::pair<uint64_t, const char*> hexes[] = {
        {0, "0x0"}, {65536, "0x10000"}, {0xF0000000u, "0xf0000000"}, {UINT64_MAX, "0xffffffffffffffff"}};
    for (const auto& [value, text] : hexes)
        EXPECT_EQ(FormatHex(value), text);
}

// FormatEnum prints the number first and the table's name in brackets, so a value without a name
// still keeps its number in the trace.
TEST(TraceFormat, EnumerationsShowTheirNameOrUnknown)
{
    struct Case {
        TraceNameFn names;
        int32_t value;
        const char* text;
    };
    // Error codes count downwards from -1001, so -1000 and -1024 lie just outside either end of
    // the named run. INT32_MIN is included because it has no positive int32_t counterpart: a table
    // index made by negating the code would overflow.
    const Case cases[] = {
        {TLInfoCmdName, TL_INFO_VENDOR, "1 [TL_INFO_VENDOR]"},
        {TLInfoCmdName, 1000, "1000 [Unknown]"},
        {TLInfoCmdName, -1, "-1 [Unknown]"},
        {GCErrorName, 0, "0 [GC_ERR_SUCCESS]"},
        {GCErrorName, -1001, "-1001 [GC_ERR_ERROR]"},
        {GCErrorName, -1022, "-1022 [GC_ERR_BUSY]"},
        {GCErrorName, -1023, "-1023 [GC_ERR_AMBIGUOUS]"},
        {GCErrorName, -1024, "-1024 [Unknown]"},
        {GCErrorName, -1000, "-1000 [Unknown]"},
        {GCErrorName, -10000, "-10000 [Unknown]"},
        {GCErrorName, 1, "1 [Unknown]"},
        {GCErrorName, INT32_MIN, "-2147483648 [Unknown]"},
        {InfoDatatypeName, 2, "2 [Unknown]"},
        {InfoDatatypeName, 3, "3 [INFO_DATATYPE_INT16]"},
        {InfoDatatypeName, 1000, "1000 [Unknown]"},
        {DeviceAccessFlagsName, DEVICE_ACCESS_CONTROL, "3 [DEVICE_ACCESS_CONTROL]"},
        {AcqStopFlagsName, ACQ_STOP_FLAGS_KILL, "1 [ACQ_STOP_FLAGS_KILL]"},
        {StreamInfoCmdName, STREAM_INFO_NUM_DELIVERED, "1 [STREAM_INFO_NUM_DELIVERED]"},
        {BufferInfoCmdName, BUFFER_INFO_PIXELFORMAT_NAMESPACE, "21 [BUFFER_INFO_PIXELFORMAT_NAMESPACE]"},
        {EventInfoCmdName, EVENT_SIZE_MAX, "3 [EVENT_SIZE_MAX]"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatEnum(c.value, c.names), c.text);
}

// Every table names exactly the standard's values: its first and last, nothing beyond either end, and
// no custom value.
TEST(TraceFormat, EveryNameTableCoversItsRangeAndNoMore)
{
    // Each table starts at value 0, so the greatest value is enough to describe its range. A table
    // with a single entry has last 0 and the same first and last name.
    struct Table {
        TraceNameFn names;
        int32_t last;
        const char* first_name;
        const char* last_name;
    };
    // GCErrorName has no row because its codes are negative and do not fit the 0 to last scheme;
    // it is checked after the loop.
    const Table tables[] = {
        {TLInfoCmdName, 10, "TL_INFO_ID", "TL_INFO_GENTL_VER_MINOR"},
        {InterfaceInfoCmdName, 2, "INTERFACE_INFO_ID", "INTERFACE_INFO_TLTYPE"},
        {DeviceInfoCmdName, 9, "DEVICE_INFO_ID", "DEVICE_INFO_TIMESTAMP_FREQUENCY"},
        {StreamInfoCmdName, 15, "STREAM_INFO_ID", "STREAM_INFO_GENDC_PREFETCH_DESCRIPTOR"},
        {BufferInfoCmdName, 31, "BUFFER_INFO_BASE", "BUFFER_INFO_IS_COMPOSITE"},
        {BufferPartInfoCmdName, 13, "BUFFER_PART_INFO_BASE", "BUFFER_PART_INFO_DATA_PURPOSE_ID"},
        {SegmentInfoCmdName, 4, "SEGMENT_INFO_BASE", "SEGMENT_INFO_DATA_SIZE"},
        {FlowInfoCmdName, 0, "FLOW_INFO_SIZE", "FLOW_INFO_SIZE"},
        {PortInfoCmdName, 12, "PORT_INFO_ID", "PORT_INFO_PORTNAME"},
        {URLInfoCmdName, 10, "URL_INFO_URL", "URL_INFO_FILENAME"},
        {EventInfoCmdName, 4, "EVENT_EVENT_TYPE", "EVENT_INFO_DATA_SIZE_MAX"},
        {EventDataInfoCmdName, 2, "EVENT_DATA_ID", "EVENT_DATA_NUMID"},
        {EventTypeName, 5, "EVENT_ERROR", "EVENT_MODULE"},
        {AcqQueueTypeName, 4, "ACQ_QUEUE_INPUT_TO_OUTPUT", "ACQ_QUEUE_ALL_DISCARD"},
        {AcqStartFlagsName, 0, "ACQ_START_FLAGS_DEFAULT", "ACQ_START_FLAGS_DEFAULT"},
        {AcqStopFlagsName, 1, "ACQ_STOP_FLAGS_DEFAULT", "ACQ_STOP_FLAGS_KILL"},
        {DeviceAccessFlagsName, 4, "DEVICE_ACCESS_UNKNOWN", "DEVICE_ACCESS_EXCLUSIVE"},
        {InfoDatatypeName, 14, "INFO_DATATYPE_UNKNOWN", "INFO_DATATYPE_PTRDIFF"},
    };
    for (const Table& t : tables) {
        // The messages inside the loops give just the value, so the trace adds the first name to
        // tell which table failed.
        SCOPED_TRACE(t.first_name);
        EXPECT_STREQ(t.names(0), t.first_name);
        EXPECT_STREQ(t.names(t.last), t.last_name);
        // Checking the two ends alone would miss a gap between them, so the whole range is walked.
        for (int32_t value = 0; value <= t.last; ++value) {
            // INFO_DATATYPE value 2, the string list, is the one gap allowed inside a range. The
            // comparison of function pointers limits the exception to that table; value 2 must
            // have a name in the others that reach it.
            if (t.names != InfoDatatypeName || value != 2) {
                EXPECT_STRNE(t.names(value), "Unknown") << value;
            }
        }
        // The first value past the end catches an off-by-one bound, for example 11 for a table
        // whose last is 10. The values around 1000 cover the start of the custom range, and the
        // two extremes catch a range check that overflows.
        for (int32_t value : {t.last + 1, -1, 999, 1000, 1001, INT32_MIN, INT32_MAX})
            EXPECT_STREQ(t.names(value), "Unknown") << value;
    }
    for (int32_t code = -1023; code <= -1001; ++code)
        EXPECT_STRNE(GCErrorName(code), "Unknown") << code;
    // The loop above would accept names shifted by one place, so two codes from the middle are
    // compared by text.
    EXPECT_STREQ(GCErrorName(-1010), "GC_ERR_IO");
    EXPECT_STREQ(GCErrorName(-1016), "GC_ERR_BUFFER_TOO_SMALL");
}

TEST(TraceFormat, SizeArgumentShowsPointerAndValue)
{
    // The address of a local differs from run to run, so the expected text is built from it with
    // Hex16. With a null pointer the zeros are still printed, and "{ null }" takes the place of
    // the value.
    const size_t size = 20;
    EXPECT_EQ(FormatSizeArgument(&size), Hex16(&size) + " [20]");
    EXPECT_EQ(FormatSizeArgument(nullptr), "0000000000000000 [{ null }]");
}

TEST(TraceFormat, InputTextIsCutAfter128Characters)
{
    // Exactly at the limit: the character at index 128 is the terminating zero, so the text is
    // complete and gets no "...". In the unterminated block that same index holds a 'y', which is
    // what brings the "..." on.
    const std::string x128(128, 'x');
    // Exactly 129 bytes without a terminating zero: the form may look at all of them and no further.
    std::vector<char> unterminated(129, 'y');
    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {nullptr, "{ null }"},
        {"", ""},
        {"DEZ_ITF_1", "DEZ_ITF_1"},
        {x128.c_str(), x128},
        {unterminated.data(), std::string(128, 'y') + "..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatInputText(c.text), c.expected);
    // Far beyond the limit the result is the same as for 129 characters; the mark does not tell
    // how much was left out.
    const std::string x300(300, 'x');
    EXPECT_EQ(FormatInputText(x300.c_str()), x128 + "...");
}

// For string values the "..." depends on the reported size and not on where the text ends, unlike
// the input text form, which is told no size.
TEST(TraceFormat, StringValuesAreCutAtTheirSize)
{
    const INFO_DATATYPE string_type = INFO_DATATYPE_STRING;
    // 300 bytes: "abc" and zeros.  The size exceeds 128 although the text is short.
    std::vector<char> abc(300, '\0');
    // Three bytes are copied without a terminator; the zeros the vector was filled with end the
    // text.
    std::memcpy(abc.data(), "abc", 3);
    size_t size = abc.size();
    EXPECT_EQ(FormatInfoValue(abc.data(), &string_type, &size), "abc...");
    // 129 bytes: 128 letters and a zero.
    std::vector<char> letters(129, 'q');
    // All 128 letters are shown, yet "..." follows, because the size of 129 counts the zero and so
    // exceeds 128.
    letters[128] = '\0';
    size = letters.size();
    EXPECT_EQ(FormatInfoValue(letters.data(), &string_type, &size), std::string(128, 'q') + "...");
    // 128 bytes and no zero among them: all of them, no "...".
    std::vector<char> full(128, 'r');
    // With no zero in the block the size alone must stop the read; looking at index 128 would
    // leave the allocation.
    size = full.size();
    EXPECT_EQ(FormatInfoValue(full.data(), &string_type, &size), std::string(128, 'r'));
    // The text ends at the first zero within the size.
    std::vector<char> two(6, 'z');
    two[2] = '\0';
    size = two.size();
    EXPECT_EQ(FormatInfoValue(two.data(), &string_type, &size), "zz");
    // A size of 0 with a valid pointer gives an empty text, which keeps it apart from "{ null }"
    // for a missing buffer.
    size = 0;
    EXPECT_EQ(FormatInfoValue(two.data(), &string_type, &size), "");
}

TEST(TraceFormat, NullPointersHaveTheirOwnTexts)
{
    const INFO_DATATYPE string_type = INFO_DATATYPE_STRING;
    const INFO_DATATYPE buffer_type = INFO_DATATYPE_BUFFER;
    const INFO_DATATYPE uint32_type = INFO_DATATYPE_UINT32;
    const size_t size = 20;
    // The content does not reach any expected text below, since every call lacks at least one
    // pointer.
    const char buffer[20] = "text";
    EXPECT_EQ(FormatInfoValue(nullptr, &string_type, &size), "{ null }");
    // With all three pointers missing, the null buffer decides the text, ahead of the missing type
    // and size.
    EXPECT_EQ(FormatInfoValue(nullptr, nullptr, nullptr), "{ null }");
    EXPECT_EQ(FormatInfoValue(buffer, nullptr, &size), "{ unknown command datatype }");
    EXPECT_EQ(FormatInfoValue(buffer, &string_type, nullptr), "{ unknown buffer size }");
    EXPECT_EQ(FormatInfoValue(buffer, &buffer_type, nullptr), "{ unknown buffer size }");
    // A missing size is reported even for a type of fixed width: the four bytes of a UINT32 are
    // not assumed to be there.
    EXPECT_EQ(FormatInfoValue(buffer, &uint32_type, nullptr), "{ unknown buffer size }");
}

TEST(TraceFormat, ByteDumpsShowAtMostEightBytes)
{
    // Two lower-case digits per byte. Eight bytes are shown whole; from nine on, the first eight
    // are followed by "...", so nine and ten bytes look alike.
    const struct {
        std::vector<unsigned char> bytes;
        const char* text;
    } cases[] = {
        {{}, "{ }"},
        {ByteList({1, 2, 3}), "{ 01 02 03 }"},
        {ByteList({0xAB, 0, 0xFF, 0x10, 9, 8, 7, 6}), "{ ab 00 ff 10 09 08 07 06 }"},
        {ByteList({1, 2, 3, 4, 5, 6, 7, 8, 9}), "{ 01 02 03 04 05 06 07 08 ... }"},
        {ByteList({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), "{ 01 02 03 04 05 06 07 08 ... }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Info(INFO_DATATYPE_BUFFER, c.bytes), c.text);
        // The unknown type, the string-list type 2, custom and negative types are dumped alike.
        for (INFO_DATATYPE type : {0, 2, 15, 1000, -1})
            EXPECT_EQ(Info(type, c.bytes), c.text) << type;
    }
}

TEST(TraceFormat, NumbersAreReadLittleEndianWithinTheirSize)
{
    // Doubles follow the usual %g form with six significant digits: 1234567 is rounded to
    // 1.23457e+06, while 100000 still fits and stays plain.
    double half = 0.5, big = 1234567.0, tiny = 1e-5, whole = 100000.0, negative = -2.25;
    // Copies the object's bytes as they lie in memory, which gives the eight bytes that a FLOAT64
    // value needs.
    auto bytes_of = [](const auto& value) {
        std::vector<unsigned char> out(sizeof value);
        std::memcpy(out.data(), &value, sizeof value);
        return out;
    };
    // The first byte is the lowest: 01 80 reads as 0x8001, that is 32769, and 01 02 03 04 as
    // 0x04030201, that is 67305985. Bytes beyond the type's width are ignored, as the fifth byte
    // 0x77 shows. A BOOL8 is 1 for any non-zero byte tested, so 0x80 does not print as 128.
    const struct {
        INFO_DATATYPE type;
        std::vector<unsigned char> bytes;
        std::string text;
    } cases[] = {
        {INFO_DATATYPE_INT16, ByteList({0xFF, 0xFF}), "-1"},
        {INFO_DATATYPE_UINT16, ByteList({0xFF, 0xFF}), "65535"},
        {INFO_DATATYPE_UINT16, ByteList({0x01, 0x80}), "32769"},
        {INFO_DATATYPE_INT32, ByteList({0xFB, 0xFF, 0xFF, 0xFF}), "-5"},
        {INFO_DATATYPE_UINT32, ByteList({1, 2, 3, 4}), "67305985"},
        {INFO_DATATYPE_UINT32, ByteList({0xFF, 0xFF, 0xFF, 0xFF, 0x77}), "4294967295"},
        {INFO_DATATYPE_INT64, ByteList({0, 0, 0, 0, 0, 0, 0, 0x80}), "-9223372036854775808"},
        {INFO_DATATYPE_UINT64, ByteList({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
         "18446744073709551615"},
        {INFO_DATATYPE_SIZET, ByteList({0x40, 0x42, 0x0F, 0, 0, 0, 0, 0}), "1000000"},
        {INFO_DATATYPE_PTRDIFF, ByteList({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "-2"},
        {INFO_DATATYPE_PTR, ByteList({0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}), "0123456789ABCDEF"},
        {INFO_DATATYPE_FLOAT64, bytes_of(half), "0.5"},
        {INFO_DATATYPE_FLOAT64, bytes_of(big), "1.23457e+06"},
        {INFO_DATATYPE_FLOAT64, bytes_of(tiny), "1e-05"},
        {INFO_DATATYPE_FLOAT64, bytes_of(whole), "100000"},
        {INFO_DATATYPE_FLOAT64, bytes_of(negative), "-2.25"},
        {INFO_DATATYPE_BOOL8, ByteList({1}), "1"},
        {INFO_DATATYPE_BOOL8, ByteList({0}), "0"},
        {INFO_DATATYPE_BOOL8, ByteList({0x80}), "1"},
        // Too few bytes for the type: what there is, as a dump.
        {INFO_DATATYPE_INT32, ByteList({1, 2}), "{ 01 02 }"},
        {INFO_DATATYPE_UINT64, ByteList({1, 2, 3, 4, 5, 6, 7}), "{ 01 02 03 04 05 06 07 }"},
        {INFO_DATATYPE_BOOL8, {}, "{ }"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Info(c.type, c.bytes), c.text) << "type " << c.type;
}

TEST(TraceFormat, PointeesAreReadAfterTheCall)
{
    // The cast states which pointee type is meant, since a bare nullptr carries none.
    EXPECT_EQ(FormatPointee(static_cast<const bool8_t*>(nullptr)), "{ null }");
    // Here a bool8_t is spelled as a word, whereas the same type read through FormatInfoValue
    // prints 1 or 0.
    for (const auto& [byte, text] :
         {std::pair<bool8_t, const char*>{0, "false"}, {1, "true"}, {0x80, "true"}}) {
        const bool8_t flag = byte;
        EXPECT_EQ(FormatPointee(&flag), text);
    }
    const uint32_t count = 4294967295u;
    EXPECT_EQ(FormatPointee(&count), "4294967295");
    EXPECT_EQ(FormatPointee(static_cast<const uint32_t*>(nullptr)), "{ null }");
    const size_t size = 65536;
    EXPECT_EQ(FormatPointee(&size), "65536");
    // A null handle behind a valid pointer is sixteen zeros; only a null pointer is "{ null }".
    void* handle = nullptr;
    EXPECT_EQ(FormatPointee(&handle), "0000000000000000");
    // The handle is printed and not followed, so an arbitrary small number will do.
    handle = reinterpret_cast<void*>(0xD0);
    EXPECT_EQ(FormatPointee(&handle), "00000000000000D0");
    EXPECT_EQ(FormatPointee(static_cast<const void* const*>(nullptr)), "{ null }");
    // GC_ERROR pointees get the name as well as the number; a plain uint32_t shows its number
    // alone.
    const GC_ERROR codes[] = {-1006, -1024, 0};
    EXPECT_EQ(FormatPointee(&codes[0]), "-1006 [GC_ERR_INVALID_HANDLE]");
    EXPECT_EQ(FormatPointee(&codes[1]), "-1024 [Unknown]");
    EXPECT_EQ(FormatPointee(&codes[2]), "0 [GC_ERR_SUCCESS]");
    EXPECT_EQ(FormatPointee(static_cast<const GC_ERROR*>(nullptr)), "{ null }");
}

TEST(TraceFormat, InfoOutputsShowTypeValueAndSize)
{
    // Little-endian 39 30 00 00 is 0x3039, that is 12345, so the same four bytes show whether they
    // were read as a number or dumped.
    const std::vector<unsigned char> value = ByteList({0x39, 0x30, 0, 0});
    const size_t size = value.size();
    const INFO_DATATYPE uint32_type = INFO_DATATYPE_UINT32, list_type = INFO_DATATYPE_STRINGLIST,
                        custom = 1000;
    // A null type or size shows as "{ null }" in its own field and also makes the buffer
    // unreadable, with a text that names what is missing. A null buffer leaves the other two
    // fields intact.
    const struct {
        const INFO_DATATYPE* type;
        const void* buffer;
        const size_t* size;
        const char* text;
    } cases[] = {
        {&uint32_type, value.data(), &size, "*piType=6 [INFO_DATATYPE_UINT32], *pBuffer=12345, *piSize=4"},
        {nullptr, value.data(), &size, "*piType={ null }, *pBuffer={ unknown command datatype }, *piSize=4"},
        {&uint32_type, nullptr, &size, "*piType=6 [INFO_DATATYPE_UINT32], *pBuffer={ null }, *piSize=4"},
        {&uint32_type, value.data(), nullptr,
         "*piType=6 [INFO_DATATYPE_UINT32], *pBuffer={ unknown buffer size }, *piSize={ null }"},
        {&list_type, value.data(), &size, "*piType=2 [Unknown], *pBuffer={ 39 30 00 00 }, *piSize=4"},
        {&custom, value.data(), &size, "*piType=1000 [Unknown], *pBuffer={ 39 30 00 00 }, *piSize=4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatInfoOutputs(c.type, c.buffer, c.size), c.text);
}

TEST(TraceFormat, PortBuffersAddTheirIntegerReadings)
{
    // Sizes of 2, 4 and 8 bytes get an unsigned (U) and a signed (S) reading after the dump; 1, 3
    // and 16 do not. For 01 80 the unsigned value is 32769 and the signed one 32769 - 65536 =
    // -32767.
    const struct {
        std::vector<unsigned char> bytes;
        const char* text;
    } cases[] = {
        {ByteList({0xFF, 0xFF, 0xFF, 0xFF}), "{ ff ff ff ff } [4294967295U, -1S]"},
        {ByteList({0x01, 0x80}), "{ 01 80 } [32769U, -32767S]"},
        {ByteList({1, 2, 3}), "{ 01 02 03 }"},
        {ByteList({0x7F}), "{ 7f }"},
        {ByteList({0, 0, 0, 0, 0, 0, 0, 0x80}),
         "{ 00 00 00 00 00 00 00 80 } [9223372036854775808U, -9223372036854775808S]"},
        {ByteList({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
         "{ 01 02 03 04 05 06 07 08 ... }"},
    };
    for (const auto& c : cases) {
        const size_t size = c.bytes.size();
        EXPECT_EQ(FormatPortBuffer(c.bytes.data(), &size), c.text);
    }
    // The null texts match those of FormatInfoValue, and no integer readings are added to them.
    const size_t four = 4;
    const unsigned char data[4] = {1, 2, 3, 4};
    EXPECT_EQ(FormatPortBuffer(nullptr, &four), "{ null }");
    EXPECT_EQ(FormatPortBuffer(data, nullptr), "{ unknown buffer size }");
    // A 64 KiB read shows as much as a 9-byte one.
    std::vector<unsigned char> large(64 << 10, 0x5A);
    const size_t large_size = large.size();
    EXPECT_EQ(FormatPortBuffer(large.data(), &large_size), "{ 5a 5a 5a 5a 5a 5a 5a 5a ... }");
}

// The caller's buffer bounds what is read even when the size variable says more (a failed call may
// write the size it would have needed).
TEST(TraceFormat, ReadableBoundKeepsReadsInsideTheCallersBuffer)
{
    // Four letters and no terminating zero, so reading a fifth byte would leave the heap block.
    std::vector<char> text(4, 'w');
    const INFO_DATATYPE string_type = INFO_DATATYPE_STRING, uint64_type = INFO_DATATYPE_UINT64;
    const size_t claimed = 500;
    std::string out;
    // The last argument is the number of bytes that may be read. The smaller of 500 and 4 counts,
    // also for the cut: no "..." appears although the claimed size is above 128.
    AppendInfoValue(out, text.data(), &string_type, &claimed, text.size());
    EXPECT_EQ(out, "wwww");
    // The Append functions add to the string, so it is emptied before each further check.
    out.clear();
    // A UINT64 needs eight bytes and four are readable, so the value falls back to a dump; 'w' is
    // 0x77.
    AppendInfoValue(out, text.data(), &uint64_type, &claimed, text.size());
    EXPECT_EQ(out, "{ 77 77 77 77 }");
    std::vector<unsigned char> port = ByteList({0x01, 0x80});
    out.clear();
    // The integer readings are chosen by the two readable bytes and not by the claimed 500, which
    // would give none.
    AppendPortBuffer(out, port.data(), &claimed, port.size());
    EXPECT_EQ(out, "{ 01 80 } [32769U, -32767S]");
    out.clear();
    // The bound of 1 is below even the vector's two bytes, so the second one is left out. No "..."
    // marks it, because the dump treats the bound as the whole size.
    AppendByteDump(out, port.data(), &claimed, 1);
    EXPECT_EQ(out, "{ 01 }");
}

} // namespace
