/*
 * Answers the multi-part questions about a buffer and copies auxiliary results. A part getter
 * passes its index to Part, which tests the refusal code first and the index second, and either
 * points into `parts` or reports the error and gives null. The getters themselves are generated
 * from one macro, so they share that order of checks and the same result handling.
 */
#include "tests/gentl_product/TestBuffer.h"

#include "vezer_izov/runtime/ErrorHandling.h"

namespace gentl_test {

GC_ERROR TestBuffer::Refuse()
{
    return GenTLCore::ReportError(refusal, "TestBuffer: provider refused");
}

// With both a refusal set and a bad index, the refusal code wins. The pointer refers to an element
// of `parts`, so it holds only until that vector is resized or reassigned.
const TestPart* TestBuffer::Part(uint32_t index, GC_ERROR& result)
{
    if (refusal != GC_ERR_SUCCESS) {
        result = Refuse();
        return nullptr;
    }
    if (index >= parts.size()) {
        result = GenTLCore::ReportError(GC_ERR_INVALID_INDEX, "TestBuffer: no such part");
        return nullptr;
    }
    result = GC_ERR_SUCCESS;
    return &parts[index];
}

GC_ERROR TestBuffer::GetNumParts(uint32_t& value)
{
    return Give(value, static_cast<uint32_t>(parts.size()));
}

// The generated body assigns `value` only when Part gave a pointer; on an error the caller's
// variable keeps its old contents. Both `p` and `part` are visible to the expression, so a getter
// may answer the index itself. Getters with a constant answer still fail for an index out of
// range, because Part runs first.
#define TEST_PART_PROVIDER(Name, Type, expr)                                                                 \
    GC_ERROR TestBuffer::Name(uint32_t part, Type& value)                                                    \
    {                                                                                                        \
        GC_ERROR result;                                                                                     \
        const TestPart* p = Part(part, result);                                                              \
        if (p != nullptr)                                                                                    \
            value = (expr);                                                                                  \
        return result;                                                                                       \
    }

TEST_PART_PROVIDER(GetPartBase, void*, p->base)
TEST_PART_PROVIDER(GetPartDataSize, size_t, p->data_size)
TEST_PART_PROVIDER(GetPartDataType, int32_t, p->data_type)
TEST_PART_PROVIDER(GetPartDataFormat, uint64_t, p->format)
TEST_PART_PROVIDER(GetPartDataFormatNamespace, uint64_t, 2)
TEST_PART_PROVIDER(GetPartWidth, size_t, p->width)
TEST_PART_PROVIDER(GetPartHeight, size_t, p->height)
TEST_PART_PROVIDER(GetPartXOffset, size_t, 0)
TEST_PART_PROVIDER(GetPartYOffset, size_t, 0)
TEST_PART_PROVIDER(GetPartXPadding, size_t, 0)
TEST_PART_PROVIDER(GetPartSourceID, uint64_t, part)
TEST_PART_PROVIDER(GetPartRegionID, uint64_t, p->region_id)
TEST_PART_PROVIDER(GetPartDataPurposeID, uint64_t, p->purpose_id)
TEST_PART_PROVIDER(GetPartDeliveredImageHeight, size_t, p->height)

#undef TEST_PART_PROVIDER

void TestBuffer::CopyAuxiliaryResults(GenTLCore::GenTLBuffer& aux_buffer)
{
    // A buffer of another type leaves frame_id unchanged, yet the call is still counted below.
    if (auto* aux = dynamic_cast<TestBuffer*>(&aux_buffer))
        frame_id = aux->frame_id;
    aux_copies.fetch_add(1);
}

} // namespace gentl_test
