#pragma once
// Moves a user-set payload into one of the sensor's numbered user-set slots and back, over the control
// connection: an upload is one command that carries the payload, wrapped in a sensor container, right
// behind its command line; a download is a command after which the sensor sends the payload in a
// container of its own, which the control connection's listener hands to HandleUserSetResponse.

#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/stream/SDKError.h"
#include "sdk/stream/SensorContainerWire.h"
#include "sdk/stream/StreamPosition.h"

class KvorUserSetTransferHandler {
public:
    // Sends a command and waits for the reply whose command equals the key (text, key, time-out in ms).
    using CommandCallback = std::function<SDKError(const std::string&, const std::string&, uint32_t)>;

    // Header of the wrapper and of the nested container, and the CRC trailer.
    static constexpr uint32_t kContainerOverhead =
        2 * sensor_container::kHeaderSize + sensor_container::kTrailerSize;
    static constexpr size_t kMaxPayload = 65535;

    KvorUserSetTransferHandler() = default;
    KvorUserSetTransferHandler(const KvorUserSetTransferHandler&) = delete;
    KvorUserSetTransferHandler& operator=(const KvorUserSetTransferHandler&) = delete;

    void SetCommandCallback(CommandCallback callback);
    // Where the control connection's next byte will stand (taken before a download's command leaves).
    void SetMarkCallback(std::function<StreamPosition()> mark);

    // Upload to user set k.
    SDKError WriteUserSetFile(int32_t userSet, const std::string& payload, uint32_t timeoutMs);
    // Download of user set k: up to `timeoutMs` for the reply, then up to `timeoutMs` for the payload.
    SDKError ReadUserSetFile(int32_t userSet, std::string& payload, uint32_t timeoutMs);
    // A received user-set file (content after its 8-byte header) for the oldest waiting download; false
    // when none waits or the bytes are absent.
    // A file whose container began at `position`; one that began before the oldest waiting download's
    // command was sent answers none of them and is let go (false).
    bool HandleUserSetResponse(const uint8_t* bytes, uint32_t length, StreamPosition position = {});

    // The upload container (wrapper id, n + 20, user-set file id, n + 8, payload, CRC-32C of all before
    // it), or nothing for a payload longer than 65535 bytes.
    static std::optional<std::vector<uint8_t>> WrapUserSetPayload(const std::string& payload);

    // Downloads waiting for their payload.
    size_t PendingCount() const;

private:
    using Slot = std::shared_ptr<std::promise<std::string>>;

    CommandCallback Callback() const;
    // True when the slot was still listed (and is now removed); false when a received file took it.
    bool RemovePending(const Slot& slot);

    mutable std::mutex mutex;
    CommandCallback commandCallback;
    struct Pending {
        Slot slot;
        StreamPosition mark;
    };
    std::list<Pending> pendingReads;
    std::function<StreamPosition()> markCallback;
};
