#include "sdk/stream/BaseDataDecoder.h"

BaseDataDecoder::BaseDataDecoder(std::string name, std::shared_ptr<RingBufferRegistry> registry,
                                 uint32_t chunkSize, uint32_t capacity)
    : name_(std::move(name)), logger_(getLogger()), registry_(std::move(registry))
{
    if (capacity == 0)
        return; // a decoder that hands its containers on otherwise makes no descriptor ring
    outputRing_ = std::make_shared<RingBufferChunk>(ringNameFor(name_, this), registry_);
    if (outputRing_->Create(capacity, chunkSize) != 0)
        logger_.LogMessage(ERROR, "Failed create chunk ring buffer %s", outputRing_->GetName().c_str());
}

// The thread has been stopped by the subclass; the worker only joins a thread that ended by itself.
BaseDataDecoder::~BaseDataDecoder() = default;

void BaseDataDecoder::Start()
{
    worker_.Start([this] { Run(); }, true);
}

void BaseDataDecoder::NotifyStarted()
{
    worker_.MarkStarted();
}

void BaseDataDecoder::Stop()
{
    worker_.Stop([this] { sleep_.Wake(); });
}

void BaseDataDecoder::SetInputRing(const std::string& ringName)
{
    inputRing_ = std::make_shared<RingBufferRAW>(ringName, registry_);
    WakeThroughInput(registry_ ? registry_->FindHeader(ringName, RingBuffer::kByteRing) : nullptr);
}

void BaseDataDecoder::SetInputRing(const RingBufferRAW& ring)
{
    inputRing_ = RingBufferRAW::ReaderOf(ring);
    WakeThroughInput(ring.GetHeader());
}

void BaseDataDecoder::WakeThroughInput(const std::shared_ptr<RingBufHead>& input)
{
    // The thread sleeps until the receiver writes or (for a decoder that holds bytes for its consumer)
    // the consumer releases: the output ring wakes through the input ring's signal.
    if (outputRing_ && input)
        outputRing_->ShareWake(input->wake);
}

void BaseDataDecoder::Wait()
{
    if (sleep_.Prepare(inputRing_.get(), running_))
        WaitForInput();
}

void BaseDataDecoder::WaitForInput()
{
    // Only the receiver's commit or Stop ends the wait.
    inputRing_->WaitForCommit(-1, running_, &worker_.Sleeps());
}
