#pragma once
// Buffers for the buffer, new-buffer event and data stream tests: a consumer buffer opened as the
// library opens it (and closed again when the holder goes), filled the way the acquisition engine fills
// one, and filled auxiliary buffers.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "tests/gentl_product/TestBuffer.h"
#include "tests/gentl_product/TestTags.h"
#include "vezer_izov/modules/GenTLBuffer.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/SmartPointers.h"

namespace gentl_test {

using GenTLCore::BufferSegment;
using GenTLCore::BufferStreamingResults;
using GenTLCore::SegmentStreamingResult;
using GenTLCore::SmartPointer;

inline SmartPointer<GenTLCore::StreamTag> BufferTestTag()
{
    return SmartPointer<GenTLCore::StreamTag>(new TestStreamTag("DEV1", "0"));
}

// Owns one finished, open consumer buffer and closes it before releasing it.
class OpenBuffer {
public:
    OpenBuffer() = default;
    explicit OpenBuffer(TestBuffer* buffer) : ptr_(buffer)
    {
        ptr_->FinishConstruction();
        ptr_->Open();
    }
    OpenBuffer(OpenBuffer&&) = default;
    OpenBuffer& operator=(OpenBuffer&&) = default;
    ~OpenBuffer()
    {
        if (ptr_)
            ptr_->Close();
    }
    TestBuffer* operator->() const { return ptr_.Get(); }
    TestBuffer& operator*() const { return *ptr_; }
    TestBuffer* Get() const { return ptr_.Get(); }
    BUFFER_HANDLE Handle() const { return GenTLCore::BufferToHandle(ptr_.Get()); }

private:
    SmartPointer<TestBuffer> ptr_;
};

inline OpenBuffer MakeContiguous(void* memory, uint64_t size, void* user = nullptr)
{
    return OpenBuffer(new TestBuffer(memory, size, user, false, BufferTestTag()));
}

inline OpenBuffer MakeComposite(const std::vector<BufferSegment>& segments, void* user = nullptr)
{
    return OpenBuffer(new TestBuffer(segments, user, false, BufferTestTag()));
}

// An auxiliary buffer of the given size, filled with the results (and its memory with a pattern).
inline SmartPointer<TestBuffer> MakeFilledAux(uint64_t size, const BufferStreamingResults& global,
                                              const std::vector<SegmentStreamingResult>& flows = {})
{
    SmartPointer<TestBuffer> aux(new TestBuffer(nullptr, size, nullptr, true, BufferTestTag()));
    aux->FinishConstruction();
    auto* bytes = static_cast<uint8_t*>(aux->GetBase());
    for (uint64_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    aux->SetScheduled(true);
    aux->SetStreamingResultsLocked(global, flows);
    aux->SetScheduled(false);
    return aux;
}

// The engine's path: queued, scheduled, results stored, taken from the engine, handed back.
inline void FillAndDeliver(GenTLCore::GenTLBuffer& buffer, const BufferStreamingResults& global,
                           const std::vector<SegmentStreamingResult>& segments = {})
{
    buffer.SetQueued(true);
    buffer.SetScheduled(true);
    buffer.SetStreamingResultsLocked(global, segments);
    buffer.SetScheduled(false);
    buffer.SetQueued(false);
}

inline BufferStreamingResults Results(uint64_t filled, uint64_t data, bool complete = true)
{
    BufferStreamingResults r;
    r.size_filled = filled;
    r.data_size = data;
    r.complete = complete;
    return r;
}

inline SegmentStreamingResult Flow(uint64_t filled, uint64_t data, uint64_t extent, bool complete = true)
{
    SegmentStreamingResult r;
    r.size_filled = filled;
    r.data_size = data;
    r.size = extent;
    r.complete = complete;
    return r;
}

} // namespace gentl_test
