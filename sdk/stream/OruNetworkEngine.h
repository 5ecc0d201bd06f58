#pragma once
// The engine of the sensor's own container format: receiver, OruDataDecoder passing container
// descriptors through a chunk ring, OruDataConsumer handing them to the listeners.

#include "sdk/stream/NetworkEngine.h"

class OruNetworkEngine : public NetworkEngine {
public:
    static constexpr uint32_t kRingCapacity = 0x60000000;
    static constexpr uint32_t kWrapperId = 0x0410FFFF;
    static constexpr uint32_t kSecondWrapperId = 0x032A01FF;

    OruNetworkEngine() = default;
    ~OruNetworkEngine() override;

    void Init() override;
    void AddListener(std::shared_ptr<DataListener> listener) override;
    void SetListener(std::shared_ptr<DataListener> listener) override;

protected:
    bool ConsumerActive() const override;
};
