#include "sdk/stream/OruDataConsumer.h"
#include "sdk/stream/SensorContainerWire.h"

#include <algorithm>
#include <cstring>

OruDataConsumer::OruDataConsumer(std::shared_ptr<RingBufferRegistry> registry)
    : wrapperIds_(std::make_shared<const std::vector<uint32_t>>()),
      listeners_(std::make_shared<const Listeners>()), logger_(getLogger()), registry_(std::move(registry))
{
}

OruDataConsumer::~OruDataConsumer()
{
    Stop();
}

void OruDataConsumer::SetInputRing(const std::string& ringName)
{
    inputRing_ = std::make_shared<RingBufferChunk>(ringName, registry_);
}

void OruDataConsumer::SetInputRing(const RingBufferChunk& ring)
{
    inputRing_ = RingBufferChunk::ReaderOf(ring);
}

void OruDataConsumer::Start()
{
    // Returning only once the ring is attached means no descriptor written after Start is skipped.
    worker_.Start([this] { Run(); }, true);
}

void OruDataConsumer::Stop()
{
    worker_.Stop([this] { sleep_.Wake(); });
}

void OruDataConsumer::AddWrapperId(uint32_t id)
{
    std::lock_guard<std::mutex> lock(listMutex_);
    if (std::find(wrapperIds_->begin(), wrapperIds_->end(), id) != wrapperIds_->end())
        return;
    auto next = std::make_shared<std::vector<uint32_t>>(*wrapperIds_);
    next->push_back(id);
    wrapperIds_ = std::move(next);
}

void OruDataConsumer::SetListener(std::shared_ptr<DataListener> listener)
{
    auto next = std::make_shared<Listeners>();
    if (listener)
        next->push_back(std::move(listener));
    std::lock_guard<std::mutex> lock(listMutex_);
    listeners_ = std::move(next);
}

void OruDataConsumer::AddListener(std::shared_ptr<DataListener> listener)
{
    if (!listener)
        return;
    std::lock_guard<std::mutex> lock(listMutex_);
    auto next = std::make_shared<Listeners>(*listeners_);
    next->push_back(std::move(listener));
    listeners_ = std::move(next);
}

bool OruDataConsumer::BeginConsuming()
{
    if (!inputRing_ || inputRing_->Attach() != 0)
        return false;
    uint8_t* p;
    uint32_t n;
    inputRing_->SkipToWriter(p, n);
    consumed_ = 0;
    return true;
}

void OruDataConsumer::EndConsuming()
{
    if (inputRing_)
        inputRing_->Detach();
}

bool OruDataConsumer::ConsumeStep()
{
    uint8_t* p = nullptr;
    uint32_t available = consumed_;
    consumed_ = 0;
    // Read with what was finished: only now may the decoder let the writer reuse those bytes.
    if (inputRing_->Read(p, available) != 0 || available == 0)
        return false;
    ChunkDescriptor d;
    std::memcpy(&d, p, sizeof d);
    // Released at the next read whatever its delivery does: a delivery that fails is not tried again.
    consumed_ = 1;
    Deliver(d);
    return true;
}

void OruDataConsumer::Dispatch(const Listeners& listeners, uint32_t id, const uint8_t* data, uint32_t length)
{
    for (const auto& l : listeners)
        if (l->Accepts(id))
            l->OnData(data, length);
}

void OruDataConsumer::Deliver(const ChunkDescriptor& d)
{
    std::shared_ptr<const Listeners> listeners;
    std::shared_ptr<const std::vector<uint32_t>> wrappers;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        listeners = listeners_;
        wrappers = wrapperIds_;
    }
    Dispatch(*listeners, d.id, d.data, d.length);
    if (std::find(wrappers->begin(), wrappers->end(), d.id) == wrappers->end())
        return;
    // Nested containers follow the wrapper's header one after the other; one that claims less than its
    // own header or runs past the wrapper ends the walk.
    const uint64_t end = d.length;
    uint64_t q = sensor_container::kHeaderSize;
    while (end >= q + sensor_container::kHeaderSize) {
        const uint32_t id = sensor_container::Id(d.data + q);
        const uint32_t n = sensor_container::Length(d.data + q);
        if (n < sensor_container::kHeaderSize)
            break;
        if (q + n > end)
            break;
        Dispatch(*listeners, id, d.data + q, n);
        q += n;
    }
}

void OruDataConsumer::Wait()
{
    // Only the decoder's commit of a descriptor or Stop ends the wait.
    if (sleep_.Prepare(inputRing_.get(), running_))
        inputRing_->WaitForCommit(-1, running_, &worker_.Sleeps());
}

void OruDataConsumer::Run()
{
    logger_.LogMessage(INFO, "Start consumer process");
    const bool attached = BeginConsuming();
    worker_.MarkStarted();
    if (!attached) {
        running_.store(false);
    } else {
        while (running_.load()) {
            // A listener's fault costs the container it was given, never the thread.
            try {
                if (!ConsumeStep())
                    Wait();
            } catch (const std::exception& e) {
                logger_.LogMessage(ERROR, "Container not delivered: %s", e.what());
            } catch (...) {
                logger_.LogMessage(ERROR, "Container not delivered: unknown failure");
            }
        }
        EndConsuming();
    }
    logger_.LogMessage(INFO, "Finish consumer process");
}
