/*
 * Joins the two directions of a control connection. Outgoing bytes from the command handler and
 * the descriptor go through one shared send callback into the engine; incoming replies and
 * descriptors come back through the listener to the same two objects. The constructor does all of
 * this wiring before any connection exists, so Start has only to connect and wait, and Stop to
 * disconnect.
 */
#pragma once
// A sensor's control connection: the control engine (TCP receiver with the container decoder and
// consumer on its thread) and the control listener, with the command channel and the descriptor wired
// to it as the control module wires them.  Shared by the end-to-end tests and the command benchmark.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "sdk/control/KvorCommandHandler.h"
#include "sdk/control/KvorDeviceDescriptor.h"
#include "sdk/stream/DataListenerQelt_G4.h"
#include "sdk/stream/OruNetworkEngine.h"
#include "sdk/stream/SDKLogger.h"
#include "sdk/stream/SettingsInterface.h"
#include "tests/support/WaitFor.h"

class ControlLink {
public:
    explicit ControlLink(std::shared_ptr<SettingsInterface> settings = std::make_shared<SettingsInterface>())
        : settings_(std::move(settings)), engine_(std::make_unique<OruNetworkEngine>()),
          listener_(std::make_shared<DataListenerQelt_G4>()),
          descriptor_(std::make_shared<KvorDeviceDescriptor>(settings_)),
          commands_(std::make_shared<KvorCommandHandler>())
    {
        engine_->Init();
        // Maps the engine's byte count to a status. A partial send is an error: for a length of
        // 12, a return of 8 gives SOCKET_COMMUNICATION. The engine is captured as a raw pointer,
        // so a handler taken from CommandsPointer() must not send after this object is gone.
        auto send = [engine = engine_.get()](const uint8_t* data, uint32_t length) -> int32_t {
            if (!engine->IsConnected())
                return NOT_CONNECTED;
            return engine->Send(data, static_cast<int32_t>(length)) == static_cast<int32_t>(length)
                       ? SUCCESS
                       : SOCKET_COMMUNICATION;
        };
        descriptor_->SetSendCallback(send);
        commands_->SetSendCallback(send);
        // Captures the shared pointer, so the handler lives as long as the listener's callback
        // does. A reply it doesn't accept is logged and dropped.
        listener_->SetCommandReplyHandler([commands = commands_](const uint8_t* data, uint32_t length) {
            if (!commands->HandleCommandResponse(data, length))
                getLogger().LogMessage(INFO, "COULD NOT HANDLE SENSOR COMMAND RESPONSE");
        });
        listener_->SetDescriptorHandler([descriptor = descriptor_](const uint8_t* data, uint32_t length) {
            descriptor->OnDescriptorReceived(data, length);
        });
        engine_->AddListener(listener_);
    }
    // Disconnects while the members still exist. After an explicit Stop() this is a second
    // Disconnect.
    ~ControlLink() { Stop(); }
    ControlLink(const ControlLink&) = delete;
    ControlLink& operator=(const ControlLink&) = delete;

    // Starts the threads and waits until the connection is up.
    bool Start(const std::string& address, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        engine_->GetReceiver()->SetReconnectDelay(20);
        engine_->Connect(address, 32000);
        // The timeout can only lengthen the wait: a scaled value below kDeadline is raised to it.
        // On false the engine is left as it is, and Stop() or the destructor disconnects it.
        return testwait::WaitFor([&] { return engine_->IsConnected(); },
                                 std::max(testwait::Scaled(timeout), testwait::kDeadline));
    }
    void Stop() { engine_->Disconnect(); }

    bool Connected() const { return engine_->IsConnected(); }
    KvorCommandHandler& Commands() { return *commands_; }
    std::shared_ptr<KvorCommandHandler> CommandsPointer() { return commands_; }
    KvorDeviceDescriptor& Descriptor() { return *descriptor_; }
    std::shared_ptr<SettingsInterface> Settings() { return settings_; }

private:
    // Members are initialised in this order, and descriptor_ is built from settings_, so settings_
    // has to stay ahead of it.
    std::shared_ptr<SettingsInterface> settings_;
    std::unique_ptr<OruNetworkEngine> engine_;
    std::shared_ptr<DataListenerQelt_G4> listener_;
    std::shared_ptr<KvorDeviceDescriptor> descriptor_;
    std::shared_ptr<KvorCommandHandler> commands_;
};
