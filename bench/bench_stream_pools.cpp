// Data stream pools.  DSQueueBuffer runs once per frame, so the queue path is measured per buffer: over
// 64 announced buffers, 64 QueueBuffer calls, one input-to-output flush and 64 deliveries by
// GetEventData, against a push and a pop on a std::deque under a std::mutex in the same run.  The ratio
// is the median of alternating runs (measured, reference, ...), with the spread.  Also printed: the cost
// of announcing (and revoking) the 2000th buffer against the 10th, which grows with the overlap test.
// The stream lives in a handle pool and its buffers are registered there, as the GenTL calls keep them;
// the timed calls are the stream's own.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "bench/BenchGenTL.h"
#include "bench/BenchRun.h"
#include "tests/gentl_product/TestBranding.h"
#include "vezer_izov/modules/GenTLDataStream.h"
#include "vezer_izov/runtime/GenTLBranding.h"

namespace {

using namespace GenTLCore;
using bench::check;
using clock_type = std::chrono::steady_clock;

constexpr int kBuffers = 64;

double QueueCycleNs(GenTLDataStream& stream, const std::vector<BUFFER_HANDLE>& handles, int rounds)
{
    GenTLNewBufferEvent& event = *stream.GetNewBufferEvent();
    const auto start = clock_type::now();
    for (int r = 0; r < rounds; ++r) {
        for (BUFFER_HANDLE h : handles)
            check(stream.QueueBuffer(h), "GenTLDataStream::QueueBuffer");
        check(stream.FlushQueue(ACQ_QUEUE_INPUT_TO_OUTPUT), "GenTLDataStream::FlushQueue");
        S_EVENT_NEW_BUFFER item;
        for (size_t i = 0; i < handles.size(); ++i) {
            size_t size = sizeof item;
            check(event.GetEventData(&item, &size, GENTL_INFINITE), "GenTLNewBufferEvent::GetEventData");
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

// Announces (and revokes again) one more buffer on a stream that holds `present` buffers.  Only the
// stream's own announcement and revocation are timed, not the handle's registration.
double AnnounceNs(size_t present, int repeats)
{
    bench::PooledStream stream;
    std::vector<uint8_t> memory((present + 1) * 64);
    for (size_t i = 0; i < present; ++i)
        stream.Announce(memory.data() + i * 64, 64);
    const auto start = clock_type::now();
    for (int r = 0; r < repeats; ++r) {
        SmartPointer<GenTLBuffer> b;
        check(stream->AnnounceBuffer(memory.data() + present * 64, 64, nullptr, b),
              "GenTLDataStream::AnnounceBuffer");
        check(stream->RevokeBuffer(b, nullptr, nullptr), "GenTLDataStream::RevokeBuffer");
    }
    return std::chrono::duration<double, std::nano>(clock_type::now() - start).count() / repeats;
}

} // namespace

int main(int argc, char** argv)
{
    const bench::Mode mode = bench::parseMode(argc, argv);
    const int pairs = bench::byMode(mode, 9, 5, 1);
    const int rounds = bench::byMode(mode, 20000, 2000, 50);
    GetBrandingControl()->Configure(SmartPointer<GenTLBranding>(new gentl_test::TestBranding));

    {
        bench::PooledStream stream;
        std::vector<uint8_t> memory(kBuffers * 4096);
        std::vector<BUFFER_HANDLE> handles;
        for (int i = 0; i < kBuffers; ++i)
            handles.push_back(stream.Announce(memory.data() + i * 4096, 4096));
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
    }

    {
        const int repeats = bench::byMode(mode, 2000, 200, 20);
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
