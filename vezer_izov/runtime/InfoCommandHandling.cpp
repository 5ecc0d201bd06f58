/*
 * Hands info values to a consumer in a fixed order: check the output pointers, test the buffer's
 * capacity, copy, and only then store the size and, where there is one, the datatype. Fixed-width
 * values pass through WriteNumeric and raw blocks through WriteBytes, while the two text writers
 * carry out the steps themselves. Nothing is kept between calls; how strictly null type and size
 * pointers are treated is asked of the branding.
 */
#include "vezer_izov/runtime/InfoCommandHandling.h"

#include <cstring>

#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore {

namespace {

// Asked at each check: the answer is constant, but the branding may be installed after a first call.
bool Lenient()
{
    return GetBranding().LenientParameterChecks();
}

constexpr const char* kNullTypeText = "Pointer for datatype value set to NULL in a get-info function.";
constexpr const char* kNullSizeText = "Output buffer size pointer set to NULL in a get-info function.";

// width must be the byte count of the datatype named by type, as it serves as capacity limit, copy
// length and reported size alike. All checks come before the first write, so a refused call
// changes no output.
GC_ERROR WriteNumeric(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, const void* bytes, size_t width,
                      INFO_DATATYPE type)
{
    // Leniency excuses a null size pointer only beside a buffer; with both null the call fails
    // under any branding.
    if (piSize == nullptr && !(pBuffer != nullptr && Lenient()))
        return ReportError(GC_ERR_INVALID_PARAMETER, "Invalid buffer size pointer in a get-info function.");
    if (piType == nullptr && !Lenient())
        return ReportError(GC_ERR_INVALID_PARAMETER, kNullTypeText);
    if (pBuffer != nullptr) {
        // For a uint32 a *piSize of 3 fails, while 4 or 16 passes and comes back as 4.
        if (piSize != nullptr && *piSize < width)
            return ReportError(
                GC_ERR_BUFFER_TOO_SMALL,
                "A buffer passed to the get-info function is too small to hold given numeric value.");
        // The copy is bytewise because a void pointer from the consumer promises no alignment for
        // the value's type.
        std::memcpy(pBuffer, bytes, width);
    }
    if (piType != nullptr)
        *piType = type;
    if (piSize != nullptr)
        *piSize = width;
    return GC_ERR_SUCCESS;
}

// Unlike a number, a block has a length its datatype does not imply, so the size pointer is
// required even under lenient checks.
GC_ERROR WriteBytes(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, const void* data, size_t n,
                    INFO_DATATYPE type, const char* too_small_text)
{
    if (piSize == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, kNullSizeText);
    if (piType == nullptr && !Lenient())
        return ReportError(GC_ERR_INVALID_PARAMETER, kNullTypeText);
    if (pBuffer != nullptr) {
        if (*piSize < n)
            return ReportError(GC_ERR_BUFFER_TOO_SMALL, too_small_text);
        // memcpy must not be given a null pointer even for zero bytes, so an empty block skips it.
        if (n > 0)
            std::memcpy(pBuffer, data, n);
    }
    if (piType != nullptr)
        *piType = type;
    *piSize = n;
    return GC_ERR_SUCCESS;
}

} // namespace

GC_ERROR WriteInfoInt32(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, int32_t value)
{
    return WriteNumeric(piType, pBuffer, piSize, &value, sizeof value, INFO_DATATYPE_INT32);
}

GC_ERROR WriteInfoUInt32(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, uint32_t value)
{
    return WriteNumeric(piType, pBuffer, piSize, &value, sizeof value, INFO_DATATYPE_UINT32);
}

GC_ERROR WriteInfoValue64(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, uint64_t value,
                          INFO_DATATYPE type)
{
    return WriteNumeric(piType, pBuffer, piSize, &value, sizeof value, type);
}

GC_ERROR WriteInfoBool8(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, bool value)
{
    // The size of a C++ bool is left to the compiler; going through bool8_t makes the copied width
    // match the reported datatype.
    const bool8_t byte = value ? 1 : 0;
    return WriteNumeric(piType, pBuffer, piSize, &byte, sizeof byte, INFO_DATATYPE_BOOL8);
}

GC_ERROR WriteInfoPointer(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, const void* value)
{
    // &value is the address of the parameter, so the pointer itself is copied, not what it points
    // at; a null value is handed over like any other.
    return WriteNumeric(piType, pBuffer, piSize, &value, sizeof value, INFO_DATATYPE_PTR);
}

GC_ERROR WriteInfoString(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, std::string_view text)
{
    // The text followed by its terminating zero, without building a copy.
    if (piSize == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, kNullSizeText);
    if (piType == nullptr && !Lenient())
        return ReportError(GC_ERR_INVALID_PARAMETER, kNullTypeText);
    // "abc" needs 4 bytes and an empty text 1. A string_view need not end in a zero, hence the
    // terminator is written separately, at out[3] for "abc".
    const size_t n = text.size() + 1;
    if (pBuffer != nullptr) {
        if (*piSize < n)
            return ReportError(
                GC_ERR_BUFFER_TOO_SMALL,
                "A buffer passed to the get-info function is too small to hold given string value.");
        char* out = static_cast<char*>(pBuffer);
        if (!text.empty())
            std::memcpy(out, text.data(), text.size());
        out[text.size()] = '\0';
    }
    if (piType != nullptr)
        *piType = INFO_DATATYPE_STRING;
    *piSize = n;
    return GC_ERR_SUCCESS;
}

GC_ERROR WriteInfoBuffer(INFO_DATATYPE* piType, void* pBuffer, size_t* piSize, const void* data,
                         size_t data_size)
{
    // If the assertion returns, an empty block with a non-null source still goes on to WriteBytes,
    // which copies nothing and reports size 0.
    GENTL_ASSERT_TEXT(data != nullptr && data_size > 0, "data!=NULL && data_size>0");
    // Should the assertion return, a missing source cannot be copied from.
    if (data == nullptr && data_size > 0)
        return ReportError(GC_ERR_ERROR, "WriteInfoBuffer: internal error, no data to copy.");
    return WriteBytes(piType, pBuffer, piSize, data, data_size, INFO_DATATYPE_BUFFER,
                      "A buffer passed to the get-info function is too small to hold given buffer data.");
}

// Same steps as WriteInfoString without the datatype, so the branding plays no part: a null size
// pointer is always refused.
GC_ERROR CopyStringToBuffer(char* buffer, size_t* piSize, std::string_view text)
{
    if (piSize == nullptr)
        return ReportError(GC_ERR_INVALID_PARAMETER, kNullSizeText);
    const size_t n = text.size() + 1;
    if (buffer != nullptr) {
        if (*piSize < n)
            return ReportError(
                GC_ERR_BUFFER_TOO_SMALL,
                "A string buffer passed to the function is too small to hold given string value.");
        if (!text.empty())
            std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
    }
    *piSize = n;
    return GC_ERR_SUCCESS;
}

} // namespace GenTLCore
