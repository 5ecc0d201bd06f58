/*
 * Finds containers in the input ring by their markers and publishes a descriptor for each in the
 * output ring. A descriptor points at the container's bytes where they lie, so those bytes must
 * stay put until the consumer has finished with them. A step records in consumed_ what it is done
 * with, and the next step's Read gives that back. The thread repeats steps while they make
 * progress and sleeps when one reports that it needs bytes or room.
 */
#include "sdk/stream/OruDataDecoder.h"

#include <cstring>

#include "sdk/stream/Crc32c.h"
#include "sdk/stream/SensorContainerWire.h"

OruDataDecoder::OruDataDecoder(std::string name, std::shared_ptr<RingBufferRegistry> registry,
                               uint32_t chunkSize, uint32_t capacity, bool crcCheck)
    : BaseDataDecoder(std::move(name), std::move(registry), chunkSize, capacity), crcCheck_(crcCheck)
{
}

OruDataDecoder::~OruDataDecoder()
{
    // The thread runs this class's overrides and uses its members, so it has to end before they
    // are destroyed.
    Stop();
}

void OruDataDecoder::AddMarker(uint32_t value, uint32_t length)
{
    if (length < 1 || length > 4)
        return;
    if (markers_.emplace(value, length).second && length + 4 > minNeeded_)
        minNeeded_ = length + 4;
}

bool OruDataDecoder::BeginDecoding()
{
    if (!outputRing_ || !outputRing_->IsValid()) {
        logger_.LogMessage(ERROR, "Decoder %s has no output ring; nothing is decoded", name_.c_str());
        return false;
    }
    if (!inputRing_ || inputRing_->Attach() != 0)
        return false;
    uint8_t* p;
    uint32_t n;
    inputRing_->SkipToWriter(p, n);
    outputRing_->BeginWrite(p, n);
    needed_ = minNeeded_;
    consumed_ = 0;
    return true;
}

void OruDataDecoder::EndDecoding()
{
    if (outputRing_)
        outputRing_->StopWriting();
    if (inputRing_) {
        inputRing_->Hold(nullptr);
        inputRing_->Detach();
    }
}

void OruDataDecoder::HoldOutstanding()
{
    auto head = outputRing_->GetHeader();
    // Loaded before the indices: a release that comes after this load changes the counter, so
    // WaitForInput returns at once and the hold is worked out again.
    if (head)
        seenOutputReleases_ = head->releases.load(std::memory_order_seq_cst);
    const uint8_t* oldest = nullptr;
    // Without a reader nobody would ever release a descriptor, so none may pin input bytes.
    if (head && head->readers.load(std::memory_order_acquire) > 0) {
        uint32_t r = head->releaseIndex.load(std::memory_order_acquire);
        uint32_t w = head->writeIndex.load(std::memory_order_relaxed);
        if (r != w) {
            ChunkDescriptor d;
            std::memcpy(&d, head->base + static_cast<size_t>(r) * head->chunkSize, sizeof d);
            oldest = d.data;
        }
    }
    inputRing_->Hold(oldest);
}

bool OruDataDecoder::DecodeStep()
{
    // Must precede Read, which gives back the container published by the previous step while the
    // consumer may still be reading it.
    HoldOutstanding();
    uint8_t* p = nullptr;
    uint32_t available = consumed_;
    consumed_ = 0;
    if (inputRing_->Read(p, available) != 0 || available < needed_)
        return false;

    uint32_t at = available;
    uint32_t markerValue = 0;
    uint32_t markerLength = 0;
    for (uint32_t i = 0; i + 4 <= available && at == available; ++i) {
        for (const auto& [value, length] : markers_) {
            if (std::memcmp(p + i, &value, length) == 0) {
                at = i;
                markerValue = value;
                markerLength = length;
                break;
            }
        }
    }
    if (at == available) {
        // With 100 bytes, positions 0 to 96 were tested, so 97 bytes go and the last 3 stay.
        consumed_ = available - 3; // the last 3 bytes may begin a marker
        return true;
    }
    // Drops the bytes before the marker, so that the next step finds the container at p.
    if (at > 0) {
        consumed_ = at;
        return true;
    }
    const uint32_t length = platform::LoadLE32(p + markerLength);
    // A length that no container can have is a false marker: step over its first byte.
    if (length < kMinContainerLength || length >= inputRing_->GetSlotCount()) {
        consumed_ = 1;
        needed_ = minNeeded_;
        return true;
    }
    // Until the whole container is there, later steps return right after Read without searching
    // again.
    needed_ = length;
    if (available < length)
        return false;
    if (crcCheck_) {
        const uint32_t checked = length - sensor_container::kTrailerSize;
        const uint32_t received = platform::LoadLE32(p + checked);
        const uint32_t computed = crc32c(p, checked);
        if (received != computed) {
            logger_.LogMessage(ERROR, "Wrong CRC32 received 0x%.8X expected 0x%.8X", received, computed);
            // The length may itself be damaged, so only one byte is skipped and a container
            // starting inside the claimed range can still be found.
            consumed_ = 1;
            needed_ = minNeeded_;
            return true;
        }
    }
    uint8_t* out = nullptr;
    uint32_t room = 0;
    // consumed_ is still 0 here, so the next step meets the same container again.
    if (outputRing_->GetWritable(out, room) != 0 || room == 0)
        return false; // the consumer is behind: keep the container until a slot is free
    const ChunkDescriptor d{markerValue, length, p};
    std::memcpy(out, &d, sizeof d);
    uint32_t one = 1;
    outputRing_->CommitWrite(out, one);
    consumed_ = length;
    needed_ = minNeeded_;
    return true;
}

void OruDataDecoder::WaitForInput()
{
    auto input = inputRing_->GetHeader();
    auto output = outputRing_->GetHeader();
    // One wait can cover both rings only if they share a signal; otherwise only input ends it.
    if (!output || output->wake != input->wake) {
        inputRing_->WaitForCommit(-1, running_, &worker_.Sleeps());
        return;
    }
    const uint32_t commits = inputRing_->SeenCommits();
    const uint32_t releases = seenOutputReleases_;
    const auto ready = [&] {
        return input->commits.load(std::memory_order_seq_cst) != commits ||
               output->releases.load(std::memory_order_seq_cst) != releases || !running_.load();
    };
    input->wake->Wait(ready, WakeSignal::kNever, false, &worker_.Sleeps());
}

void OruDataDecoder::Run()
{
    logger_.LogMessage(INFO, "Start decode process");
    const bool attached = BeginDecoding();
    NotifyStarted();
    if (!attached) {
        running_.store(false);
    } else {
        while (running_.load()) {
            // A fault in one step (a log line without memory) costs at most the container it met.
            try {
                if (!DecodeStep())
                    Wait();
            } catch (...) {
                needed_ = minNeeded_;
            }
        }
        EndDecoding();
    }
    logger_.LogMessage(INFO, "Finish decode process");
}
