/*
 * Builds the stages of one stream and connects them: the receiver and the decoder share a buffer
 * registry, the decoder and the consumer share a frame queue. Init creates them, so until it has
 * run the listener and queue calls do nothing, or report false or 0. Size, counter, flush and
 * statistics calls go straight to the shared queue.
 */
#include "sdk/stream/GenDCNetworkEngine.h"

#include "sdk/stream/GenDCDataDecoder.h"

GenDCNetworkEngine::~GenDCNetworkEngine()
{
    // Has to happen in this body: once it ends, virtual calls no longer reach the overrides of
    // this class.
    if (IsRunning())
        Disconnect();
    frameQueue_.reset();
}

void GenDCNetworkEngine::Init()
{
    registry_ = std::make_shared<RingBufferRegistry>();
    receiver_ = std::make_shared<OruEthProtoDevice>("Qelt", registry_, kRingCapacity);
    frameQueue_ = std::make_shared<GenDCFrameQueue>(kQueueCapacity);
    auto decoder = std::make_shared<GenDCDataDecoder>("GenDCDec", registry_);
    auto consumer = std::make_shared<GendcDataConsumer>();
    decoder->SetFrameQueue(frameQueue_);
    consumer->SetFrameQueue(frameQueue_);
    // Copied before the move below, which leaves the local pointer empty; the listener calls and
    // ConsumerActive need the concrete type.
    gendcConsumer_ = consumer;
    decoder_ = std::move(decoder);
    consumer_ = std::move(consumer);
}

bool GenDCNetworkEngine::ConsumerActive() const
{
    return gendcConsumer_ && gendcConsumer_->IsThreadActive();
}

void GenDCNetworkEngine::AddListener(std::shared_ptr<DataListener> listener)
{
    if (gendcConsumer_)
        gendcConsumer_->AddListener(std::move(listener));
}

void GenDCNetworkEngine::SetListener(std::shared_ptr<DataListener> listener)
{
    if (gendcConsumer_)
        gendcConsumer_->SetListener(std::move(listener));
}

bool GenDCNetworkEngine::GetStatistics(StreamStatistics& out)
{
    if (!frameQueue_)
        return false;
    frameQueue_->GetStatistics(out);
    return true;
}

void GenDCNetworkEngine::ResetStatistics()
{
    if (frameQueue_)
        frameQueue_->ResetStatistics();
}

void GenDCNetworkEngine::FlushInputQueue()
{
    if (frameQueue_)
        frameQueue_->Flush();
}

void GenDCNetworkEngine::SetInputQueueSize(int32_t n)
{
    // The test must come before the cast: -1 would turn into 18446744073709551615. Zero and
    // negative sizes leave the capacity as it is.
    if (frameQueue_ && n > 0)
        frameQueue_->SetCapacity(static_cast<uint64_t>(n));
}

int32_t GenDCNetworkEngine::GetInputQueueSize()
{
    return frameQueue_ ? frameQueue_->GetCapacity() : 0;
}

int32_t GenDCNetworkEngine::GetInputQueueCounter()
{
    return frameQueue_ ? static_cast<int32_t>(frameQueue_->GetCount()) : 0;
}
