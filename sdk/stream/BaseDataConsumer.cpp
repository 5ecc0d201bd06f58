/*
 * Lets a consumer that takes only ring names accept ring objects.
 */
#include "sdk/stream/BaseDataConsumer.h"

#include "sdk/stream/RingBuffer.h"

BaseDataConsumer::~BaseDataConsumer() = default;

void BaseDataConsumer::SetInputRing(const RingBufferChunk& ring)
{
    SetInputRing(ring.GetName());
}
