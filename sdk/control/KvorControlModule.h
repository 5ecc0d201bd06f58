#pragma once
// Everything of one sensor's control connection (TCP port 32000): the network engine with its container
// listener, the command channel, the device descriptor, the user sets with their transfer, and the
// linearisation table.  Builds and wires them (who sends through whom, which container goes where),
// sends bytes on the control socket for all of them, and prepares the sensor after a connect.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "sdk/stream/SDKError.h"

class SettingsInterface;
class SDKLogger;
class OruNetworkEngine;
class DataListenerQelt_G4;
class LinearisationTable;
class KvorDeviceDescriptor;
class UserSetHandler;
class KvorCommandHandler;
class KvorUserSetTransferHandler;

class KvorControlModule {
public:
    static constexpr uint16_t kControlPort = 32000;
    static constexpr uint32_t kDescriptorTimeoutMs = 20000;
    static constexpr uint32_t kLinearisationTimeoutMs = 10000;
    static constexpr uint32_t kCommandTimeoutMs = 10000;
    static constexpr const char* kGenDCCommand = "SetGenDCDataStream=1";

    // The sensor's waits that are fixed in normal use; a test shortens them.
    struct Timeouts {
        uint32_t descriptorMs = kDescriptorTimeoutMs;
        uint32_t linearisationMs = kLinearisationTimeoutMs;
        uint32_t commandMs = kCommandTimeoutMs; // a command's wait for its reply (see KvorCommandHandler)
    };

    // The waits of the modules made without their own (the module of each sensor the SDK connects): the
    // fixed ones unless a test that only needs a time-out shortened them.  Process-wide; returns the
    // ones before.
    static Timeouts SetSensorTimeouts(Timeouts timeouts);

    // Builds and wires every part; their settings are registered in `settings`.  Opens nothing.
    explicit KvorControlModule(std::shared_ptr<SettingsInterface> settings);
    KvorControlModule(std::shared_ptr<SettingsInterface> settings, Timeouts timeouts);
    ~KvorControlModule();
    KvorControlModule(const KvorControlModule&) = delete;
    KvorControlModule& operator=(const KvorControlModule&) = delete;

    // Starts the engine's threads against `ip`, port 32000; the connection comes up in the background.
    void Start(const std::string& ip);
    // Ends the threads (joined).  The module may be started again.
    void Stop();
    // The control receiver's connected flag.
    bool IsConnected() const;

    // Writes all bytes on the control socket: 0; -2 when not connected (nothing sent, nothing
    // logged); -201 when the send failed.  Logs INFO "Writing to socket ..." for every send made.
    int32_t SendToSensor(const uint8_t* bytes, uint32_t length);

    // Fetches the descriptor (parsed into settings the first time), then switches the sensor to GenDC
    // streaming.  False when the descriptor does not come or the switch is not confirmed with 0.  A
    // setting name clash in the descriptor throws std::invalid_argument.
    bool InitAfterConnect();
    // Loads the sensor's default user set; a failure is logged ERROR "Initialization of user sets
    // failed" and returned, and has no other effect.
    SDKError InitUserSets();

    // True once a descriptor was fetched and parsed.
    bool IsDescriptorParsed() const { return descriptorParsed.load(); }

    std::shared_ptr<OruNetworkEngine> GetNetworkEngine() const { return engine; }
    std::shared_ptr<DataListenerQelt_G4> GetListener() const { return listener; }
    std::shared_ptr<LinearisationTable> GetLinearisationTable() const { return linearisation; }
    std::shared_ptr<KvorDeviceDescriptor> GetDeviceDescriptor() const { return descriptor; }
    std::shared_ptr<SettingsInterface> GetSettings() const { return settings; }
    std::shared_ptr<UserSetHandler> GetUserSetHandler() const { return userSets; }
    std::shared_ptr<KvorCommandHandler> GetCommandHandler() const { return commands; }
    std::shared_ptr<KvorUserSetTransferHandler> GetUserSetTransferHandler() const { return userSetTransfer; }

private:
    void CreateUserSetTransferHandler();
    void CreateNetworkEngine();

    // Fields in this order: the parts are released in reverse, the engine (and with it its threads and
    // the listener's handlers) last.
    SDKLogger& logger;
    std::atomic<bool> descriptorParsed{false};
    std::shared_ptr<OruNetworkEngine> engine;
    std::shared_ptr<DataListenerQelt_G4> listener;
    std::shared_ptr<LinearisationTable> linearisation;
    std::shared_ptr<KvorDeviceDescriptor> descriptor;
    std::shared_ptr<SettingsInterface> settings;
    std::shared_ptr<UserSetHandler> userSets;
    std::shared_ptr<KvorCommandHandler> commands;
    std::shared_ptr<KvorUserSetTransferHandler> userSetTransfer;
    Timeouts timeouts;
};
