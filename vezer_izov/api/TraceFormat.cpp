/*
 * Turns the arguments and outputs of GenTL calls into the text of trace lines. Numbers that stand
 * for commands, types and errors go through constant name tables, whose order is checked while
 * compiling, and come out as the number with its name in brackets. Raw buffers are read as the
 * type they are said to hold, within the smaller of the reported size and the bytes the caller
 * declares readable, and fall back to a hex dump. The Append functions add to the end of the
 * string they are given; the Format functions return the same text as a new string. The only
 * shared data are constants, so threads that write to different strings do not disturb one
 * another.
 */
#include "vezer_izov/api/TraceFormat.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <system_error>

namespace GenTLCore {

namespace {

// Name tables.  Each entry is built from the header's own enumerator, so a misspelt identifier does not
// compile, and each table is checked below to hold its values in order.
struct NameEntry {
    // Brace initialisation in GENTL_TRACE_NAME rejects an enumerator that does not fit into 32
    // signed bits, so the value here equals the header's.
    int32_t value;
    // Points to a string literal, so a lookup may hand it out and the caller may keep it without
    // copying or freeing it.
    const char* name;
};
// The trailing comma belongs to the entry: the lists below put their X(...) items side by side
// without separators, and an array initialiser accepts the comma left after the last one.
#define GENTL_TRACE_NAME(id) NameEntry{id, #id},

// The position in this list is part of the lookup: the entry at index i, for i from 1, must have
// the value -1000 - i. GC_ERR_ACCESS_DENIED stands at index 5 and is -1005; GC_ERR_AMBIGUOUS at
// index 23 is -1023. A new code goes at the end, and the size assertion below must be raised with
// it.
#define GC_ERROR_NAMES(X)                                                                                    \
    X(GC_ERR_SUCCESS)                                                                                        \
    X(GC_ERR_ERROR)                                                                                          \
    X(GC_ERR_NOT_INITIALIZED)                                                                                \
    X(GC_ERR_NOT_IMPLEMENTED)                                                                                \
    X(GC_ERR_RESOURCE_IN_USE)                                                                                \
    X(GC_ERR_ACCESS_DENIED)                                                                                  \
    X(GC_ERR_INVALID_HANDLE)                                                                                 \
    X(GC_ERR_INVALID_ID)                                                                                     \
    X(GC_ERR_NO_DATA)                                                                                        \
    X(GC_ERR_INVALID_PARAMETER)                                                                              \
    X(GC_ERR_IO)                                                                                             \
    X(GC_ERR_TIMEOUT)                                                                                        \
    X(GC_ERR_ABORT)                                                                                          \
    X(GC_ERR_INVALID_BUFFER)                                                                                 \
    X(GC_ERR_NOT_AVAILABLE)                                                                                  \
    X(GC_ERR_INVALID_ADDRESS)                                                                                \
    X(GC_ERR_BUFFER_TOO_SMALL)                                                                               \
    X(GC_ERR_INVALID_INDEX)                                                                                  \
    X(GC_ERR_PARSING_CHUNK_DATA)                                                                             \
    X(GC_ERR_INVALID_VALUE)                                                                                  \
    X(GC_ERR_RESOURCE_EXHAUSTED)                                                                             \
    X(GC_ERR_OUT_OF_MEMORY)                                                                                  \
    X(GC_ERR_BUSY)                                                                                           \
    X(GC_ERR_AMBIGUOUS)

// The string-list type 2 is left out on purpose: the trace shows it as an unnamed byte buffer.
#define INFO_DATATYPE_NAMES(X)                                                                               \
    X(INFO_DATATYPE_UNKNOWN)                                                                                 \
    X(INFO_DATATYPE_STRING)                                                                                  \
    X(INFO_DATATYPE_INT16)                                                                                   \
    X(INFO_DATATYPE_UINT16)                                                                                  \
    X(INFO_DATATYPE_INT32)                                                                                   \
    X(INFO_DATATYPE_UINT32)                                                                                  \
    X(INFO_DATATYPE_INT64)                                                                                   \
    X(INFO_DATATYPE_UINT64)                                                                                  \
    X(INFO_DATATYPE_FLOAT64)                                                                                 \
    X(INFO_DATATYPE_PTR)                                                                                     \
    X(INFO_DATATYPE_BOOL8)                                                                                   \
    X(INFO_DATATYPE_SIZET)                                                                                   \
    X(INFO_DATATYPE_BUFFER)                                                                                  \
    X(INFO_DATATYPE_PTRDIFF)

// This list and those after it must follow the numeric order of the enumerators, from 0 and
// without a gap, because the value is used as the index. These 11 entries name 0 to 10; 11 and
// above print the unknown name. An entry put in the wrong place stops the build in
// GENTL_DEFINE_NAME_TABLE.
#define TL_INFO_CMD_NAMES(X)                                                                                 \
    X(TL_INFO_ID)                                                                                            \
    X(TL_INFO_VENDOR)                                                                                        \
    X(TL_INFO_MODEL)                                                                                         \
    X(TL_INFO_VERSION)                                                                                       \
    X(TL_INFO_TLTYPE)                                                                                        \
    X(TL_INFO_NAME)                                                                                          \
    X(TL_INFO_PATHNAME)                                                                                      \
    X(TL_INFO_DISPLAYNAME)                                                                                   \
    X(TL_INFO_CHAR_ENCODING)                                                                                 \
    X(TL_INFO_GENTL_VER_MAJOR)                                                                               \
    X(TL_INFO_GENTL_VER_MINOR)

// Three entries, so 0 to 2 are named. A command number outside that range still appears in the
// trace, with the unknown name beside it.
#define INTERFACE_INFO_CMD_NAMES(X)                                                                          \
    X(INTERFACE_INFO_ID) X(INTERFACE_INFO_DISPLAYNAME) X(INTERFACE_INFO_TLTYPE)

#define DEVICE_INFO_CMD_NAMES(X)                                                                             \
    X(DEVICE_INFO_ID)                                                                                        \
    X(DEVICE_INFO_VENDOR)                                                                                    \
    X(DEVICE_INFO_MODEL)                                                                                     \
    X(DEVICE_INFO_TLTYPE)                                                                                    \
    X(DEVICE_INFO_DISPLAYNAME)                                                                               \
    X(DEVICE_INFO_ACCESS_STATUS)                                                                             \
    X(DEVICE_INFO_USER_DEFINED_NAME)                                                                         \
    X(DEVICE_INFO_SERIAL_NUMBER)                                                                             \
    X(DEVICE_INFO_VERSION)                                                                                   \
    X(DEVICE_INFO_TIMESTAMP_FREQUENCY)

#define STREAM_INFO_CMD_NAMES(X)                                                                             \
    X(STREAM_INFO_ID)                                                                                        \
    X(STREAM_INFO_NUM_DELIVERED)                                                                             \
    X(STREAM_INFO_NUM_UNDERRUN)                                                                              \
    X(STREAM_INFO_NUM_ANNOUNCED)                                                                             \
    X(STREAM_INFO_NUM_QUEUED)                                                                                \
    X(STREAM_INFO_NUM_AWAIT_DELIVERY)                                                                        \
    X(STREAM_INFO_NUM_STARTED)                                                                               \
    X(STREAM_INFO_PAYLOAD_SIZE)                                                                              \
    X(STREAM_INFO_IS_GRABBING)                                                                               \
    X(STREAM_INFO_DEFINES_PAYLOADSIZE)                                                                       \
    X(STREAM_INFO_TLTYPE)                                                                                    \
    X(STREAM_INFO_NUM_CHUNKS_MAX)                                                                            \
    X(STREAM_INFO_BUF_ANNOUNCE_MIN)                                                                          \
    X(STREAM_INFO_BUF_ALIGNMENT)                                                                             \
    X(STREAM_INFO_FLOW_TABLE)                                                                                \
    X(STREAM_INFO_GENDC_PREFETCH_DESCRIPTOR)

// To place a new command, count from 0: BUFFER_INFO_WIDTH is the eleventh entry and has the value
// 10, and BUFFER_INFO_IS_COMPOSITE closes the list at 31.
#define BUFFER_INFO_CMD_NAMES(X)                                                                             \
    X(BUFFER_INFO_BASE)                                                                                      \
    X(BUFFER_INFO_SIZE)                                                                                      \
    X(BUFFER_INFO_USER_PTR)                                                                                  \
    X(BUFFER_INFO_TIMESTAMP)                                                                                 \
    X(BUFFER_INFO_NEW_DATA)                                                                                  \
    X(BUFFER_INFO_IS_QUEUED)                                                                                 \
    X(BUFFER_INFO_IS_ACQUIRING)                                                                              \
    X(BUFFER_INFO_IS_INCOMPLETE)                                                                             \
    X(BUFFER_INFO_TLTYPE)                                                                                    \
    X(BUFFER_INFO_SIZE_FILLED)                                                                               \
    X(BUFFER_INFO_WIDTH)                                                                                     \
    X(BUFFER_INFO_HEIGHT)                                                                                    \
    X(BUFFER_INFO_XOFFSET)                                                                                   \
    X(BUFFER_INFO_YOFFSET)                                                                                   \
    X(BUFFER_INFO_XPADDING)                                                                                  \
    X(BUFFER_INFO_YPADDING)                                                                                  \
    X(BUFFER_INFO_FRAMEID)                                                                                   \
    X(BUFFER_INFO_IMAGEPRESENT)                                                                              \
    X(BUFFER_INFO_IMAGEOFFSET)                                                                               \
    X(BUFFER_INFO_PAYLOADTYPE)                                                                               \
    X(BUFFER_INFO_PIXELFORMAT)                                                                               \
    X(BUFFER_INFO_PIXELFORMAT_NAMESPACE)                                                                     \
    X(BUFFER_INFO_DELIVERED_IMAGEHEIGHT)                                                                     \
    X(BUFFER_INFO_DELIVERED_CHUNKPAYLOADSIZE)                                                                \
    X(BUFFER_INFO_CHUNKLAYOUTID)                                                                             \
    X(BUFFER_INFO_FILENAME)                                                                                  \
    X(BUFFER_INFO_PIXEL_ENDIANNESS)                                                                          \
    X(BUFFER_INFO_DATA_SIZE)                                                                                 \
    X(BUFFER_INFO_TIMESTAMP_NS)                                                                              \
    X(BUFFER_INFO_DATA_LARGER_THAN_BUFFER)                                                                   \
    X(BUFFER_INFO_CONTAINS_CHUNKDATA)                                                                        \
    X(BUFFER_INFO_IS_COMPOSITE)

#define BUFFER_PART_INFO_CMD_NAMES(X)                                                                        \
    X(BUFFER_PART_INFO_BASE)                                                                                 \
    X(BUFFER_PART_INFO_DATA_SIZE)                                                                            \
    X(BUFFER_PART_INFO_DATA_TYPE)                                                                            \
    X(BUFFER_PART_INFO_DATA_FORMAT)                                                                          \
    X(BUFFER_PART_INFO_DATA_FORMAT_NAMESPACE)                                                                \
    X(BUFFER_PART_INFO_WIDTH)                                                                                \
    X(BUFFER_PART_INFO_HEIGHT)                                                                               \
    X(BUFFER_PART_INFO_XOFFSET)                                                                              \
    X(BUFFER_PART_INFO_YOFFSET)                                                                              \
    X(BUFFER_PART_INFO_XPADDING)                                                                             \
    X(BUFFER_PART_INFO_SOURCE_ID)                                                                            \
    X(BUFFER_PART_INFO_DELIVERED_IMAGEHEIGHT)                                                                \
    X(BUFFER_PART_INFO_REGION_ID)                                                                            \
    X(BUFFER_PART_INFO_DATA_PURPOSE_ID)

#define SEGMENT_INFO_CMD_NAMES(X)                                                                            \
    X(SEGMENT_INFO_BASE)                                                                                     \
    X(SEGMENT_INFO_SIZE)                                                                                     \
    X(SEGMENT_INFO_IS_INCOMPLETE)                                                                            \
    X(SEGMENT_INFO_SIZE_FILLED)                                                                              \
    X(SEGMENT_INFO_DATA_SIZE)

// With a single entry only the value 0 has a name, yet the list takes the same form as the others
// so that the same macro can build and check its table.
#define FLOW_INFO_CMD_NAMES(X) X(FLOW_INFO_SIZE)

#define PORT_INFO_CMD_NAMES(X)                                                                               \
    X(PORT_INFO_ID)                                                                                          \
    X(PORT_INFO_VENDOR)                                                                                      \
    X(PORT_INFO_MODEL)                                                                                       \
    X(PORT_INFO_TLTYPE)                                                                                      \
    X(PORT_INFO_MODULE)                                                                                      \
    X(PORT_INFO_LITTLE_ENDIAN)                                                                               \
    X(PORT_INFO_BIG_ENDIAN)                                                                                  \
    X(PORT_INFO_ACCESS_READ)                                                                                 \
    X(PORT_INFO_ACCESS_WRITE)                                                                                \
    X(PORT_INFO_ACCESS_NA)                                                                                   \
    X(PORT_INFO_ACCESS_NI)                                                                                   \
    X(PORT_INFO_VERSION)                                                                                     \
    X(PORT_INFO_PORTNAME)

#define URL_INFO_CMD_NAMES(X)                                                                                \
    X(URL_INFO_URL)                                                                                          \
    X(URL_INFO_SCHEMA_VER_MAJOR)                                                                             \
    X(URL_INFO_SCHEMA_VER_MINOR)                                                                             \
    X(URL_INFO_FILE_VER_MAJOR)                                                                               \
    X(URL_INFO_FILE_VER_MINOR)                                                                               \
    X(URL_INFO_FILE_VER_SUBMINOR)                                                                            \
    X(URL_INFO_FILE_SHA1_HASH)                                                                               \
    X(URL_INFO_FILE_REGISTER_ADDRESS)                                                                        \
    X(URL_INFO_FILE_SIZE)                                                                                    \
    X(URL_INFO_SCHEME)                                                                                       \
    X(URL_INFO_FILENAME)

// The identifiers carry mixed prefixes here; the trace prints them exactly as spelt, so the text
// can be searched for in the header.
#define EVENT_INFO_CMD_NAMES(X)                                                                              \
    X(EVENT_EVENT_TYPE) X(EVENT_NUM_IN_QUEUE) X(EVENT_NUM_FIRED) X(EVENT_SIZE_MAX) X(EVENT_INFO_DATA_SIZE_MAX)

#define EVENT_DATA_INFO_CMD_NAMES(X) X(EVENT_DATA_ID) X(EVENT_DATA_VALUE) X(EVENT_DATA_NUMID)

#define EVENT_TYPE_NAMES(X)                                                                                  \
    X(EVENT_ERROR)                                                                                           \
    X(EVENT_NEW_BUFFER)                                                                                      \
    X(EVENT_FEATURE_INVALIDATE)                                                                              \
    X(EVENT_FEATURE_CHANGE)                                                                                  \
    X(EVENT_REMOTE_DEVICE)                                                                                   \
    X(EVENT_MODULE)

#define ACQ_QUEUE_TYPE_NAMES(X)                                                                              \
    X(ACQ_QUEUE_INPUT_TO_OUTPUT)                                                                             \
    X(ACQ_QUEUE_OUTPUT_DISCARD)                                                                              \
    X(ACQ_QUEUE_ALL_TO_INPUT)                                                                                \
    X(ACQ_QUEUE_UNQUEUED_TO_INPUT)                                                                           \
    X(ACQ_QUEUE_ALL_DISCARD)

#define ACQ_START_FLAGS_NAMES(X) X(ACQ_START_FLAGS_DEFAULT)

// Looked up as plain numbers, like the other lists: 0 gives the default name and 1 gives
// ACQ_STOP_FLAGS_KILL.
#define ACQ_STOP_FLAGS_NAMES(X) X(ACQ_STOP_FLAGS_DEFAULT) X(ACQ_STOP_FLAGS_KILL)

// Treated as one number, not as a set of bits: 3 prints DEVICE_ACCESS_CONTROL, not the names for 1
// and 2 together.
#define DEVICE_ACCESS_FLAGS_NAMES(X)                                                                         \
    X(DEVICE_ACCESS_UNKNOWN)                                                                                 \
    X(DEVICE_ACCESS_NONE)                                                                                    \
    X(DEVICE_ACCESS_READONLY)                                                                                \
    X(DEVICE_ACCESS_CONTROL)                                                                                 \
    X(DEVICE_ACCESS_EXCLUSIVE)

// A table whose values run from 0 without a gap is looked up by index.
template <size_t N> constexpr bool RunsFromZero(const NameEntry (&table)[N])
{
    // Evaluated while compiling, through the static_assert in each generated lookup. If entries 1
    // and 2 were swapped, the test would fail at i = 1, where the value found is 2.
    for (size_t i = 0; i < N; ++i) {
        if (table[i].value != static_cast<int32_t>(i))
            return false;
    }
    return true;
}

template <size_t N> const char* NameFromZero(const NameEntry (&table)[N], int32_t value) noexcept
{
    // The sign is tested first, so the cast to unsigned only meets values from 0 up. With three
    // entries, 2 reaches the last one, while 3 and -1 give the unknown name.
    if (value < 0 || static_cast<uint32_t>(value) >= N)
        return kTraceUnknownName;
    return table[value].name;
}

// These two tables stand apart from the generated ones because their values do not run from 0
// upwards without a gap; each has its own lookup function below.
constexpr NameEntry kGCErrorNames[] = {GC_ERROR_NAMES(GENTL_TRACE_NAME)};
constexpr NameEntry kInfoDatatypeNames[] = {INFO_DATATYPE_NAMES(GENTL_TRACE_NAME)};

// 0, then -1001 downwards without a gap.
constexpr bool ErrorTableIsDense()
{
    if (kGCErrorNames[0].value != 0)
        return false;
    // Starts at 1 because success, at index 0, lies outside the formula. Index 1 must hold -1001
    // and index 23 must hold -1023.
    for (size_t i = 1; i < std::size(kGCErrorNames); ++i) {
        if (kGCErrorNames[i].value != -1000 - static_cast<int32_t>(i))
            return false;
    }
    return true;
}
// GCErrorName computes its index from the code and does not compare the entry it lands on, so an
// entry out of order would print the wrong name. This check stops such a table from compiling.
static_assert(ErrorTableIsDense());
// The order check alone would still pass if entries were cut from the end of the list; the count
// catches that.
static_assert(std::size(kGCErrorNames) == 24);
// Only the number of entries is checked here. Order does not matter for this table, since
// InfoDatatypeName compares values one by one.
static_assert(std::size(kInfoDatatypeNames) == 14);

// Defines one lookup function with its own table. The table is a constant built while compiling,
// so a call costs a range check and an index, and there is no first-use initialisation to guard.
// The parameter `list` is the name of one of the list macros above, which is applied to
// GENTL_TRACE_NAME.
#define GENTL_DEFINE_NAME_TABLE(function, list)                                                              \
    const char* function(int32_t value) noexcept                                                             \
    {                                                                                                        \
        static constexpr NameEntry kTable[] = {list(GENTL_TRACE_NAME)};                                      \
        static_assert(RunsFromZero(kTable));                                                                 \
        return NameFromZero(kTable, value);                                                                  \
    }

// Pointers are written with the upper-case digits and dumped bytes with the lower-case ones, so
// changing either set changes the look of one kind of output only.
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// Meant for 64-bit integers. std::to_chars ignores the locale, so no digit grouping can slip into
// the trace.
template <typename T> void AppendChars(std::string& out, T value)
{
    // The longest results are 20 characters: 18446744073709551615 unsigned, and
    // -9223372036854775808 with its sign. The conversion therefore cannot run out of room, and its
    // error code is left unread. A wider type would need a larger array.
    char text[24];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
    // std::to_chars writes no terminating zero, so the end of the text comes from r.ptr.
    out.append(text, r.ptr);
}

// Unsigned little-endian value of `width` bytes.
uint64_t ReadLittleEndian(const unsigned char* bytes, size_t width) noexcept
{
    // Goes from the last byte to the first, so the first byte ends up lowest: the bytes 34 12 give
    // 0x12, then 0x1234. Reading single bytes means the buffer needs no alignment. The width must
    // not exceed 8, or the upper bytes would be shifted out; the callers pass 1, 2, 4 or 8.
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;)
        value = (value << 8) | bytes[i];
    return value;
}

// Reads the lowest `width` bytes as a two's complement number; the width must be at least 1, since
// 0 would ask for a shift by 64.
int64_t SignExtend(uint64_t value, size_t width) noexcept
{
    if (width >= 8)
        return static_cast<int64_t>(value);
    // Moves the number's top bit to bit 63 and back, so that the right shift copies the sign
    // downwards. For 0xFFFE with width 2 the shift is 48 and the result is -2; 0x7FFF stays 32767.
    // This relies on the right shift of a negative value keeping the sign.
    const unsigned shift = static_cast<unsigned>(64 - 8 * width);
    return static_cast<int64_t>(value << shift) >> shift;
}

// The number of bytes a form may look at: the size given, within the caller's buffer.
size_t Extent(const size_t* size, size_t readable) noexcept
{
    // `size` must not be null; the callers test it first. A reported size of 100 with 64 readable
    // bytes gives 64, so the reported size alone cannot lead a reader past the buffer.
    return std::min(*size, readable);
}

// Writes two digits and a space for each byte: the bytes 01 ff give "{ 01 ff }". An extent of 0
// gives "{ }" and reads nothing.
void AppendDumpBytes(std::string& out, const unsigned char* bytes, size_t extent)
{
    const size_t shown = std::min(extent, kTraceDumpLimit);
    out += "{ ";
    for (size_t i = 0; i < shown; ++i) {
        // The high half of the byte comes first, so 0xA5 reads "a5". The three characters have no
        // terminating zero, hence the explicit length in the append.
        const char pair[3] = {kHexLower[bytes[i] >> 4], kHexLower[bytes[i] & 0xF], ' '};
        out.append(pair, 3);
    }
    // The dots tell that the dump limit cut the output. The extent has already been reduced to the
    // readable bytes, so a cut made there leaves no dots.
    if (extent > kTraceDumpLimit)
        out += "... ";
    out += '}';
}

void AppendText(std::string& out, const char* text, size_t extent)
{
    // The search for the zero and the copy both stay within this count, so a text without a
    // terminating zero is not read past its extent.
    const size_t taken = std::min(extent, kTraceTextLimit);
    const void* zero = std::memchr(text, '\0', taken);
    out.append(text, zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - text) : taken);
    if (extent > kTraceTextLimit)
        out += "...";
}

void AppendDouble(std::string& out, double value)
{
    // The stream's default: six significant digits, fixed or exponent notation as %g chooses.
    char text[32];
    // Six significant digits keep the text short: 0.5 stays "0.5" and 1234567.0 becomes
    // "1.23457e+06". Even with a sign and a three-digit exponent this stays well below 32
    // characters, so the error code is not looked at.
    const std::to_chars_result r =
        std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
    out.append(text, r.ptr);
}

// A number of `width` bytes, or the byte dump of what there is when it does not fit.
void AppendNumber(std::string& out, const unsigned char* bytes, INFO_DATATYPE type, size_t extent)
{
    // Eight bytes is the width for the types the switch does not list: the 64-bit integers,
    // FLOAT64, PTR, SIZET and PTRDIFF. A new narrower type needs its own case here, or it would be
    // read as eight bytes.
    size_t width = 8;
    switch (type) {
    case INFO_DATATYPE_INT16:
    case INFO_DATATYPE_UINT16:
        width = 2;
        break;
    case INFO_DATATYPE_INT32:
    case INFO_DATATYPE_UINT32:
        width = 4;
        break;
    case INFO_DATATYPE_BOOL8:
        width = 1;
        break;
    default:
        break;
    }
    // Must come before the read below, which takes `width` bytes unconditionally. An INT32 with an
    // extent of 2 prints its two bytes as a dump. An extent larger than the width is accepted, and
    // only the first `width` bytes count.
    if (extent < width) {
        AppendDumpBytes(out, bytes, extent);
        return;
    }
    const uint64_t raw = ReadLittleEndian(bytes, width);
    switch (type) {
    case INFO_DATATYPE_INT16:
    case INFO_DATATYPE_INT32:
    case INFO_DATATYPE_INT64:
    case INFO_DATATYPE_PTRDIFF:
        AppendSignedDecimal(out, SignExtend(raw, width));
        break;
    // The eight bytes are the bit pattern of the double, so they are copied. A cast from `raw`
    // would convert the integer's value instead and print another number.
    case INFO_DATATYPE_FLOAT64: {
        double value;
        std::memcpy(&value, &raw, sizeof value);
        AppendDouble(out, value);
        break;
    }
    case INFO_DATATYPE_PTR:
        AppendPointer(out, reinterpret_cast<const void*>(static_cast<uintptr_t>(raw)));
        break;
    // Prints 1 or 0 here, while AppendPointee writes a bool8_t as true or false. Any non-zero byte
    // counts as 1.
    case INFO_DATATYPE_BOOL8:
        out += raw != 0 ? '1' : '0';
        break;
    default: // UINT16, UINT32, UINT64, SIZET
        AppendDecimal(out, raw);
        break;
    }
}

} // namespace

const char* GCErrorName(int32_t value) noexcept
{
    // Success is answered separately because the formula below would turn 0 into index -1000.
    if (value == 0)
        return kGCErrorNames[0].name;
    // Inverts the table's layout: -1005 gives index 5, GC_ERR_ACCESS_DENIED. The arithmetic is
    // done in 64 bits because -1000 minus a large positive value would overflow 32 bits. The range
    // test then rejects -1000 (index 0), positive values (negative index) and -1024 (index 24).
    const int64_t index = -1000 - static_cast<int64_t>(value);
    if (index < 1 || index >= static_cast<int64_t>(std::size(kGCErrorNames)))
        return kTraceUnknownName;
    return kGCErrorNames[index].name;
}

const char* InfoDatatypeName(int32_t value) noexcept
{
    // Searched entry by entry, because the list leaves out type 2 and a value is therefore not its
    // own index. Type 2 and custom types fall through to the unknown name.
    for (const NameEntry& entry : kInfoDatatypeNames) {
        if (entry.value == value)
            return entry.name;
    }
    return kTraceUnknownName;
}

// These expansions stand after the unnamed namespace has closed, which gives the functions
// external linkage so that other source files can call them; the helpers they use stay private to
// this one.
GENTL_DEFINE_NAME_TABLE(TLInfoCmdName, TL_INFO_CMD_NAMES)
GENTL_DEFINE_NAME_TABLE(InterfaceInfoCmdName, INTERFACE_INFO_CMD_NAMES)
GENTL_DEFINE_NAME_TABLE(DeviceInfoCmdName, DEVICE_INFO_CMD_NAMES)
GENTL_DEFINE_NAME_TABLE(StreamInfoCmdName, STREAM_INFO_CMD_NAMES)
GENTL_DEFINE_NAME_TABLE(BufferInfoCmdName, BUFFER_INFO_CMD_NAMES)
GENTL_DEFINE_NAME_TABLE(BufferPartInfoCmdName, BUFFER_PART_INFO_CMD_NAMES)
GENTL_DEFINE_NAME_TABLE(SegmentInfoCmdName, SEGMENT_INFO_CMD_NAMES)
GENTL_DEFINE_NAME_TABLE(FlowInfoCmdName, FLOW_INFO_CMD_NAMES)
GENTL_DEFINE_NAME_TABLE(PortInfoCmdName, PORT_INFO_CMD_NAMES)
GENTL_DEFINE_NAME_TABLE(URLInfoCmdName, URL_INFO_CMD_NAMES)
GENTL_DEFINE_NAME_TABLE(EventInfoCmdName, EVENT_INFO_CMD_NAMES)
GENTL_DEFINE_NAME_TABLE(EventDataInfoCmdName, EVENT_DATA_INFO_CMD_NAMES)
GENTL_DEFINE_NAME_TABLE(EventTypeName, EVENT_TYPE_NAMES)
GENTL_DEFINE_NAME_TABLE(AcqQueueTypeName, ACQ_QUEUE_TYPE_NAMES)
GENTL_DEFINE_NAME_TABLE(AcqStartFlagsName, ACQ_START_FLAGS_NAMES)
GENTL_DEFINE_NAME_TABLE(AcqStopFlagsName, ACQ_STOP_FLAGS_NAMES)
GENTL_DEFINE_NAME_TABLE(DeviceAccessFlagsName, DEVICE_ACCESS_FLAGS_NAMES)

void AppendPointer(std::string& out, const void* pointer)
{
    // Only the address is used and nothing is read through it, so null and dangling pointers can
    // be printed. Null comes out as 16 zeros, not as the null text.
    uint64_t value = reinterpret_cast<uintptr_t>(pointer);
    char digits[16];
    // Fills the digits from the right, one for each four bits, and runs through all 16 places so
    // that leading zeros are written. 0x1F gives "000000000000001F". There is no 0x prefix.
    for (size_t i = 16; i-- > 0; value >>= 4)
        digits[i] = kHexUpper[value & 0xF];
    out.append(digits, sizeof digits);
}

// This and the other Format functions start from an empty string and call their Append partner, so
// the layout is decided in one place. Code that builds a longer line can use the Append form and
// save the temporary string.
std::string FormatPointer(const void* pointer)
{
    std::string out;
    AppendPointer(out, pointer);
    return out;
}

// The parameter is unsigned, so large sizes print as large numbers and not as negative ones: the
// highest 64-bit value gives 18446744073709551615.
void AppendDecimal(std::string& out, uint64_t value)
{
    AppendChars(out, value);
}
void AppendSignedDecimal(std::string& out, int64_t value)
{
    AppendChars(out, value);
}

void AppendHex(std::string& out, uint64_t value)
{
    // Sixteen digits hold the largest 64-bit value in base 16, so the conversion cannot fail.
    // Unlike AppendPointer, this writes a prefix, lower-case digits and no leading zeros: 255
    // gives "0xff" and 0 gives "0x0".
    char text[16];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value, 16);
    out += "0x";
    out.append(text, r.ptr);
}

std::string FormatHex(uint64_t value)
{
    std::string out;
    AppendHex(out, value);
    return out;
}

// Writes the number first and the name after it, as in "-1005 [GC_ERR_ACCESS_DENIED]", so a value
// without a name can still be identified. `names` is called without a check and must not be null.
void AppendEnum(std::string& out, int32_t value, TraceNameFn names)
{
    AppendSignedDecimal(out, value);
    out += " [";
    out += names(value);
    out += ']';
}

std::string FormatEnum(int32_t value, TraceNameFn names)
{
    std::string out;
    AppendEnum(out, value, names);
    return out;
}

// Shows the address and, in brackets, the value it holds at this moment. If a call overwrites the
// size, this must run before the call to show what went in. For a null pointer the address is 16
// zeros and the brackets hold the null text.
void AppendSizeArgument(std::string& out, const size_t* size)
{
    AppendPointer(out, size);
    out += " [";
    if (size == nullptr)
        out += kTraceNullText;
    else
        AppendDecimal(out, *size);
    out += ']';
}

std::string FormatSizeArgument(const size_t* size)
{
    std::string out;
    AppendSizeArgument(out, size);
    return out;
}

// The text must end in a zero byte or have at least one byte more than the text limit readable,
// because strnlen looks that far. Empty text adds nothing to the line, whereas null adds the null
// text, so the two can be told apart.
void AppendInputText(std::string& out, const char* text)
{
    if (text == nullptr) {
        out += kTraceNullText;
        return;
    }
    // One byte past the limit tells whether the text is longer.
    AppendText(out, text, strnlen(text, kTraceTextLimit + 1));
}

std::string FormatInputText(const char* text)
{
    std::string out;
    AppendInputText(out, text);
    return out;
}

// The overloads are chosen by pointer type and print the value pointed to, or the null text. Here
// any non-zero byte counts as true, so 2 also prints "true".
void AppendPointee(std::string& out, const bool8_t* value)
{
    if (value == nullptr)
        out += kTraceNullText;
    else
        out += *value != 0 ? "true" : "false";
}

void AppendPointee(std::string& out, const uint32_t* value)
{
    if (value == nullptr)
        out += kTraceNullText;
    else
        AppendDecimal(out, *value);
}

void AppendPointee(std::string& out, const size_t* value)
{
    if (value == nullptr)
        out += kTraceNullText;
    else
        AppendDecimal(out, *value);
}

// Prints the pointer stored at `value`, without following it further. A stored null appears as 16
// zeros, while a null `value` gives the null text; the difference shows whether the caller
// supplied a place for the output.
void AppendPointee(std::string& out, const void* const* value)
{
    if (value == nullptr)
        out += kTraceNullText;
    else
        AppendPointer(out, *value);
}

// Adds the name to the number, so a stored 0 prints "0 [GC_ERR_SUCCESS]".
void AppendPointee(std::string& out, const GC_ERROR* value)
{
    if (value == nullptr)
        out += kTraceNullText;
    else
        AppendEnum(out, *value, GCErrorName);
}

// The full pointer type is passed in, const and star included, so that the inner call resolves to
// the AppendPointee overload of that same type. A new overload needs a line in the list below to
// gain its Format form.
#define GENTL_DEFINE_FORMAT_POINTEE(type)                                                                    \
    std::string FormatPointee(type value)                                                                    \
    {                                                                                                        \
        std::string out;                                                                                     \
        AppendPointee(out, value);                                                                           \
        return out;                                                                                          \
    }
GENTL_DEFINE_FORMAT_POINTEE(const bool8_t*)
GENTL_DEFINE_FORMAT_POINTEE(const uint32_t*)
GENTL_DEFINE_FORMAT_POINTEE(const size_t*)
GENTL_DEFINE_FORMAT_POINTEE(const void* const*)
GENTL_DEFINE_FORMAT_POINTEE(const GC_ERROR*)
#undef GENTL_DEFINE_FORMAT_POINTEE

void AppendByteDump(std::string& out, const void* buffer, const size_t* size, size_t readable)
{
    // The buffer is tested before the size, so when both are null the line shows the null text.
    // Without a size no byte is read, since nothing says how many are valid.
    if (buffer == nullptr)
        out += kTraceNullText;
    else if (size == nullptr)
        out += kTraceUnknownSizeText;
    else
        AppendDumpBytes(out, static_cast<const unsigned char*>(buffer), Extent(size, readable));
}

void AppendInfoValue(std::string& out, const void* buffer, const INFO_DATATYPE* type, const size_t* size,
                     size_t readable)
{
    // The order of these three tests decides what the line says when several pointers are null:
    // first the buffer, then the type, then the size. All three must pass before the type and size
    // are read below.
    if (buffer == nullptr) {
        out += kTraceNullText;
        return;
    }
    if (type == nullptr) {
        out += kTraceUnknownTypeText;
        return;
    }
    if (size == nullptr) {
        out += kTraceUnknownSizeText;
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    const size_t extent = Extent(size, readable);
    // The reported type alone decides how the bytes are read. The result stays bounded even if
    // that type does not suit the data: text stops at the extent, and a number needs its full
    // width or is dumped.
    switch (*type) {
    case INFO_DATATYPE_STRING:
        AppendText(out, static_cast<const char*>(buffer), extent);
        break;
    case INFO_DATATYPE_INT16:
    case INFO_DATATYPE_UINT16:
    case INFO_DATATYPE_INT32:
    case INFO_DATATYPE_UINT32:
    case INFO_DATATYPE_INT64:
    case INFO_DATATYPE_UINT64:
    case INFO_DATATYPE_FLOAT64:
    case INFO_DATATYPE_PTR:
    case INFO_DATATYPE_BOOL8:
    case INFO_DATATYPE_SIZET:
    case INFO_DATATYPE_PTRDIFF:
        AppendNumber(out, bytes, *type, extent);
        break;
    default: // the buffer type, the unknown and string-list types, custom types
        AppendDumpBytes(out, bytes, extent);
        break;
    }
}

// Passes no readable count, so the default argument from the header applies. A caller that knows
// how large its buffer is can pass that to AppendInfoValue.
std::string FormatInfoValue(const void* buffer, const INFO_DATATYPE* type, const size_t* size)
{
    std::string out;
    AppendInfoValue(out, buffer, type, size);
    return out;
}

// Writes the three outputs as one piece of the line; a UINT32 of 7 ends in "*pBuffer=7,
// *piSize=4". Each part tests its own pointers, so a null type still leaves the size visible.
void AppendInfoOutputs(std::string& out, const INFO_DATATYPE* piType, const void* pBuffer,
                       const size_t* piSize, size_t readable)
{
    out += "*piType=";
    if (piType == nullptr)
        out += kTraceNullText;
    else
        AppendEnum(out, *piType, InfoDatatypeName);
    out += ", *pBuffer=";
    AppendInfoValue(out, pBuffer, piType, piSize, readable);
    out += ", *piSize=";
    // Prints the size as reported, not cut to `readable`: a size of 100 over 64 readable bytes
    // shows 100, although the value before it was formed from at most 64.
    AppendPointee(out, piSize);
}

std::string FormatInfoOutputs(const INFO_DATATYPE* piType, const void* pBuffer, const size_t* piSize)
{
    std::string out;
    AppendInfoOutputs(out, piType, pBuffer, piSize);
    return out;
}

void AppendPortBuffer(std::string& out, const void* pBuffer, const size_t* piSize, size_t readable)
{
    // The dump comes first and also writes the null or unknown-size text, so the return below can
    // leave without adding anything.
    AppendByteDump(out, pBuffer, piSize, readable);
    if (pBuffer == nullptr || piSize == nullptr)
        return;
    // The width is the readable part of the size: a size of 8 with 4 readable bytes is shown as a
    // four-byte number.
    const size_t width = Extent(piSize, readable);
    // Only these widths get the number in brackets; 1, 3 or 16 bytes stay a plain dump. The test
    // also keeps the width within what ReadLittleEndian and SignExtend can handle.
    if (width != 2 && width != 4 && width != 8)
        return;
    // The same bits are shown in both readings, since the port data carries no type. The bytes fe
    // ff give "{ fe ff } [65534U, -2S]"; the first byte counts as the lowest.
    const uint64_t raw = ReadLittleEndian(static_cast<const unsigned char*>(pBuffer), width);
    out += " [";
    AppendDecimal(out, raw);
    out += "U, ";
    AppendSignedDecimal(out, SignExtend(raw, width));
    out += "S]";
}

// Like the other Format functions without a readable count, this relies on the header's default,
// so the size at `piSize` should describe bytes that can be read.
std::string FormatPortBuffer(const void* pBuffer, const size_t* piSize)
{
    std::string out;
    AppendPortBuffer(out, pBuffer, piSize);
    return out;
}

} // namespace GenTLCore
