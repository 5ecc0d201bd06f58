#pragma once
// Text forms of the values a GenTL call trace shows, and the names of the standard's enumerations.
//
// Pure functions: no state, no lock, no log line.  Every number is written without the locale (no digit
// grouping, '.' as the decimal point), so a consumer's global locale changes no trace line.  Every
// form is bounded: at most 128 bytes of a text and 8 bytes of a buffer are read, and never more than
// the size the caller's size variable gives.
//
// The Append forms add their text to `out`; the Format forms return it.  Both throw std::bad_alloc
// only, when the text cannot grow.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vezer_izov/runtime/GenTL.h"

namespace GenTLCore {

// Fixed texts of the trace.
inline constexpr std::string_view kTraceNullText = "{ null }";
inline constexpr std::string_view kTraceUnknownTypeText = "{ unknown command datatype }";
inline constexpr std::string_view kTraceUnknownSizeText = "{ unknown buffer size }";
inline constexpr const char* kTraceUnknownName = "Unknown";

// Longest part of a text shown, and of a byte buffer.
inline constexpr size_t kTraceTextLimit = 128;
inline constexpr size_t kTraceDumpLimit = 8;

// A name table: the standard's identifier of a value, kTraceUnknownName for every value it does not
// name (custom values from 1000, negative values, gaps).
using TraceNameFn = const char* (*)(int32_t value) noexcept;

// GC_ERROR: 0 and -1001 ("GC_ERR_ERROR") to -1023 ("GC_ERR_AMBIGUOUS").  Unlike the failure log's
// ErrorCodeName, it names every code of the standard and answers "Unknown" otherwise.
const char* GCErrorName(int32_t value) noexcept;
// INFO_DATATYPE: 0, 1 and 3 to 14; the string-list type 2 has no name here.
const char* InfoDatatypeName(int32_t value) noexcept;
const char* TLInfoCmdName(int32_t value) noexcept;
const char* InterfaceInfoCmdName(int32_t value) noexcept;
const char* DeviceInfoCmdName(int32_t value) noexcept;
const char* StreamInfoCmdName(int32_t value) noexcept;
const char* BufferInfoCmdName(int32_t value) noexcept;
const char* BufferPartInfoCmdName(int32_t value) noexcept;
const char* SegmentInfoCmdName(int32_t value) noexcept;
const char* FlowInfoCmdName(int32_t value) noexcept;
const char* PortInfoCmdName(int32_t value) noexcept;
const char* URLInfoCmdName(int32_t value) noexcept;
const char* EventInfoCmdName(int32_t value) noexcept;
const char* EventDataInfoCmdName(int32_t value) noexcept;
const char* EventTypeName(int32_t value) noexcept;
const char* AcqQueueTypeName(int32_t value) noexcept;
const char* AcqStartFlagsName(int32_t value) noexcept;
const char* AcqStopFlagsName(int32_t value) noexcept;
const char* DeviceAccessFlagsName(int32_t value) noexcept;

// Pointer form: 16 upper-case hexadecimal digits with leading zeros, no prefix (null: sixteen zeros).
void AppendPointer(std::string& out, const void* pointer);
std::string FormatPointer(const void* pointer);

// Decimal without grouping; signed values with a minus sign when negative.
void AppendDecimal(std::string& out, uint64_t value);
void AppendSignedDecimal(std::string& out, int64_t value);

// "0x" and lower-case hexadecimal without leading zeros ("0x0" for zero).
void AppendHex(std::string& out, uint64_t value);
std::string FormatHex(uint64_t value);

// The value in signed decimal, " [", its name, "]".
void AppendEnum(std::string& out, int32_t value, TraceNameFn names);
std::string FormatEnum(int32_t value, TraceNameFn names);

// A size argument: the pointer form of the pointer, then " [", the size it points to or "{ null }", "]".
void AppendSizeArgument(std::string& out, const size_t* size);
std::string FormatSizeArgument(const size_t* size);

// An input text: "{ null }" for null, else at most 128 characters and "..." when it is longer.  Reads
// at most 129 bytes and never past the terminating zero.
void AppendInputText(std::string& out, const char* text);
std::string FormatInputText(const char* text);

// The value behind an output pointer, read after the call; "{ null }" for a null pointer.
//   bool8_t: "true" for any non-zero byte, else "false".
//   uint32_t and size_t: decimal.
//   a pointer or handle: its pointer form.
//   GC_ERROR: the code in signed decimal, " [", its name, "]".
void AppendPointee(std::string& out, const bool8_t* value);
void AppendPointee(std::string& out, const uint32_t* value);
void AppendPointee(std::string& out, const size_t* value);
void AppendPointee(std::string& out, const void* const* value);
void AppendPointee(std::string& out, const GC_ERROR* value);
std::string FormatPointee(const bool8_t* value);
std::string FormatPointee(const uint32_t* value);
std::string FormatPointee(const size_t* value);
std::string FormatPointee(const void* const* value);
std::string FormatPointee(const GC_ERROR* value);

// A value of GenTL data type *type held in buffer, *size bytes long: "{ null }" for a null buffer,
// "{ unknown command datatype }" for a null type pointer, then by type: a text (at most 128 bytes, up to
// the first zero among them, "..." when *size exceeds 128), a number read little-endian from the start
// (FLOAT64 as "%g" writes it, BOOL8 as the digit 1 or 0, PTR in pointer form), or a byte dump for the
// buffer type and every type without a form of its own.  A text or dump with a null size pointer gives
// "{ unknown buffer size }"; so does a number, and a number wider than *size shows as the byte dump of
// the bytes there are.
//
// `readable` bounds what is read further: the size of the caller's buffer when *size may have been
// changed since (a failed call may write a size larger than the buffer).  The form then treats the value
// as min(*size, readable) bytes long.
void AppendInfoValue(std::string& out, const void* buffer, const INFO_DATATYPE* type, const size_t* size,
                     size_t readable = SIZE_MAX);
std::string FormatInfoValue(const void* buffer, const INFO_DATATYPE* type, const size_t* size);

// Byte dump: "{ unknown buffer size }" for a null size pointer, else "{ ", two lower-case digits and a
// blank for each of the first min(*size, 8) bytes, "... " when *size exceeds 8, and "}".  A null buffer
// gives "{ null }".
void AppendByteDump(std::string& out, const void* buffer, const size_t* size, size_t readable = SIZE_MAX);

// The three outputs of a get-info call: "*piType=" the type with its name, ", *pBuffer=" the value,
// ", *piSize=" the size ("{ null }" for null pointers).
void AppendInfoOutputs(std::string& out, const INFO_DATATYPE* piType, const void* pBuffer,
                       const size_t* piSize, size_t readable = SIZE_MAX);
std::string FormatInfoOutputs(const INFO_DATATYPE* piType, const void* pBuffer, const size_t* piSize);

// The bytes of a register-port transfer: their byte dump, and for exactly 2, 4 or 8 bytes " [", the
// unsigned little-endian reading, "U, ", the signed reading, "S]".
void AppendPortBuffer(std::string& out, const void* pBuffer, const size_t* piSize,
                      size_t readable = SIZE_MAX);
std::string FormatPortBuffer(const void* pBuffer, const size_t* piSize);

} // namespace GenTLCore
