// Buffer hand-off and buffer memory.
//
// 1. New-buffer hand-off: one thread queues filled buffers into a new-buffer event (PushBuffer), another
//    takes them out with GetEventData and an infinite wait; a buffer is pushed again only after it was
//    delivered (16 buffers in turn).  Reference in the same run: a plain std::mutex, condition variable
//    and std::deque of 16-byte items with the same 16 slots in flight.  Figures: items per second and the
//    99th percentile of push-to-delivery latency.
// 2. GenTLBuffer::CopyFromAuxiliary of 32 MiB against memcpy of the same bytes.
// 3. A buffer with 32 MiB of own memory (made and released) against calloc and free of 32 MiB.
// Each ratio is the median of alternating runs (measured, reference, measured, ...), with the spread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchGenTL.h"
#include "bench/BenchRun.h"
#include "tests/gentl_product/TestBranding.h"
#include "tests/gentl_product/TestBuffer.h"
#include "tests/gentl_product/TestTags.h"
#include "vezer_izov/modules/GenTLBuffer.h"
#include "vezer_izov/modules/GenTLNewBufferEvent.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/SmartPointers.h"

namespace {

using namespace GenTLCore;
using gentl_test::TestBuffer;
using clock_type = std::chrono::steady_clock;

// Upper limit on items in flight for both hand-offs. A slot's index also travels as the item's
// user pointer, which is how the consumer finds the matching time stamp.
constexpr int kSlots = 16;

// Steady clock, so stamps taken on the producer's thread can be subtracted from readings on the
// consumer's without jumps from clock changes.
int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

struct HandOff {
    double items_per_s;
    double p99_ns;
};

// Reorders the caller's vector. For 2000 latencies the index is 1980, which leaves 19 values after
// it; for a non-empty vector the index stays below the size.
double Percentile99(std::vector<int64_t>& v)
{
    if (v.empty())
        return 0;
    const size_t at = v.size() * 99 / 100;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    return static_cast<double>(v[at]);
}

SmartPointer<StreamTag> Tag()
{
    return SmartPointer<StreamTag>(new gentl_test::TestStreamTag("BENCH", "0"));
}

// The calling thread produces and a second thread consumes. RunPlainHandOff repeats the same loop
// shape, so the two results differ by the hand-off mechanism.
HandOff RunEventHandOff(size_t items)
{
    SmartPointer<GenTLNewBufferEvent> event(new GenTLNewBufferEvent);
    event->FinishConstruction();
    // Declared before the buffers, so it is destroyed after them; they are built on pointers into
    // it.
    std::vector<std::vector<uint8_t>> memory(kSlots, std::vector<uint8_t>(64));
    std::vector<SmartPointer<TestBuffer>> buffers;
    for (int i = 0; i < kSlots; ++i) {
        // The slot index goes in as the user pointer. Slot 0 therefore has a null one, which is
        // fine because it is converted back to a number and never dereferenced.
        buffers.emplace_back(
            new TestBuffer(memory[i].data(), 64, reinterpret_cast<void*>(uintptr_t(i)), false, Tag()));
        buffers.back()->FinishConstruction();
        buffers.back()->Open();
    }
    std::vector<std::atomic<int64_t>> pushed_at(kSlots);
    std::vector<int64_t> latencies;
    // Reserved up front so that the consumer doesn't reallocate while latencies are being
    // measured.
    latencies.reserve(items);

    // Taken before the thread is created, so the elapsed time includes its start; the plain run
    // does the same.
    const auto start = clock_type::now();
    std::thread consumer([&] {
        S_EVENT_NEW_BUFFER item;
        for (size_t n = 0; n < items; ++n) {
            // Set anew for each call, because GetEventData takes the size by pointer and may
            // change it.
            size_t size = sizeof item;
            // With no timeout, the consumer ends only after exactly `items` deliveries, so each
            // push has to succeed.
            bench::check(event->GetEventData(&item, &size, GENTL_INFINITE),
                         "GenTLNewBufferEvent::GetEventData");
            const auto slot = reinterpret_cast<uintptr_t>(item.pUserPointer);
            latencies.push_back(NowNs() - pushed_at[slot].load(std::memory_order_relaxed));
        }
    });
    for (size_t n = 0; n < items; ++n) {
        // Slots are used in strict turn: item 16 comes back to slot 0 and has to wait for that
        // buffer even if another is already free.
        const int slot = static_cast<int>(n % kSlots);
        TestBuffer& b = *buffers[slot];
        while (b.IsQueued())
            std::this_thread::yield(); // requeued only after its delivery
        // Must come before the push. Set afterwards, it could overwrite the cleared state of a
        // delivery that had already happened, and the wait above would never end for this slot.
        b.SetQueued(true);
        // Stamped before the push, so the latency includes the PushBuffer call itself.
        pushed_at[slot].store(NowNs(), std::memory_order_relaxed);
        if (!event->PushBuffer(BufferToHandle(&b), b.GetUserPointer()))
            bench::fail("GenTLNewBufferEvent::PushBuffer", 0, "refused");
    }
    consumer.join();
    // Read after the join, so the rate covers the last delivery and not just the last push.
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    for (auto& b : buffers)
        b->Close();
    return {static_cast<double>(items) / elapsed, Percentile99(latencies)};
}

struct PlainItem {
    void* handle;
    void* user;
};
// Holds where pointers are 8 bytes; elsewhere the build stops rather than comparing against a
// smaller item.
static_assert(sizeof(PlainItem) == 16);

// Reference for RunEventHandOff, with in_flight in the place of the buffers' queued flag.
HandOff RunPlainHandOff(size_t items)
{
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<PlainItem> queue;
    std::vector<std::atomic<bool>> in_flight(kSlots);
    std::vector<std::atomic<int64_t>> pushed_at(kSlots);
    std::vector<int64_t> latencies;
    latencies.reserve(items);

    const auto start = clock_type::now();
    std::thread consumer([&] {
        for (size_t n = 0; n < items; ++n) {
            PlainItem item;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // The predicate covers both a notify that came before the wait and a spurious
                // wake-up.
                cv.wait(lock, [&] { return !queue.empty(); });
                item = queue.front();
                queue.pop_front();
            }
            const auto slot = reinterpret_cast<uintptr_t>(item.user);
            latencies.push_back(NowNs() - pushed_at[slot].load(std::memory_order_relaxed));
            // Cleared only after the latency is taken, since the producer overwrites pushed_at as
            // soon as it sees false. The release pairs with the producer's acquire load.
            in_flight[slot].store(false, std::memory_order_release);
        }
    });
    for (size_t n = 0; n < items; ++n) {
        const int slot = static_cast<int>(n % kSlots);
        while (in_flight[slot].load(std::memory_order_acquire))
            std::this_thread::yield();
        // Relaxed is enough here: the mutex around the push makes this store and the time stamp
        // visible to the consumer that pops the item.
        in_flight[slot].store(true, std::memory_order_relaxed);
        pushed_at[slot].store(NowNs(), std::memory_order_relaxed);
        {
            std::lock_guard<std::mutex> guard(mutex);
            // The handle only fills the item up to its size and isn't read back; the slot number
            // is what the consumer uses.
            queue.push_back({&queue, reinterpret_cast<void*>(uintptr_t(slot))});
        }
        // Notified after the lock is released, so the woken consumer doesn't run straight into a
        // held mutex.
        cv.notify_one();
    }
    consumer.join();
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    return {static_cast<double>(items) / elapsed, Percentile99(latencies)};
}

struct Ratio {
    double median, low, high;
};

// Takes a copy to sort and needs at least one ratio. Of 9 values it picks index 4, the fifth
// smallest.
Ratio Summarise(std::vector<double> ratios)
{
    std::sort(ratios.begin(), ratios.end());
    return {ratios[ratios.size() / 2], ratios.front(), ratios.back()};
}

// Mean time over the repeats, including anything f sets up or destroys; the spread between batches
// shows up later in Summarise.
template <class F> double TimeNs(F&& f, int repeats)
{
    const auto start = clock_type::now();
    for (int i = 0; i < repeats; ++i)
        f();
    return std::chrono::duration<double, std::nano>(clock_type::now() - start).count() / repeats;
}

} // namespace

int main(int argc, char** argv)
{
    const bench::Mode mode = bench::parseMode(argc, argv);
    const int pairs = bench::byMode(mode, 9, 5, 1);
    // Installed before the first event or buffer is made and taken out again at the end of main.
    GetBrandingControl()->Configure(SmartPointer<GenTLBranding>(new gentl_test::TestBranding));

    // 1. Hand-off.
    {
        const size_t items = bench::byMode<size_t>(mode, 300000, 50000, 2000);
        std::vector<double> rate_ratios, p99_ratios;
        double event_rate = 0, plain_rate = 0, event_p99 = 0, plain_p99 = 0;
        for (int p = 0; p < pairs; ++p) {
            // The two runs of a pair follow each other directly, so slow changes in machine load
            // fall on both and largely cancel in the ratio.
            const HandOff e = RunEventHandOff(items);
            const HandOff r = RunPlainHandOff(items);
            rate_ratios.push_back(e.items_per_s / r.items_per_s);
            // The floor of 1 ns avoids a division by zero when the reference has no measurable
            // latency.
            p99_ratios.push_back(e.p99_ns / std::max(r.p99_ns, 1.0));
            // These sums build plain means for the printed text. The RATIO lines use the median of
            // the pairs' ratios, so dividing the printed means needn't give the same number.
            event_rate += e.items_per_s / pairs;
            plain_rate += r.items_per_s / pairs;
            event_p99 += e.p99_ns / pairs;
            plain_p99 += r.p99_ns / pairs;
        }
        const Ratio rate = Summarise(rate_ratios), p99 = Summarise(p99_ratios);
        std::printf("new-buffer hand-off: event %.0f items/s (p99 %.0f ns), mutex+cv+deque %.0f items/s (p99 "
                    "%.0f ns)\n",
                    event_rate, event_p99, plain_rate, plain_p99);
        std::printf("  rate ratio spread %.2f..%.2f, p99 ratio spread %.2f..%.2f over %d pairs\n", rate.low,
                    rate.high, p99.low, p99.high, pairs);
        // Higher is better here and lower is better for the latency line: 1.2 million against 1.6
        // million items/s gives 0.75, which meets the target.
        std::printf("RATIO newbuf_handoff_rate_vs_plain %.2f target >= 0.6\n", rate.median);
        std::printf("RATIO newbuf_latency_p99_vs_plain %.2f target <= 2\n", p99.median);
    }

    constexpr uint64_t k32MiB = uint64_t{32} << 20;
    // 2. Auxiliary copy.
    {
        SmartPointer<TestBuffer> aux(new TestBuffer(nullptr, k32MiB, nullptr, true, Tag()));
        aux->FinishConstruction();
        // Writing each byte gives the source real pages before the timing, so no first-touch cost
        // lands in the measured copies.
        std::memset(aux->GetBase(), 0x5A, k32MiB);
        BufferStreamingResults g;
        // The results name the full 32 MiB as filled, to match the length given to the memcpy
        // reference.
        g.size_filled = g.data_size = k32MiB;
        g.complete = true;
        // The results are set while the buffer is marked as scheduled, and the mark is removed
        // before the buffer serves as a copy source.
        aux->SetScheduled(true);
        aux->SetStreamingResultsLocked(g, {});
        aux->SetScheduled(false);
        std::vector<uint8_t> target(k32MiB, 1);
        // Wraps target, the same memory the memcpy reference writes to, so both copies share
        // source and destination.
        SmartPointer<TestBuffer> consumer(new TestBuffer(target.data(), k32MiB, nullptr, false, Tag()));
        consumer->FinishConstruction();
        const int repeats = bench::byMode(mode, 10, 4, 1);
        std::vector<double> ratios;
        double copy_ns = 0, memcpy_ns = 0;
        for (int p = 0; p < pairs; ++p) {
            const double c = TimeNs(
                [&] {
                    // The queued flag is switched inside the timed call; its cost is tiny beside a
                    // copy of 33,554,432 bytes.
                    consumer->SetQueued(true);
                    consumer->CopyFromAuxiliary(*aux);
                    consumer->SetQueued(false);
                },
                repeats);
            const double m = TimeNs([&] { std::memcpy(target.data(), aux->GetBase(), k32MiB); }, repeats);
            ratios.push_back(c / m);
            copy_ns += c / pairs;
            memcpy_ns += m / pairs;
        }
        const Ratio r = Summarise(ratios);
        std::printf(
            "auxiliary copy of 32 MiB: CopyFromAuxiliary %.0f us, memcpy %.0f us; spread %.2f..%.2f\n",
            copy_ns / 1000, memcpy_ns / 1000, r.low, r.high);
        std::printf("RATIO aux_copy_32MiB_vs_memcpy %.2f target <= 1.1\n", r.median);
    }

    // 3. Own memory.
    {
        const int repeats = bench::byMode(mode, 1000, 200, 10);
        std::vector<double> ratios;
        double own_ns = 0, calloc_ns = 0;
        for (int p = 0; p < pairs; ++p) {
            const double o = TimeNs(
                [&] {
                    // The smart pointer goes out of scope within the timed call, so the release is
                    // measured too. Neither this lambda nor the calloc one writes to the block.
                    SmartPointer<TestBuffer> b(new TestBuffer(nullptr, k32MiB, nullptr, false, Tag()));
                    b->FinishConstruction();
                },
                repeats);
            const double c = TimeNs(
                [&] {
                    // The volatile pointer keeps the compiler from removing a calloc and free pair
                    // whose result is otherwise unused.
                    void* volatile block = std::calloc(1, k32MiB);
                    if (block == nullptr)
                        bench::fail("calloc of 32 MiB", ENOMEM, "out of memory");
                    std::free(block);
                },
                repeats);
            ratios.push_back(o / c);
            own_ns += o / pairs;
            calloc_ns += c / pairs;
        }
        const Ratio r = Summarise(ratios);
        std::printf("32 MiB of own memory: buffer made and released %.0f ns, calloc+free %.0f ns; spread "
                    "%.2f..%.2f\n",
                    own_ns, calloc_ns, r.low, r.high);
        std::printf("RATIO own_memory_32MiB_vs_calloc %.2f target <= 2\n", r.median);
    }
    // The smart pointers to the events and buffers made above have gone out of scope by now, so
    // the branding is replaced by an empty pointer only after their use.
    GetBrandingControl()->Configure(SmartPointer<GenTLBranding>());
    return 0;
}
