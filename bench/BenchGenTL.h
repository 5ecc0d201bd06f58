#pragma once
// What the GenTL benchmarks share: a failed call ends the benchmark with the code and the calling thread's
// last error text, and a test data stream lives in a library's handle pool as the GenTL calls keep it.

#include <string>

#include "bench/BenchRun.h"
#include "tests/gentl_product/TestDataStream.h"
#include "tests/gentl_product/TestLibrary.h"
#include "tests/gentl_product/TestTags.h"
#include "vezer_izov/modules/GenTLLibrary.h"
#include "vezer_izov/runtime/ErrorHandling.h"

namespace bench {

// Ends the benchmark when `code`, the answer of `call`, is not success.  `call` is a plain text, so that
// a check inside a timed loop costs one comparison and nothing else.
inline void check(GC_ERROR code, const char* call)
{
    if (code == GC_ERR_SUCCESS) [[likely]]
        return;
    GenTLCore::LastErrorInfo last;
    const bool recorded = GenTLCore::GetLastErrorInfo(last) && last.code == code;
    fail(call, code,
         std::string(GenTLCore::ErrorCodeName(code)) + (recorded ? ": " + last.text : std::string()));
}

// A test data stream registered, as a device's open registers it, in the handle pool of a library of its
// own (one library lives at a time, so one PooledStream does).  A buffer counts as announced on the stream
// only once its handle is open; Announce registers each buffer in the pool as the direct service's
// announcement does, and the library's close shuts the buffers and the stream.
class PooledStream {
public:
    PooledStream()
    {
        check(library_.InitLib(), "GenTLLibrary::InitLib");
        GenTLCore::SmartPointer<GenTLCore::GenTLSystem> system;
        check(library_.SysOpen(system), "GenTLLibrary::SysOpen");
        check(library_.Register(system, GENTL_INVALID_HANDLE, &system_), "GenTLLibrary::Register (system)");
        stream_ = GenTLCore::SmartPointer<gentl_test::TestDataStream>(new gentl_test::TestDataStream(
            GenTLCore::SmartPointer<GenTLCore::StreamTag>(new gentl_test::TestStreamTag("BENCH", "0"))));
        stream_->FinishConstruction();
        check(library_.Register(stream_, system_, &handle_), "GenTLLibrary::Register (data stream)");
    }
    ~PooledStream() { check(library_.CloseLib(), "GenTLLibrary::CloseLib"); }
    PooledStream(const PooledStream&) = delete;
    PooledStream& operator=(const PooledStream&) = delete;

    gentl_test::TestDataStream& operator*() { return *stream_; }
    gentl_test::TestDataStream* operator->() { return stream_.Get(); }

    // The stream's announcement of `memory`, then the buffer's registration under the stream; a refused
    // registration takes the announcement back.
    BUFFER_HANDLE Announce(void* memory, size_t size, void* user = nullptr)
    {
        GenTLCore::SmartPointer<GenTLCore::GenTLBuffer> buffer;
        check(stream_->AnnounceBuffer(memory, size, user, buffer), "GenTLDataStream::AnnounceBuffer");
        void* handle = nullptr;
        const GC_ERROR registered = library_.Register(buffer, handle_, &handle);
        if (registered != GC_ERR_SUCCESS)
            stream_->RemoveFromAnnouncedPool(buffer);
        check(registered, "GenTLLibrary::Register (buffer)");
        return handle;
    }

private:
    gentl_test::TestLibrary library_;
    void* system_ = nullptr;
    void* handle_ = nullptr;
    GenTLCore::SmartPointer<gentl_test::TestDataStream> stream_;
};

} // namespace bench
