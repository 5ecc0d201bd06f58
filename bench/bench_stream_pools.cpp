// Data stream pools.  DSQueueBuffer runs once per frame, so the queue path is measured per buffer: over
// 64 announced buffers, 64 QueueBuffer calls, one input-to-output flush and 64 deliveries by
// GetEventData, against a push and a pop on a std::deque under a std::mutex in the same run.  The ratio
// is the median of alternating runs (measured, reference, ...), with the spread.  Also printed: the cost
// of announcing (and revoking) the 2000th buffer against the 10th, which grows with the overlap test.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tests/gentl_product/TestBranding.h"
#include "tests/gentl_product/TestDataStream.h"
#include "tests/gentl_product/TestTags.h"
#include "vezer_izov/modules/GenTLDataStream.h"
#include "vezer_izov/runtime/GenTLBranding.h"

namespace {

using namespace GenTLCore;
using clock_type = std::chrono::steady_clock;

constexpr int kBuffers = 64;

SmartPointer<gentl_test::TestDataStream> MakeStream()
{
    SmartPointer<gentl_test::TestDataStream> stream(
        new gentl_test::TestDataStream(SmartPointer<StreamTag>(new gentl_test::TestStreamTag("BENCH", "0"))));
    stream->FinishConstruction();
    if (stream->Open() != GC_ERR_SUCCESS)
        std::abort();
    return stream;
}

double QueueCycleNs(GenTLDataStream& stream, const std::vector<BUFFER_HANDLE>& handles, int rounds)
{
    GenTLNewBufferEvent& event = *stream.GetNewBufferEvent();
    const auto start = clock_type::now();
    for (int r = 0; r < rounds; ++r) {
        for (BUFFER_HANDLE h : handles)
            if (stream.QueueBuffer(h) != GC_ERR_SUCCESS)
                std::abort();
        if (stream.FlushQueue(ACQ_QUEUE_INPUT_TO_OUTPUT) != GC_ERR_SUCCESS)
            std::abort();
        S_EVENT_NEW_BUFFER item;
        for (size_t i = 0; i < handles.size(); ++i) {
            size_t size = sizeof item;
            if (event.GetEventData(&item, &size, GENTL_INFINITE) != GC_ERR_SUCCESS)
                std::abort();
        }
    }
    return std::chrono::duration<double, std::nano>(clock_type::now() - start).count() /
           (static_cast<double>(rounds) * static_cast<double>(handles.size()));
}

double MutexDequeNs(int rounds)
{
    std::mutex mutex;
    std::deque<void*> queue;
    void* volatile sink = nullptr;
    const auto start = clock_type::now();
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < kBuffers; ++i) {
            std::lock_guard<std::mutex> guard(mutex);
            queue.push_back(&queue);
        }
        for (int i = 0; i < kBuffers; ++i) {
            std::lock_guard<std::mutex> guard(mutex);
            sink = queue.front();
            queue.pop_front();
        }
    }
    (void)sink;
    return std::chrono::duration<double, std::nano>(clock_type::now() - start).count() /
           (static_cast<double>(rounds) * kBuffers);
}

// Announces (and revokes again) one more buffer on a stream that holds `present` buffers.
double AnnounceNs(size_t present, int repeats)
{
    auto stream = MakeStream();
    std::vector<uint8_t> memory((present + 1) * 64);
    for (size_t i = 0; i < present; ++i) {
        SmartPointer<GenTLBuffer> b;
        if (stream->AnnounceBuffer(memory.data() + i * 64, 64, nullptr, b) != GC_ERR_SUCCESS)
            std::abort();
    }
    const auto start = clock_type::now();
    for (int r = 0; r < repeats; ++r) {
        SmartPointer<GenTLBuffer> b;
        if (stream->AnnounceBuffer(memory.data() + present * 64, 64, nullptr, b) != GC_ERR_SUCCESS)
            std::abort();
        if (stream->RevokeBuffer(b, nullptr, nullptr) != GC_ERR_SUCCESS)
            std::abort();
    }
    const double ns = std::chrono::duration<double, std::nano>(clock_type::now() - start).count() / repeats;
    stream->Close();
    return ns;
}

} // namespace

int main(int argc, char** argv)
{
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const int pairs = quick ? 5 : 9;
    const int rounds = quick ? 2000 : 20000;
    GetBrandingControl()->Configure(SmartPointer<GenTLBranding>(new gentl_test::TestBranding));

    {
        auto stream = MakeStream();
        std::vector<uint8_t> memory(kBuffers * 4096);
        std::vector<BUFFER_HANDLE> handles;
        for (int i = 0; i < kBuffers; ++i) {
            SmartPointer<GenTLBuffer> b;
            if (stream->AnnounceBuffer(memory.data() + i * 4096, 4096, nullptr, b) != GC_ERR_SUCCESS)
                std::abort();
            handles.push_back(BufferToHandle(b.Get()));
        }
        std::vector<double> ratios;
        double cycle = 0, reference = 0;
        for (int p = 0; p < pairs; ++p) {
            const double c = QueueCycleNs(*stream, handles, rounds);
            const double r = MutexDequeNs(rounds);
            ratios.push_back(c / r);
            cycle += c / pairs;
            reference += r / pairs;
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("queue cycle over %d buffers: %.1f ns per buffer (queue, flush to output, delivery); "
                    "mutex+deque push and pop %.1f ns; spread %.2f..%.2f over %d pairs\n",
                    kBuffers, cycle, reference, ratios.front(), ratios.back(), pairs);
        std::printf("RATIO queue_cycle_vs_mutex_deque %.2f target <= 10\n", ratios[ratios.size() / 2]);
        stream->Close();
    }

    {
        const int repeats = quick ? 200 : 2000;
        std::vector<double> ratios;
        double tenth = 0, big = 0;
        for (int p = 0; p < pairs; ++p) {
            const double a = AnnounceNs(9, repeats);
            const double b = AnnounceNs(1999, repeats);
            ratios.push_back(b / a);
            tenth += a / pairs;
            big += b / pairs;
        }
        std::sort(ratios.begin(), ratios.end());
        std::printf("announcing the 10th buffer %.0f ns, the 2000th %.0f ns (each with its revocation); "
                    "2000th/10th %.1f, spread %.1f..%.1f\n",
                    tenth, big, ratios[ratios.size() / 2], ratios.front(), ratios.back());
    }
    GetBrandingControl()->Configure(SmartPointer<GenTLBranding>());
    return 0;
}
