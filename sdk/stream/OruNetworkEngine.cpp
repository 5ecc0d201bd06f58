/*
 * Builds the receiver, decoder and consumer around one shared ring registry, then packs the
 * decoder's and consumer's steps into callbacks for the receive thread. Init must run first, since
 * ReadOnReceiver refuses without all three objects. Received bytes pass through the decoder to the
 * consumer, which serves the listeners.
 */
#include "sdk/stream/OruNetworkEngine.h"

#include "sdk/stream/OruDataConsumer.h"
#include "sdk/stream/OruDataDecoder.h"

OruNetworkEngine::~OruNetworkEngine()
{
    // Done here because this class's members and overrides are gone once the base destructor runs.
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
    oruDecoder_ = decoder;
    oruConsumer_ = consumer;
    decoder_ = std::move(decoder);
    consumer_ = std::move(consumer);
}

bool OruNetworkEngine::ReadOnReceiver()
{
    if (!receiver_ || !oruDecoder_ || !oruConsumer_)
        return false;
    // Each callback holds its own shared pointers, keeping decoder and consumer alive as long as
    // the callback exists.
    OruEthProtoDevice::InlineReader reader;
    // As with threads: the consumer attaches to the descriptors first, then the decoder to the bytes.
    reader.begin = [decoder = oruDecoder_, consumer = oruConsumer_] {
        consumer->BeginConsuming();
        decoder->BeginDecoding();
    };
    reader.received = [decoder = oruDecoder_, consumer = oruConsumer_] {
        // Until neither can go on: a full descriptor ring stops the decoder until the consumer ran.
        for (bool moved = true; moved;) {
            // Only a pass in which neither moves ends the loop: if the decoder stops after three
            // descriptors and the consumer takes them, another pass lets the decoder resume.
            moved = false;
            while (decoder->DecodeStep())
                moved = true;
            while (consumer->ConsumeStep())
                moved = true;
        }
    };
    reader.end = [decoder = oruDecoder_, consumer = oruConsumer_] {
        decoder->EndDecoding();
        consumer->EndConsuming();
    };
    receiver_->SetInlineReader(std::move(reader));
    return true;
}

bool OruNetworkEngine::ConsumerActive() const
{
    return oruConsumer_ && oruConsumer_->IsThreadActive();
}

void OruNetworkEngine::AddListener(std::shared_ptr<DataListener> listener)
{
    // Before Init there is no consumer, and the listener is dropped, not kept for later.
    if (oruConsumer_)
        oruConsumer_->AddListener(std::move(listener));
}

void OruNetworkEngine::SetListener(std::shared_ptr<DataListener> listener)
{
    if (oruConsumer_)
        oruConsumer_->SetListener(std::move(listener));
}
