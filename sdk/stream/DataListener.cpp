/*
 * Filters delivered containers by id and hands the bytes of accepted ones to OnData; the id list
 * sits behind a reader-writer lock, so lookups can overlap.
 */
#include "sdk/stream/DataListener.h"

#include <algorithm>
#include <mutex>

DataListener::DataListener() : logger_(getLogger()) {}

DataListener::~DataListener() = default;

void DataListener::OnContainer(uint32_t id, std::shared_ptr<ContainerBytes> container,
                               StreamPosition /*position*/, ContainerChecksum /*checksum*/)
{
    // A size past 32 bits would wrap in the cast below: 4294967300 would become 4.
    if (!container || !Accepts(id) || container->size() > UINT32_MAX)
        return;
    OnData(container->data(), static_cast<uint32_t>(container->size()));
}

void DataListener::AddId(uint32_t id)
{
    std::unique_lock<std::shared_mutex> lock(idsMutex_);
    acceptedIds_.push_back(id);
}

bool DataListener::Accepts(uint32_t id) const
{
    std::shared_lock<std::shared_mutex> lock(idsMutex_);
    return std::find(acceptedIds_.begin(), acceptedIds_.end(), id) != acceptedIds_.end();
}
