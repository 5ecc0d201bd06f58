#include "sdk/control/KvorControlModule.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include "sdk/control/DeviceDescriptorParser.h"
#include "sdk/control/KvorCommandHandler.h"
#include "sdk/control/KvorDeviceDescriptor.h"
#include "sdk/control/KvorUserSetTransferHandler.h"
#include "sdk/control/LinearisationTable.h"
#include "sdk/control/UserSetHandler.h"
#include "sdk/stream/DataListenerQelt_G4.h"
#include "sdk/stream/OruNetworkEngine.h"
#include "sdk/stream/SDKLogger.h"
#include "sdk/stream/SettingsInterface.h"

namespace {

std::mutex sensorTimeoutsMutex;
KvorControlModule::Timeouts sensorTimeouts;

KvorControlModule::Timeouts currentSensorTimeouts()
{
    std::lock_guard<std::mutex> lock(sensorTimeoutsMutex);
    return sensorTimeouts;
}

// The one send path of the control connection.  The parts hold the engine only weakly through it: a
// part that outlives the module (a setting still registered) then gets -2 instead of a dead socket.
int32_t sendOnEngine(const std::shared_ptr<OruNetworkEngine>& engine, SDKLogger& logger, const uint8_t* bytes,
                     uint32_t length)
{
    if (!engine || !engine->IsConnected())
        return NOT_CONNECTED;
    // The receiver sends every byte or none reaches the sensor as a command: a failed send closes the
    // connection.  A length it cannot take is a failed send.
    const int32_t result = length <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
                               ? engine->Send(bytes, static_cast<int32_t>(length))
                               : -1;
    const char* text = reinterpret_cast<const char*>(bytes);
    const std::string shown = bytes ? std::string(text, strnlen(text, length)) : std::string();
    logger.LogMessage(INFO, "Writing to socket %s, result = %d", shown.c_str(), result);
    return result >= 0 && static_cast<uint32_t>(result) == length ? SUCCESS : SOCKET_COMMUNICATION;
}

} // namespace

static_assert(KvorControlModule::kCommandTimeoutMs == KvorCommandHandler::kCommandTimeoutMs);

KvorControlModule::Timeouts KvorControlModule::SetSensorTimeouts(Timeouts timeouts)
{
    std::lock_guard<std::mutex> lock(sensorTimeoutsMutex);
    std::swap(sensorTimeouts, timeouts);
    return timeouts;
}

KvorControlModule::KvorControlModule(std::shared_ptr<SettingsInterface> settingsInterface)
    : KvorControlModule(std::move(settingsInterface), currentSensorTimeouts())
{
}

KvorControlModule::KvorControlModule(std::shared_ptr<SettingsInterface> settingsInterface, Timeouts waits)
    : logger(getLogger()), settings(std::move(settingsInterface)), timeouts(waits)
{
    userSets = std::make_shared<UserSetHandler>(settings);

    linearisation = std::make_shared<LinearisationTable>(settings, timeouts.linearisationMs);

    // Created before the send function, which needs it; its threads start only with Start.
    engine = std::make_shared<OruNetworkEngine>();
    engine->Init();
    std::weak_ptr<OruNetworkEngine> weakEngine = engine;
    SDKLogger& log = logger;
    auto send = [weakEngine, &log](const uint8_t* bytes, uint32_t length) -> int32_t {
        return sendOnEngine(weakEngine.lock(), log, bytes, length);
    };
    linearisation->SetSendCallback(send);

    descriptor = std::make_shared<KvorDeviceDescriptor>(settings);
    descriptor->SetSendCallback(send);

    commands = std::make_shared<KvorCommandHandler>(timeouts.commandMs);
    commands->SetSendCallback(send);
    commands->SetConnectionCheck([weakEngine] {
        const auto e = weakEngine.lock();
        return e && e->IsConnected();
    });
    // A command waiting for a reply owed on the connection learns of its loss at once.
    engine->GetReceiver()->SetLossHandler([weakCommands = std::weak_ptr<KvorCommandHandler>(commands)] {
        if (const auto channel = weakCommands.lock())
            channel->ConnectionLost();
    });

    CreateUserSetTransferHandler();
    CreateNetworkEngine();
}

KvorControlModule::~KvorControlModule()
{
    // The core stops the connection first; this only makes sure no thread outlives the parts it calls.
    if (engine && engine->IsRunning())
        engine->Disconnect();
}

void KvorControlModule::CreateUserSetTransferHandler()
{
    userSetTransfer = std::make_shared<KvorUserSetTransferHandler>();
    userSetTransfer->SetCommandCallback(
        [commands = commands](const std::string& text, const std::string& key, uint32_t timeoutMs) {
            return commands->WriteCommand(text, key, timeoutMs);
        });
    userSets->SetFileReadCallback(
        [transfer = userSetTransfer](int32_t userSet, std::string& payload, uint32_t timeoutMs) {
            return transfer->ReadUserSetFile(userSet, payload, timeoutMs);
        });
    userSets->SetFileWriteCallback(
        [transfer = userSetTransfer](int32_t userSet, const std::string& payload, uint32_t timeoutMs) {
            return transfer->WriteUserSetFile(userSet, payload, timeoutMs);
        });
    // A device reset may switch the stream off with the sensor's other settings.
    userSets->SetStreamSwitchCallback(
        [channel = commands] { return channel->SendTextCommand(kGenDCCommand); });
}

void KvorControlModule::CreateNetworkEngine()
{
    // The engine itself was made first: every part's send function refers to it.
    listener = std::make_shared<DataListenerQelt_G4>();
    // Each reply is placed by where its container began on the control connection, so one that began
    // before its request was sent is never taken for the answer.  The engine is held weakly: it owns
    // this listener.
    std::weak_ptr<OruNetworkEngine> weakEngine = engine;
    auto positionOf = [weakEngine](const uint8_t* containerStart) {
        auto e = weakEngine.lock();
        return e ? e->PositionOf(containerStart) : StreamPosition{};
    };
    auto mark = [weakEngine] {
        auto e = weakEngine.lock();
        return e ? e->MarkPosition() : StreamPosition{};
    };
    linearisation->SetMarkCallback(mark);
    descriptor->SetMarkCallback(mark);
    userSetTransfer->SetMarkCallback(mark);
    listener->SetDatabaseHandler([table = linearisation, positionOf](const uint8_t* data, uint32_t length) {
        table->OnDatabaseData(data, length, positionOf(data));
    });
    listener->SetCommandReplyHandler(
        [channel = commands, &log = logger](const uint8_t* data, uint32_t length) {
            if (!channel->HandleCommandResponse(data, length))
                log.LogMessage(INFO, "COULD NOT HANDLE SENSOR COMMAND RESPONSE");
        });
    // Id handlers get the content after the container's 8-byte header.
    listener->SetDescriptorHandler([xml = descriptor, positionOf](const uint8_t* data, uint32_t length) {
        xml->OnDescriptorReceived(data, length, data ? positionOf(data - 8) : StreamPosition{});
    });
    listener->SetIdHandler(DataListenerQelt_G4::kUserSetFileId, [transfer = userSetTransfer, positionOf,
                                                                 &log = logger](const uint8_t* data,
                                                                                uint32_t length) {
        if (!transfer->HandleUserSetResponse(data, length, data ? positionOf(data - 8) : StreamPosition{}))
            log.LogMessage(INFO, "COULD NOT HANDLE USER SET RESPONSE");
    });
    engine->AddListener(listener);
}

void KvorControlModule::Start(const std::string& ip)
{
    commands->ForgetOwedReplies();
    engine->Connect(ip, kControlPort);
}

void KvorControlModule::Stop()
{
    engine->Disconnect();
}

bool KvorControlModule::IsConnected() const
{
    return engine->IsConnected();
}

int32_t KvorControlModule::SendToSensor(const uint8_t* bytes, uint32_t length)
{
    return sendOnEngine(engine, logger, bytes, length);
}

bool KvorControlModule::InitAfterConnect()
{
    std::string text;
    if (!descriptor->FetchXmlDescriptor(timeouts.descriptorMs, text).ok())
        return false;
    if (!descriptorParsed.load()) {
        DeviceDescriptorParser parser(
            settings,
            [channel = commands](const std::string& name, SettingValue& value, ValueType which) {
                return channel->GetCommand(name, value, which);
            },
            [channel = commands](const std::string& name, const SettingValue& value) {
                return channel->SetCommand(name, value);
            });
        // A broken descriptor is reported by the parser and leaves the sensor without its settings; it
        // does not fail the connect.
        parser.ParseDescriptor(text);
    }
    descriptorParsed.store(true);
    return commands->SendTextCommand(kGenDCCommand).ok();
}

SDKError KvorControlModule::InitUserSets()
{
    SDKError result = userSets->LoadDefaultUserSet();
    if (!result.ok())
        logger.LogMessage(ERROR, "Initialization of user sets failed");
    return result;
}
