#pragma once
// The engine of the sensor's own container format: receiver, OruDataDecoder passing container
// descriptors through a chunk ring, OruDataConsumer handing them to the listeners.  Replies are few
// and small, so the decoder and the consumer run on the receive thread: a reply reaches its listener
// in the thread that received it, with no hand-off in between.

#include "sdk/stream/NetworkEngine.h"
#include "sdk/stream/SensorContainerWire.h"

class OruDataDecoder;
class OruDataConsumer;

class OruNetworkEngine : public NetworkEngine {
public:
    static constexpr uint32_t kRingCapacity = 0x60000000;
    static constexpr uint32_t kWrapperId = sensor_container::kWrapperId;
    static constexpr uint32_t kSecondWrapperId = sensor_container::kSecondWrapperId;

    OruNetworkEngine() = default;
    ~OruNetworkEngine() override;

    void Init() override;
    void AddListener(std::shared_ptr<DataListener> listener) override;
    void SetListener(std::shared_ptr<DataListener> listener) override;

protected:
    bool ConsumerActive() const override;
    bool ReadOnReceiver() override;

private:
    std::shared_ptr<OruDataDecoder> oruDecoder_;
    std::shared_ptr<OruDataConsumer> oruConsumer_;
};
