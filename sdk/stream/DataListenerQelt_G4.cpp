#include "sdk/stream/DataListenerQelt_G4.h"
#include "sdk/stream/WireFormat.h"

#include <cstring>

namespace {
constexpr uint32_t kAcceptedIds[] = {
    0x0410FFFF, 0x041A05FF, 0x041A0801, 0x041A0901, 0x041A0B01, 0x041A0701,
    0x041A0C01, 0x041A0601, 0x041A0611, 0x041A0621, 0x041A0401, 0x041A0402,
    0x040A0D01, 0x042A0201, 0x041A0D01, 0x041A0301, 0x032A01FF, 0x042A1001,
};

} // namespace

DataListenerQelt_G4::DataListenerQelt_G4()
{
    for (uint32_t id : kAcceptedIds)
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
    AddId(id);
}

void DataListenerQelt_G4::OnData(const uint8_t* container, uint32_t length)
{
    // The container's own length decides, but it must describe bytes that are really there.
    if (!container || length < 8)
        return;
    const uint32_t id = wire::loadU32(container);
    const uint32_t size = wire::loadU32(container + 4);
    if (size < 8 || size > length)
        return;

    Handler handler;
    const uint8_t* data = container + 8;
    uint32_t dataLength = size - 8;
    {
        std::lock_guard<std::mutex> lock(handlerMutex_);
        auto it = idHandlers_.find(id);
        if (it != idHandlers_.end()) {
            handler = it->second;
        } else {
            switch (id) {
            case kWrapperId:
                if (size > 16 && wire::loadU32(container + 8) == kDatabaseId) {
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
