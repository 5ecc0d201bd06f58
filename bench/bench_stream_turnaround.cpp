// The frame path of a data stream: four buffers in flight cycle between a consumer thread and the
// stream's acquisition thread.  The consumer takes a delivered buffer from the output queue and queues it
// again; the acquisition thread takes it from the engine, where the test product's engine fills it by
// copying a prepared frame, and delivers it.  The reference in the same run is the same two threads with
// two plain mutex-and-condition-variable queues and the same copy.  Measured: buffers per second and the
// 99th percentile of the turnaround (from queueing a buffer to receiving it back filled).  A ratio is the
// median of alternating runs (measured, reference, ...), with the spread.  The newest-only mode is printed
// too (without a reference).  The stream lives in a handle pool and its buffers are registered there, as
// the GenTL calls keep them; the consumer calls the stream itself.

#include <algorithm>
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
#include "vezer_izov/modules/GenTLDataStream.h"
#include "vezer_izov/runtime/GenTLBranding.h"

namespace {

using namespace GenTLCore;
using bench::check;
using clock_type = std::chrono::steady_clock;

constexpr int kInFlight = 4;

struct Figures {
    double rate = 0; // buffers per second
    double p99_us = 0;
};

double P99(std::vector<double>& values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

Figures StreamRun(size_t size, int frames, uint32_t mode, const std::vector<uint8_t>& frame)
{
    bench::PooledStream stream;
    stream->payload_size = size;
    stream->auto_fill = true;
    stream->frame = frame;
    size_t reg_size = 4;
    check(stream->WritePort(0x10000008, &mode, &reg_size),
          "GenTLDataStream::WritePort (buffer handling mode)");

    std::vector<std::vector<uint8_t>> memory(kInFlight, std::vector<uint8_t>(size, 0));
    std::vector<BUFFER_HANDLE> handles;
    for (int i = 0; i < kInFlight; ++i)
        handles.push_back(stream.Announce(memory[i].data(), size, reinterpret_cast<void*>(intptr_t(i))));
    std::vector<clock_type::time_point> queued_at(kInFlight);
    std::vector<double> turnaround;
    turnaround.reserve(static_cast<size_t>(frames));
    double elapsed = 0;
    // The consumer runs on its own thread, as a consumer of the library does.
    std::thread consumer([&] {
        const auto start = clock_type::now();
        for (int i = 0; i < kInFlight; ++i) {
            queued_at[i] = clock_type::now();
            check(stream->QueueBuffer(handles[i]), "GenTLDataStream::QueueBuffer");
        }
        check(stream->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE),
              "GenTLDataStream::StartAcquisition");
        GenTLNewBufferEvent& event = *stream->GetNewBufferEvent();
        S_EVENT_NEW_BUFFER item;
        for (int n = 0; n < frames; ++n) {
            size_t item_size = sizeof item;
            check(event.GetEventData(&item, &item_size, 10000), "GenTLNewBufferEvent::GetEventData");
            const auto now = clock_type::now();
            const int index = static_cast<int>(reinterpret_cast<intptr_t>(item.pUserPointer));
            turnaround.push_back(std::chrono::duration<double, std::micro>(now - queued_at[index]).count());
            queued_at[index] = now;
            check(stream->QueueBuffer(item.BufferHandle), "GenTLDataStream::QueueBuffer");
        }
        elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
        check(stream->StopAcquisition(ACQ_STOP_FLAGS_DEFAULT), "GenTLDataStream::StopAcquisition");
    });
    consumer.join();
    return Figures{frames / elapsed, P99(turnaround)};
}

// A blocking first-in first-out queue of buffer indices.
class PlainQueue {
public:
    void Push(int value)
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            items_.push_back(value);
        }
        cv_.notify_one();
    }
    int Pop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return !items_.empty(); });
        const int value = items_.front();
        items_.pop_front();
        return value;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<int> items_;
};

Figures PlainRun(size_t size, int frames, const std::vector<uint8_t>& frame)
{
    std::vector<std::vector<uint8_t>> memory(kInFlight, std::vector<uint8_t>(size, 0));
    PlainQueue input;
    PlainQueue output;
    std::vector<clock_type::time_point> queued_at(kInFlight);
    std::vector<double> turnaround;
    turnaround.reserve(static_cast<size_t>(frames));
    double elapsed = 0;
    std::thread producer([&] {
        for (;;) {
            const int index = input.Pop();
            if (index < 0)
                return;
            std::memcpy(memory[index].data(), frame.data(), std::min(size, frame.size()));
            output.Push(index);
        }
    });
    std::thread consumer([&] {
        const auto start = clock_type::now();
        for (int i = 0; i < kInFlight; ++i) {
            queued_at[i] = clock_type::now();
            input.Push(i);
        }
        for (int n = 0; n < frames; ++n) {
            const int index = output.Pop();
            const auto now = clock_type::now();
            turnaround.push_back(std::chrono::duration<double, std::micro>(now - queued_at[index]).count());
            queued_at[index] = now;
            input.Push(index);
        }
        elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
        input.Push(-1);
    });
    consumer.join();
    producer.join();
    return Figures{frames / elapsed, P99(turnaround)};
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const bench::Mode mode = bench::parseMode(argc, argv);
    const int pairs = bench::byMode(mode, 9, 5, 1);
    GetBrandingControl()->Configure(SmartPointer<GenTLBranding>(new gentl_test::TestBranding));

    struct Size {
        const char* name;
        size_t bytes;
        int frames;
        double rate_target;
    };
    const Size sizes[] = {
        {"4KiB", 4096, bench::byMode(mode, 20000, 4000, 200), 0.5},
        {"1MiB", 1 << 20, bench::byMode(mode, 2000, 400, 20), 0.85},
        {"32MiB", size_t{32} << 20, bench::byMode(mode, 80, 20, 2), 0.95},
    };
    for (const Size& s : sizes) {
        std::vector<uint8_t> frame(s.bytes);
        for (size_t i = 0; i < frame.size(); ++i)
            frame[i] = static_cast<uint8_t>(i * 31 + 7);
        // One untimed run of each warms the caches and the page tables (not worth its time in a smoke run).
        if (mode != bench::Mode::kSmoke) {
            StreamRun(s.bytes, s.frames / 4 + 1, BUFHMODE_OLDEST_FIRST, frame);
            PlainRun(s.bytes, s.frames / 4 + 1, frame);
        }
        std::vector<double> rate_ratios, p99_ratios, rates, plain_rates, p99s, plain_p99s;
        for (int p = 0; p < pairs; ++p) {
            const Figures a = StreamRun(s.bytes, s.frames, BUFHMODE_OLDEST_FIRST, frame);
            const Figures b = PlainRun(s.bytes, s.frames, frame);
            rates.push_back(a.rate);
            plain_rates.push_back(b.rate);
            p99s.push_back(a.p99_us);
            plain_p99s.push_back(b.p99_us);
            rate_ratios.push_back(a.rate / b.rate);
            p99_ratios.push_back(a.p99_us / b.p99_us);
        }
        std::vector<double> newest_rates, newest_p99s;
        for (int p = 0; p < (pairs + 1) / 2; ++p) {
            const Figures n = StreamRun(s.bytes, s.frames, BUFHMODE_NEWEST_ONLY, frame);
            newest_rates.push_back(n.rate);
            newest_p99s.push_back(n.p99_us);
        }
        const auto [rate_lo, rate_hi] = std::minmax_element(rate_ratios.begin(), rate_ratios.end());
        const auto [p99_lo, p99_hi] = std::minmax_element(p99_ratios.begin(), p99_ratios.end());
        std::printf("%s: stream %.0f buffers/s, p99 %.1f us; plain queues %.0f buffers/s, p99 %.1f us; "
                    "rate ratio spread %.3f..%.3f, p99 ratio spread %.3f..%.3f over %d pairs of %d frames\n",
                    s.name, Median(rates), Median(p99s), Median(plain_rates), Median(plain_p99s), *rate_lo,
                    *rate_hi, *p99_lo, *p99_hi, pairs, s.frames);
        std::printf("%s newest-only: %.0f buffers/s, p99 turnaround %.1f us\n", s.name, Median(newest_rates),
                    Median(newest_p99s));
        std::printf("RATIO turnaround_rate_%s_vs_plain %.3f target >= %.2f\n", s.name, Median(rate_ratios),
                    s.rate_target);
        if (s.bytes == 4096)
            std::printf("RATIO turnaround_p99_4KiB_vs_plain %.3f target <= 2\n", Median(p99_ratios));
        std::fflush(stdout);
    }
    GetBrandingControl()->Configure(SmartPointer<GenTLBranding>());
    return 0;
}
