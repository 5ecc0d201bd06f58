#pragma once
// Listener of a sensor's control connection: routes each container by id to the handler the control
// module installed for it.  Handlers run on the consumer thread and get pointers into the byte ring;
// they copy what they keep.

#include <functional>
#include <mutex>
#include <unordered_map>

#include "sdk/stream/DataListener.h"
#include "sdk/stream/SensorContainerWire.h"

class DataListenerQelt_G4 : public DataListener {
public:
    using Handler = std::function<void(const uint8_t* data, uint32_t length)>;

    // Container ids of the sensor's format.
    static constexpr uint32_t kWrapperId = sensor_container::kWrapperId;
    static constexpr uint32_t kCommandReplyId = sensor_container::kCommandReplyId;
    static constexpr uint32_t kDescriptorId = sensor_container::kDescriptorId;
    static constexpr uint32_t kUserSetFileId = sensor_container::kUserSetFileId;
    static constexpr uint32_t kDatabaseId = sensor_container::kDatabaseId;
    static constexpr uint32_t kFractionalDataId = sensor_container::kFractionalDataId;
    static constexpr uint32_t kPointCloudIdA = sensor_container::kPointCloudIdA;
    static constexpr uint32_t kPointCloudIdB = sensor_container::kPointCloudIdB;

    DataListenerQelt_G4();

    void SetCommandReplyHandler(Handler handler);
    void SetDescriptorHandler(Handler handler);
    // Gets the whole wrapper (header included) of a linearisation table.
    void SetDatabaseHandler(Handler handler);
    // Routes `id` to `handler` (content without the 8-byte header) before any fixed routing, and accepts it.
    void SetIdHandler(uint32_t id, Handler handler);

    void OnData(const uint8_t* container, uint32_t length) override;

private:
    std::mutex handlerMutex_;
    Handler commandReply_;
    Handler descriptor_;
    Handler database_;
    std::unordered_map<uint32_t, Handler> idHandlers_;
};
