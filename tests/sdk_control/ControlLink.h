#pragma once
// A sensor's control connection put together from the transport pieces (TCP receiver, container
// decoder and consumer, the control listener), with the command channel and the descriptor wired to
// it as the control module wires them.  Shared by the end-to-end tests and the command benchmark.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "sdk/control/KvorCommandHandler.h"
#include "sdk/control/KvorDeviceDescriptor.h"
#include "sdk/stream/DataListenerQelt_G4.h"
#include "sdk/stream/OruDataConsumer.h"
#include "sdk/stream/OruDataDecoder.h"
#include "sdk/stream/OruEthProtoDevice.h"
#include "sdk/stream/RingBuffer.h"
#include "sdk/stream/SDKLogger.h"
#include "sdk/stream/SettingsInterface.h"
#include "tests/support/WaitFor.h"

class ControlLink {
public:
    explicit ControlLink(std::shared_ptr<SettingsInterface> settings = std::make_shared<SettingsInterface>())
        : settings_(std::move(settings)), registry_(std::make_shared<RingBufferRegistry>()),
          device_(std::make_unique<OruEthProtoDevice>("Qelt", registry_, kRingCapacity)),
          decoder_(std::make_unique<OruDataDecoder>("DECD_Qelt", registry_, 16, 0x8000, false)),
          consumer_(std::make_unique<OruDataConsumer>(registry_)),
          listener_(std::make_shared<DataListenerQelt_G4>()),
          descriptor_(std::make_shared<KvorDeviceDescriptor>(settings_)),
          commands_(std::make_shared<KvorCommandHandler>())
    {
        auto send = [device = device_.get()](const uint8_t* data, uint32_t length) -> int32_t {
            if (!device->IsConnected())
                return NOT_CONNECTED;
            return device->Send(data, static_cast<int32_t>(length)) == static_cast<int32_t>(length)
                       ? SUCCESS
                       : SOCKET_COMMUNICATION;
        };
        descriptor_->SetSendCallback(send);
        commands_->SetSendCallback(send);
        decoder_->AddMarker(DataListenerQelt_G4::kWrapperId, 4);
        consumer_->AddWrapperId(DataListenerQelt_G4::kWrapperId);
        consumer_->AddWrapperId(0x032A01FF);
        listener_->SetCommandReplyHandler([commands = commands_](const uint8_t* data, uint32_t length) {
            if (!commands->HandleCommandResponse(data, length))
                getLogger().LogMessage(INFO, "COULD NOT HANDLE SENSOR COMMAND RESPONSE");
        });
        listener_->SetDescriptorHandler([descriptor = descriptor_](const uint8_t* data, uint32_t length) {
            descriptor->OnDescriptorReceived(data, length);
        });
        consumer_->AddListener(listener_);
        decoder_->SetInputRing(device_->GetRing()->GetName());
        consumer_->SetInputRing(decoder_->GetOutputRing()->GetName());
    }
    ~ControlLink() { Stop(); }
    ControlLink(const ControlLink&) = delete;
    ControlLink& operator=(const ControlLink&) = delete;

    // Starts the threads and waits until the connection is up.
    bool Start(const std::string& address, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        device_->SetIp(address);
        device_->SetPort(32000);
        device_->SetReconnectDelay(20);
        consumer_->Start();
        decoder_->Start();
        if (!device_->Start())
            return false;
        return testwait::WaitFor([&] { return device_->IsConnected(); },
                                 std::max(testwait::Scaled(timeout), testwait::kDeadline));
    }
    void Stop()
    {
        device_->Stop();
        decoder_->Stop();
        consumer_->Stop();
    }

    bool Connected() const { return device_->IsConnected(); }
    KvorCommandHandler& Commands() { return *commands_; }
    std::shared_ptr<KvorCommandHandler> CommandsPointer() { return commands_; }
    KvorDeviceDescriptor& Descriptor() { return *descriptor_; }
    std::shared_ptr<SettingsInterface> Settings() { return settings_; }

private:
    static constexpr uint32_t kRingCapacity = 0x100000;

    std::shared_ptr<SettingsInterface> settings_;
    std::shared_ptr<RingBufferRegistry> registry_;
    std::unique_ptr<OruEthProtoDevice> device_;
    std::unique_ptr<OruDataDecoder> decoder_;
    std::unique_ptr<OruDataConsumer> consumer_;
    std::shared_ptr<DataListenerQelt_G4> listener_;
    std::shared_ptr<KvorDeviceDescriptor> descriptor_;
    std::shared_ptr<KvorCommandHandler> commands_;
};
