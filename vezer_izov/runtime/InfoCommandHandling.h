#pragma once
// Writers that hand an info value to a consumer through the standard's three outputs: the datatype
// pointer (piType), the buffer (pBuffer) and the buffer size in bytes (piSize).  A null buffer asks only
// for the type and the size needed; a too-small buffer fails with GC_ERR_BUFFER_TOO_SMALL and leaves
// every output, *piSize included, unchanged.  Every failure goes through ReportError.
//
// With a branding that asks for lenient checks, a null type pointer is accepted everywhere, and a null
// size pointer beside a numeric value's buffer (the value is then written without a size test).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vezer_izov/runtime/GenTL.h"

namespace GenTLCore {

GC_ERROR WriteInfoInt32(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, int32_t value);
GC_ERROR WriteInfoUInt32(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, uint32_t value);
// type is the datatype to report: INFO_DATATYPE_UINT64 or INFO_DATATYPE_SIZET.
GC_ERROR WriteInfoValue64(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, uint64_t value,
                          INFO_DATATYPE type);
// One byte: 1 for true, 0 for false.
GC_ERROR WriteInfoBool8(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, bool value);
GC_ERROR WriteInfoPointer(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, const void* value);
// The text and its terminating zero.
GC_ERROR WriteInfoString(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, std::string_view text);
// data_size bytes (at least 1).
GC_ERROR WriteInfoBuffer(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, const void* data,
                         size_t data_size);
// An id text for TLGetInterfaceID, IFGetDeviceID and DevGetDataStreamID: no type output.
GC_ERROR CopyStringToBuffer(char* buffer, size_t* piSize, std::string_view text);

// Thin forms with the datatype fixed.
inline GC_ERROR WriteInfoUInt64(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, uint64_t value)
{
    return WriteInfoValue64(piType, pBuffer, piSize, value, INFO_DATATYPE_UINT64);
}
inline GC_ERROR WriteInfoSizeT(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, size_t value)
{
    return WriteInfoValue64(piType, pBuffer, piSize, static_cast<uint64_t>(value), INFO_DATATYPE_SIZET);
}
inline GC_ERROR WriteInfo(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, int32_t value)
{
    return WriteInfoInt32(piType, pBuffer, piSize, value);
}
inline GC_ERROR WriteInfo(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, uint32_t value)
{
    return WriteInfoUInt32(piType, pBuffer, piSize, value);
}
inline GC_ERROR WriteInfo(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, bool value)
{
    return WriteInfoBool8(piType, pBuffer, piSize, value);
}
inline GC_ERROR WriteInfo(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, const void* value)
{
    return WriteInfoPointer(piType, pBuffer, piSize, value);
}

} // namespace GenTLCore
