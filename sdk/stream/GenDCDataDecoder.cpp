#include "sdk/stream/GenDCDataDecoder.h"

#include <cstring>

GenDCDataDecoder::GenDCDataDecoder(std::string name, std::shared_ptr<RingBufferRegistry> registry,
                                   uint32_t chunkSize, uint32_t capacity)
    : BaseDataDecoder(std::move(name), std::move(registry), chunkSize, capacity)
{
}

GenDCDataDecoder::~GenDCDataDecoder()
{
    Stop();
}

bool GenDCDataDecoder::BeginDecoding()
{
    if (!inputRing_ || inputRing_->Attach() != 0)
        return false;
    uint8_t* p;
    uint32_t n;
    inputRing_->SkipToWriter(p, n); // bytes received before the start are never decoded
    needed_ = kInitialNeed;
    consumed_ = 0;
    return true;
}

void GenDCDataDecoder::EndDecoding()
{
    if (inputRing_)
        inputRing_->Detach();
}

void GenDCDataDecoder::CheckFill()
{
    uint32_t fill = 0;
    if (inputRing_->GetFillLevel(fill) != 0)
        return;
    const uint64_t capacity = inputRing_->GetSlotCount();
    if (capacity == 0 || static_cast<uint64_t>(fill) * 10 <= capacity * 7)
        return;
    const int64_t now = steadyClockMs();
    if (warned_ && now - lastWarningMs_ < kFillWarningIntervalMs)
        return;
    warned_ = true;
    lastWarningMs_ = now;
    const uint64_t percent = static_cast<uint64_t>(fill) * 100 / capacity;
    logger_.LogMessage(WARN, "Raw ring buffer %llu%% full \xE2\x80\x94 decoder falling behind network writer",
                       static_cast<unsigned long long>(percent));
}

bool GenDCDataDecoder::DecodeStep()
{
    CheckFill();
    uint8_t* p = nullptr;
    uint32_t available = consumed_;
    consumed_ = 0;
    if (inputRing_->Read(p, available) != 0 || available < needed_)
        return false;

    // The signature's first byte by memchr, then the whole word: a stream in step costs one compare.
    const uint8_t first = static_cast<uint8_t>(kSignature & 0xFF);
    uint32_t at = available;
    for (uint32_t i = 0; i + 4 <= available;) {
        const void* hit = std::memchr(p + i, first, available - 3 - i);
        if (hit == nullptr)
            break;
        i = static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - p);
        uint32_t word;
        std::memcpy(&word, p + i, 4);
        if (word == kSignature) {
            at = i;
            break;
        }
        ++i;
    }
    if (at == available) {
        consumed_ = available - 3; // the last 3 bytes may begin a signature
        return true;
    }
    if (at > 0) {
        consumed_ = at;
        return true;
    }
    uint32_t descriptorSize;
    uint64_t dataSize;
    std::memcpy(&descriptorSize, p + 48, 4);
    std::memcpy(&dataSize, p + 32, 8);
    const uint64_t capacity = inputRing_->GetSlotCount();
    // A size no container can have is a false signature: step over its first byte and search on.  The
    // ring holds at most capacity - 1 unread bytes, so a container of the ring's whole size could never
    // be complete and the receiver, held back by the full ring, would stop for good.  Checked before
    // adding, so the sum cannot wrap; a zero size never stalls the search.
    if (dataSize >= capacity || descriptorSize + dataSize >= capacity ||
        descriptorSize + dataSize < kHeaderBytes) {
        consumed_ = 1;
        needed_ = kInitialNeed;
        return true;
    }
    const uint64_t size = descriptorSize + dataSize;
    needed_ = size;
    if (available < size)
        return false; // wait for the rest
    // Where the container began in the stream decides the acquisition it belongs to.
    const StreamPosition position{inputRing_->GetSerial(), inputRing_->GetReadTotal()};
    auto container = CopyContainer(p, static_cast<size_t>(size));
    if (frameQueue_)
        frameQueue_->PushContainer(std::move(container), position);
    consumed_ = static_cast<uint32_t>(size);
    needed_ = kInitialNeed;
    return true;
}

GenDCContainer GenDCDataDecoder::CopyContainer(const uint8_t* bytes, size_t size)
{
    std::unique_ptr<std::vector<uint8_t>> vector;
    {
        std::lock_guard<std::mutex> lock(pool_->mutex);
        auto& spare = pool_->spare;
        for (auto it = spare.begin(); it != spare.end(); ++it) {
            if ((*it)->capacity() >= size) {
                vector = std::move(*it);
                spare.erase(it);
                break;
            }
        }
        // None large enough (the scan size grew): let the smallest spare go instead of keeping it.
        if (!vector && spare.size() >= kSpareContainers)
            spare.erase(spare.begin());
    }
    if (!vector)
        vector = std::make_unique<std::vector<uint8_t>>();
    vector->assign(bytes, bytes + size); // reuses the capacity; no zero fill
    std::weak_ptr<ContainerPool> weak = pool_;
    return GenDCContainer(vector.release(), [weak](std::vector<uint8_t>* released) {
        std::unique_ptr<std::vector<uint8_t>> owned(released);
        if (auto pool = weak.lock()) {
            std::lock_guard<std::mutex> lock(pool->mutex);
            if (pool->spare.size() < kSpareContainers)
                pool->spare.push_back(std::move(owned));
        }
    });
}

void GenDCDataDecoder::Run()
{
    logger_.LogMessage(INFO, "Start decode process");
    const bool attached = BeginDecoding();
    NotifyStarted();
    if (!attached) {
        running_.store(false);
    } else {
        while (running_.load())
            if (!DecodeStep())
                Wait();
        EndDecoding();
    }
    logger_.LogMessage(INFO, "Finish decode process");
    threadActive_.store(false);
}
