/*
 * Checks a container's header against the bytes delivered, picks a handler by id and calls it with
 * a pointer into the caller's buffer. Handlers installed per id win over the fixed routes. One
 * mutex guards the handlers, and the chosen one is copied out under it, so a replacement made
 * during a call applies from the next container.
 */
#include "sdk/stream/DataListenerQelt_G4.h"

#include <cstring>

DataListenerQelt_G4::DataListenerQelt_G4()
{
    for (uint32_t id : sensor_container::kControlIds)
        AddId(id);
}

void DataListenerQelt_G4::SetCommandReplyHandler(Handler handler)
{
    std::lock_guard<std::mutex> lock(handlerMutex_);
    commandReply_ = std::move(handler);
}

void DataListenerQelt_G4::SetDescriptorHandler(Handler handler)
{
    std::lock_guard<std::mutex> lock(handlerMutex_);
    descriptor_ = std::move(handler);
}

void DataListenerQelt_G4::SetDatabaseHandler(Handler handler)
{
    std::lock_guard<std::mutex> lock(handlerMutex_);
    database_ = std::move(handler);
}

void DataListenerQelt_G4::SetIdHandler(uint32_t id, Handler handler)
{
    {
        std::lock_guard<std::mutex> lock(handlerMutex_);
        idHandlers_[id] = std::move(handler);
    }
    // Accepted only after the handler is stored, so the first container of a new id already finds
    // it.
    AddId(id);
}

void DataListenerQelt_G4::OnData(const uint8_t* container, uint32_t length)
{
    // The container's own length decides, but it must describe bytes that are really there.
    if (!container || length < sensor_container::kHeaderSize)
        return;
    const uint32_t id = sensor_container::Id(container);
    const uint32_t size = sensor_container::Length(container);
    // A claimed size of 100 with 60 bytes delivered is dropped; 60 claimed with 100 delivered
    // passes, and the other 40 are ignored. A claim below 8 would wrap the subtraction for
    // dataLength.
    if (size < sensor_container::kHeaderSize || size > length)
        return;

    Handler handler;
    const uint8_t* data = container + sensor_container::kHeaderSize;
    uint32_t dataLength = size - sensor_container::kHeaderSize;
    {
        std::lock_guard<std::mutex> lock(handlerMutex_);
        auto it = idHandlers_.find(id);
        // An entry holding an empty handler also matches, which silences the fixed route of that
        // id.
        if (it != idHandlers_.end()) {
            handler = it->second;
        } else {
            switch (id) {
            case kWrapperId:
                // The nested id lies in a second 8-byte header, so a wrapper of 16 bytes or fewer
                // reaches no handler.
                if (size > 2 * sensor_container::kHeaderSize &&
                    sensor_container::Id(container + sensor_container::kHeaderSize) == kDatabaseId) {
                    handler = database_;
                    data = container;
                    dataLength = size;
                }
                break;
            case kCommandReplyId:
                handler = commandReply_;
                break;
            case kDescriptorId:
                handler = descriptor_;
                break;
            case kFractionalDataId:
                logger_.LogMessage(DEBUG, "FRACTIONAL DATA READED");
                break;
            case kPointCloudIdA:
            case kPointCloudIdB:
                logger_.LogMessage(DEBUG, "Qelt_G4_POINT_CLOUD_DATA_CONTAINER_ID READED");
                break;
            default:
                break; // accepted ids without a handler are dropped
            }
        }
    }
    // Called without the lock, so a handler may install handlers itself.
    if (handler)
        handler(data, dataLength);
}
