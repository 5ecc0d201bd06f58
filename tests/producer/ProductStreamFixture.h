/*
 * Opens a stream on a freshly connected sensor for each test, then lets the test announce and
 * queue buffers, start acquisition and wait for delivered buffers or module event packets. The
 * stream and the test share one sensor interface, so a value read through that interface can show
 * up in the stream. Buffers announced through the helpers are opened and kept in a list; Revoke
 * takes a buffer out of it and TearDown closes what is left before closing the stream. Two small
 * scope objects capture debugger output and hold a log level, and put the earlier state back when
 * they end.
 */
#pragma once
// The product's data stream over a sensor interface connected to an emulated sensor, driven through the
// framework's own announce, queue, start, event and stop calls, as the library drives it for a consumer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "gentl_producers/GenTessarune/GenTLDataStreamQV.h"
#include "gentl_producers/GenTessarune/GenTLLibraryQV.h"
#include "platform/DebugOutput.h"
#include "tests/producer/ProducerFixture.h"
#include "tests/sdk_control/SdkTestEnvironment.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/GenTLHandle.h"
#include "vezer_izov/runtime/Logger.h"

namespace producer_test {

using Bytes = std::vector<uint8_t>;

// Every line sent to the debugger output while it lives.
class OutputLines {
public:
    OutputLines()
    {
        // The sink captures this and copies the view into a string, since the viewed text need not
        // outlive the call. The lock lets a test count lines while another thread is still
        // logging.
        previous_ = platform::SetDebugOutputSink([this](std::string_view line) {
            std::lock_guard<std::mutex> guard(mutex_);
            lines_.emplace_back(line);
        });
    }
    // Objects that overlap must end in reverse order: if the first of two ended first, the second
    // would put back a sink that points at a dead object.
    ~OutputLines() { platform::SetDebugOutputSink(std::move(previous_)); }
    // Counts lines, not occurrences: a line that holds the text twice adds 1.
    size_t CountContaining(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        size_t n = 0;
        for (const auto& l : lines_)
            n += l.find(text) != std::string::npos;
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    platform::DebugOutputSink previous_;
};

// Sets the GenTL log level for the life of the object.
class ScopedLogLevelForTest {
public:
    explicit ScopedLogLevelForTest(uint32_t level) : previous_(GenTLCore::GetLogLevel())
    {
        GenTLCore::SetLogLevel(level);
    }
    ~ScopedLogLevelForTest() { GenTLCore::SetLogLevel(previous_); }

private:
    uint32_t previous_;
};

class ProductStreamFixture : public ProducerFixture {
protected:
    // Bounds Eventually only; NextPacket and NextDelivered take their own timeout, by default the
    // same ten seconds in milliseconds.
    static constexpr auto kDeadline = std::chrono::seconds(10);

    void SetUp() override
    {
        ProducerFixture::SetUp();
        GenTLCore::GetBrandingControl()->Configure(GenTLCore::CreateProductBranding());
        // A failed assertion leaves SetUp with stream still null. GoogleTest runs TearDown even
        // then, which is why TearDown tests stream first.
        ASSERT_NE(Connect(), nullptr);
        shared = GenTLCore::SmartPointer<GenTLCore::Quorvel::SensorInterface>(
            new GenTLCore::Quorvel::SensorInterface(handle));
        stream = GenTLCore::MakeFinishedHandle<GenTLCore::Quorvel::GenTLDataStreamQV>(
            GenTLCore::SmartPointer<GenTLCore::StreamTag>(new GenTLCore::Quorvel::StreamTagQV("DEV_Q1")),
            shared);
        ASSERT_EQ(stream->Open(), GC_ERR_SUCCESS);
    }
    void TearDown() override
    {
        if (stream) {
            if (module_event) {
                // The event is closed only if the unregister call handed it back in evt.
                GenTLCore::SmartPointer<GenTLCore::GenTLEvent> evt;
                stream->UnregisterEvent(EVENT_MODULE, evt);
                if (evt)
                    evt->Close();
            }
            // A test may have closed the stream itself; then neither the buffers nor the stream
            // are closed here.
            if (stream->IsOpen()) {
                for (auto& b : buffers)
                    b->Close();
                stream->Close();
            }
        }
        // References go in the reverse order of dependence: buffers and event, then the stream,
        // then the sensor interface it was built on.
        buffers.clear();
        module_event.Reset();
        stream.Reset();
        shared.Reset();
        GenTLCore::GetBrandingControl()->Configure(GenTLCore::SmartPointer<GenTLCore::GenTLBranding>());
        ProducerFixture::TearDown();
    }

    // The remote PayloadSize read, which the stream's payload size follows.
    uint64_t ReadPayloadSize()
    {
        EXPECT_TRUE(shared->GetPayloadSize().Succeeded());
        return stream->GetPayloadSize();
    }
    // A failed announce is recorded but does not end the test, and the result is then null and not
    // listed.
    GenTLCore::SmartPointer<GenTLCore::GenTLBuffer> Announce(uint64_t size)
    {
        GenTLCore::SmartPointer<GenTLCore::GenTLBuffer> b;
        EXPECT_EQ(stream->AllocAndAnnounceBuffer(size, nullptr, b), GC_ERR_SUCCESS) << LastErrorText();
        if (b) {
            b->Open();
            buffers.push_back(b);
        }
        return b;
    }
    GenTLCore::SmartPointer<GenTLCore::GenTLBuffer> AnnounceComposite(const std::vector<uint64_t>& sizes)
    {
        std::vector<void*> memory;
        for (uint64_t s : sizes) {
            // Growing the outer vector moves the inner ones without moving their bytes, so
            // pointers already collected stay valid. Sizes 100 and 50 give two zeroed areas and a
            // segment count of 2.
            areas.emplace_back(s, 0);
            memory.push_back(areas.back().data());
        }
        GenTLCore::SmartPointer<GenTLCore::GenTLBuffer> b;
        EXPECT_EQ(stream->AnnounceCompositeBuffer(sizes.size(), memory.data(), sizes.data(), nullptr, b),
                  GC_ERR_SUCCESS)
            << LastErrorText();
        if (b) {
            b->Open();
            buffers.push_back(b);
        }
        return b;
    }
    GC_ERROR Queue(const GenTLCore::SmartPointer<GenTLCore::GenTLBuffer>& b)
    {
        return stream->QueueBuffer(GenTLCore::BufferToHandle(b.Get()));
    }
    // After a refused revoke the buffer stays open and listed, so TearDown still closes it. After
    // a successful one it is closed here and unlisted, so it is not closed twice.
    GC_ERROR Revoke(const GenTLCore::SmartPointer<GenTLCore::GenTLBuffer>& b)
    {
        const GC_ERROR result = stream->RevokeBuffer(b, nullptr, nullptr);
        if (result == GC_ERR_SUCCESS) {
            b->Close();
            for (auto it = buffers.begin(); it != buffers.end(); ++it)
                if (it->Get() == b.Get()) {
                    buffers.erase(it);
                    break;
                }
        }
        return result;
    }
    void RegisterModuleEvent()
    {
        ASSERT_EQ(stream->RegisterEvent(EVENT_MODULE, module_event), GC_ERR_SUCCESS);
        ASSERT_EQ(module_event->Open(), GC_ERR_SUCCESS);
    }
    // The next module event packet, or an empty one after the deadline.
    Bytes NextPacket(uint64_t timeout_ms = 10000)
    {
        // Offers 64 bytes, then cuts the packet to the size reported back. Needs
        // RegisterModuleEvent first; a failure other than a timeout also gives an empty packet.
        Bytes packet(64);
        size_t size = packet.size();
        if (module_event->GetEventData(packet.data(), &size, timeout_ms) != GC_ERR_SUCCESS)
            return {};
        packet.resize(size);
        return packet;
    }
    // GENTL_INFINITE sets no frame count, so acquisition runs until it is stopped.
    GC_ERROR Start() { return stream->StartAcquisition(ACQ_START_FLAGS_DEFAULT, GENTL_INFINITE); }
    GC_ERROR Stop() { return stream->StopAcquisition(ACQ_STOP_FLAGS_DEFAULT); }
    // The next delivered buffer, or null after the deadline.
    GenTLCore::GenTLBuffer* NextDelivered(uint64_t timeout_ms = 10000)
    {
        S_EVENT_NEW_BUFFER item{};
        size_t size = sizeof item;
        if (stream->GetNewBufferEvent()->GetEventData(&item, &size, timeout_ms) != GC_ERR_SUCCESS)
            return nullptr;
        // Turns the handle back into the object Queue made it from. The pointer is not owning; the
        // reference in buffers keeps the object alive.
        return GenTLCore::HandleToBuffer(item.BufferHandle);
    }
    // T must match the size of the command's value, because the reported type is not checked.
    // After a failed call the test goes on with whatever value holds, zero if nothing was written.
    template <class T> T Info(GenTLCore::GenTLBuffer* b, BUFFER_INFO_CMD cmd)
    {
        T value{};
        INFO_DATATYPE type = 0;
        size_t size = sizeof value;
        EXPECT_EQ(b->GetBufferInfo(cmd, &type, &value, &size), GC_ERR_SUCCESS)
            << "command " << cmd << ": " << LastErrorText();
        return value;
    }
    template <class Predicate> bool Eventually(Predicate done)
    {
        return sdktest::eventually(done, kDeadline);
    }
    static std::string LastErrorText()
    {
        GenTLCore::LastErrorInfo info;
        return GenTLCore::GetLastErrorInfo(info) ? std::to_string(info.code) + " " + info.text : "";
    }
    static GenTLCore::LastErrorInfo LastError()
    {
        GenTLCore::LastErrorInfo info;
        GenTLCore::GetLastErrorInfo(info);
        return info;
    }
    // Copies in host byte order, so it reads little-endian on a little-endian host: bytes 01 02 00
    // 00 give 513. At least 4 bytes must follow at, so check for an empty packet first.
    static uint32_t LE32(const Bytes& b, size_t at)
    {
        uint32_t v = 0;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    }

    GenTLCore::SmartPointer<GenTLCore::Quorvel::SensorInterface> shared;
    GenTLCore::SmartPointer<GenTLCore::Quorvel::GenTLDataStreamQV> stream;
    std::vector<GenTLCore::SmartPointer<GenTLCore::GenTLBuffer>> buffers;
    // Memory behind composite buffers; TearDown leaves it alone, so it outlasts the stream that
    // uses it.
    std::vector<Bytes> areas;
    GenTLCore::SmartPointer<GenTLCore::GenTLEvent> module_event;
};

} // namespace producer_test
