#include "sdk/stream/OruNetworkEngine.h"

#include "sdk/stream/OruDataConsumer.h"
#include "sdk/stream/OruDataDecoder.h"

OruNetworkEngine::~OruNetworkEngine()
{
    if (IsRunning())
        Disconnect();
}

void OruNetworkEngine::Init()
{
    registry_ = std::make_shared<RingBufferRegistry>();
    receiver_ = std::make_shared<OruEthProtoDevice>("Qelt", registry_, kRingCapacity);
    auto decoder = std::make_shared<OruDataDecoder>("DECD_Qelt", registry_, 16, 0x8000, false);
    decoder->AddMarker(kWrapperId, 4);
    auto consumer = std::make_shared<OruDataConsumer>(registry_);
    consumer->AddWrapperId(kWrapperId);
    consumer->AddWrapperId(kSecondWrapperId);
    decoder_ = std::move(decoder);
    consumer_ = std::move(consumer);
}

bool OruNetworkEngine::ConsumerActive() const
{
    auto* c = dynamic_cast<OruDataConsumer*>(consumer_.get());
    return c != nullptr && c->IsThreadActive();
}

void OruNetworkEngine::AddListener(std::shared_ptr<DataListener> listener)
{
    if (auto* c = dynamic_cast<OruDataConsumer*>(consumer_.get()))
        c->AddListener(std::move(listener));
}

void OruNetworkEngine::SetListener(std::shared_ptr<DataListener> listener)
{
    if (auto* c = dynamic_cast<OruDataConsumer*>(consumer_.get()))
        c->SetListener(std::move(listener));
}
