/*
 * Drives the receiver, decoder and consumer of one connection as a chain, and forwards sending and
 * position queries to the receiver. Connect stops all three, passes the ring names down the chain
 * and starts them again. A derived class supplies the parts; until all three exist, Connect does
 * nothing.
 */
#include "sdk/stream/NetworkEngine.h"

NetworkEngine::~NetworkEngine() = default;

bool NetworkEngine::GetStatistics(StreamStatistics& out)
{
    (void)out;
    return false;
}

bool NetworkEngine::IsRunning() const
{
    return (receiver_ && receiver_->IsRunning()) || (decoder_ && decoder_->IsThreadActive()) ||
           ConsumerActive();
}

NetworkEngine::SleepCount NetworkEngine::Sleeps() const
{
    SleepCount count;
    // The counters are read one after another while threads may run, so the sum is not a snapshot
    // of one instant.
    const auto add = [&count](const ThreadSleepCounters& counters) {
        count.asleep += counters.asleep.load(std::memory_order_seq_cst);
        count.timedOut += counters.timedOut.load(std::memory_order_relaxed);
    };
    if (receiver_)
        add(receiver_->Sleeps());
    if (decoder_)
        add(decoder_->Sleeps());
    if (consumer_)
        add(consumer_->Sleeps());
    return count;
}

void NetworkEngine::Connect(const std::string& address, uint16_t port)
{
    if (!receiver_ || !decoder_ || !consumer_)
        return;
    // Every thread joined, also one that ended by itself (a lost connection): nothing may still touch
    // the rings and readers rewired below.
    Disconnect();
    receiver_->SetIp(address);
    receiver_->SetPort(port);
    if (auto ring = receiver_->GetRing())
        decoder_->SetInputRing(*ring);
    // Read after the decoder has been given its input ring; without an output ring the consumer
    // keeps its previous input.
    const auto output = decoder_->GetOutputRing();
    ring_ = output;
    if (output)
        consumer_->SetInputRing(*output);
    if (ReadOnReceiver()) {
        receiver_->Start();
        return;
    }
    // Started from the end of the chain, so both readers are started before the receiver can bring
    // in data.
    consumer_->Start();
    decoder_->Start();
    receiver_->Start();
}

void NetworkEngine::Disconnect()
{
    // The source stops first, so the later stages get no new input while they stop.
    if (receiver_)
        receiver_->Stop();
    if (decoder_)
        decoder_->Stop();
    if (consumer_)
        consumer_->Stop();
}

int32_t NetworkEngine::Send(const void* bytes, int32_t length)
{
    return receiver_ ? receiver_->Send(bytes, length) : -1;
}

StreamPosition NetworkEngine::MarkPosition()
{
    return receiver_ ? receiver_->MarkPosition() : StreamPosition{};
}

StreamPosition NetworkEngine::PositionOf(const uint8_t* byte) const
{
    return receiver_ ? receiver_->PositionOf(byte) : StreamPosition{};
}

bool NetworkEngine::IsConnected() const
{
    return receiver_ && receiver_->IsConnected();
}
