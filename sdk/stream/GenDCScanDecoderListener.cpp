/*
 * Turns complete containers into scans and passes them on. OnContainer and OnData both lead to
 * ProcessContainer, which stamps the acquisition, parses, checks the CRC and then delivers; a
 * container that fails either test is logged, dumped if enabled and dropped. The routes are read
 * under routeMutex_, but the decoder keeps its latest parse without a lock, so one listener must
 * process one container at a time.
 */
#include "sdk/stream/GenDCScanDecoderListener.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/LocalTime.h"
#include "platform/NewFile.h"
#include "platform/ScanStamps.h"
#include "platform/SystemError.h"
#include "sdk/stream/Crc32c.h"
#include "wire/GenDCWire.h"

namespace {
// Counts attempts across the process, not files. fetch_add returns the earlier value, so the calls
// that see 0 to 9 go on and the one that sees 10 is refused; a failed write uses up a place too.
std::atomic<uint32_t> dumpCount{0};
std::atomic<bool> dumpLimitLogged{false};
} // namespace

void resetCorruptedDumpCount()
{
    dumpCount.store(0);
    dumpLimitLogged.store(false);
}

bool dumpCorruptedContainer(const uint8_t* bytes, uint32_t length)
{
    // A faulty or hostile peer must not fill the disk: a few dumps show the fault.
    if (dumpCount.fetch_add(1) >= kMaxCorruptedDumps) {
        // exchange returns the old flag, so of several threads arriving together just one logs.
        if (!dumpLimitLogged.exchange(true))
            getLogger().LogMessage(WARN,
                                   "Corrupted container dump limit of %" PRIu32
                                   " files reached; further dumps are skipped",
                                   kMaxCorruptedDumps);
        return false;
    }
    const platform::LocalTime now = platform::localTimeNow();
    // The usual name takes 33 characters and the terminator.
    char base[64];
    std::snprintf(base, sizeof base, "corruptedData_%04d%02d%02d_%02d%02d%02d_%03d", now.year, now.month,
                  now.day, now.hour, now.minute, now.second, now.millisecond);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string name = base;
        if (attempt > 0)
            name += "_" + std::to_string(attempt);
        name += ".gendc";
        // Never replaces a file, so two dumps of one millisecond both survive.
        const int error = platform::writeNewFile(name, bytes, length);
        if (error == platform::kErrorExists)
            continue;
        // Only a taken name is worth another attempt; other errors end the search at once.
        return error == 0;
    }
    return false;
}

GenDCScanDecoderListener::GenDCScanDecoderListener()
{
    AddId(kSignature);
}

GenDCScanDecoderListener::~GenDCScanDecoderListener() = default;

void GenDCScanDecoderListener::SetNextReceiver(std::shared_ptr<ScanDataReceiver<GenDCScan>> receiver)
{
    // Released after the lock, so the old receiver's destructor does not run under the mutex.
    std::shared_ptr<ScanDataReceiver<GenDCScan>> previous;
    std::lock_guard<std::mutex> lock(routeMutex_);
    previous = std::move(nextReceiver_);
    nextReceiver_ = std::move(receiver);
}

void GenDCScanDecoderListener::SetEpoch(std::shared_ptr<AcquisitionEpoch> epoch)
{
    std::lock_guard<std::mutex> lock(routeMutex_);
    epoch_ = std::move(epoch);
}

void GenDCScanDecoderListener::SetCopier(std::shared_ptr<SplitCopy> copier)
{
    std::lock_guard<std::mutex> lock(routeMutex_);
    copier_ = std::move(copier);
}

void GenDCScanDecoderListener::OnContainer(uint32_t id, std::shared_ptr<ContainerBytes> container,
                                           StreamPosition position, ContainerChecksum checksum)
{
    if (container && Accepts(id))
        ProcessContainer(std::move(container), position, checksum);
}

void GenDCScanDecoderListener::OnData(const uint8_t* container, uint32_t length)
{
    if (container == nullptr)
        return;
    // Copied because the scan shares ownership of its container and may be kept long after this
    // call, while the caller's buffer is only borrowed.
    ProcessContainer(std::make_shared<ContainerBytes>(container, container + length));
}

bool GenDCScanDecoderListener::CrcMatches(const GenDCDecoder& decoder, const uint8_t* container,
                                          uint64_t size, ContainerChecksum checksum)
{
    const auto chunk = decoder.FindChunk(kCrcChunkId);
    // A container without the chunk counts as a mismatch and is dropped while the check is on.
    if (!chunk || chunk->GetLength() != 8)
        return false;
    const uint8_t* value = chunk->GetData();
    // The parse put the chunk inside the container; the checked range ends where its data begins.
    if (value < container || static_cast<uint64_t>(value - container) > size - 8)
        return false;
    const uint64_t received = gendc::CrcValue(value);
    // In a container of 1000 bytes with the chunk last, the value starts at 992; a running
    // checksum over 992 bytes can then be used as it is. If the chunk lies elsewhere the counts
    // differ and the bytes are summed again below.
    const uint64_t checked = static_cast<uint64_t>(value - container);
    // The chunk where the sensor puts it, last: the decoder's running checksum already covers every
    // byte before its value.
    if (checksum.known && checked == checksum.bytes)
        return received == checksum.crc;
    return received == crc32c(container, static_cast<uint32_t>(checked));
}

void GenDCScanDecoderListener::ProcessContainer(std::shared_ptr<ContainerBytes> container,
                                                StreamPosition position, ContainerChecksum checksum)
{
    std::shared_ptr<AcquisitionEpoch> epoch;
    std::shared_ptr<SplitCopy> copier;
    {
        std::lock_guard<std::mutex> lock(routeMutex_);
        epoch = epoch_;
        copier = copier_;
    }
    // Taken before the parse and the CRC pass, so that time spent there cannot move a scan of
    // unknown position into a later acquisition.
    const uint64_t stamp = epoch ? epoch->At(position) : 0;
    if (!container)
        return;
    const uint8_t* data = container->data();
    // Containers are cut by a 32-bit size; a larger one cannot come from the stream.
    const uint32_t size = container->size() > UINT32_MAX ? 0 : static_cast<uint32_t>(container->size());
    if (!decoder_.Parse(data, size)) {
        logger_.LogMessage(ERROR, "Frame[%" PRIu64 "] - dropped - decoding error", decoder_.GetId());
        if (dumpCorrupted_)
            dumpCorruptedContainer(data, size);
        return;
    }
    if (crcCheck_ && !CrcMatches(decoder_, data, size, checksum)) {
        logger_.LogMessage(ERROR, "Frame[%" PRIu64 "] - dropped - CRC check failed", decoder_.GetId());
        if (dumpCorrupted_)
            dumpCorruptedContainer(data, size);
        return;
    }
    platform::StampScan(platform::ScanStep::Decoded, decoder_.GetId());
    auto scan = std::make_shared<GenDCScan>();
    // Moving the pointer leaves the bytes in place, so data and the component pointers stay valid,
    // and from here the scan keeps them alive.
    scan->rawContainer = std::move(container);
    scan->components = decoder_.GetComponents();
    scan->data = data;
    scan->epoch = stamp;
    scan->copier = std::move(copier);
    logger_.LogMessage(INFO, "Frame[%" PRIu64 "] - pushed to pipeline (%zu components)", decoder_.GetId(),
                       scan->components.size());
    std::shared_ptr<ScanDataReceiver<GenDCScan>> next;
    {
        // Read only now, so a receiver set during the parse already gets this scan. The call is
        // made outside the lock, which lets the receiver use the setters without a deadlock.
        std::lock_guard<std::mutex> lock(routeMutex_);
        next = nextReceiver_;
    }
    if (next)
        next->Receive(std::move(scan));
}
