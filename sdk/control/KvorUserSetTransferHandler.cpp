#include "sdk/control/KvorUserSetTransferHandler.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "sdk/stream/Crc32c.h"

namespace {

void storeU32(uint8_t* at, uint32_t value)
{
    // The sensor's containers are little-endian whatever the host.
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
}

} // namespace

void KvorUserSetTransferHandler::SetCommandCallback(CommandCallback callback)
{
    std::lock_guard<std::mutex> lock(mutex);
    commandCallback = std::move(callback);
}

KvorUserSetTransferHandler::CommandCallback KvorUserSetTransferHandler::Callback() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return commandCallback;
}

size_t KvorUserSetTransferHandler::PendingCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return pendingReads.size();
}

void KvorUserSetTransferHandler::SetMarkCallback(std::function<StreamPosition()> mark)
{
    std::lock_guard<std::mutex> lock(mutex);
    markCallback = std::move(mark);
}

bool KvorUserSetTransferHandler::RemovePending(const Slot& slot)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = std::find_if(pendingReads.begin(), pendingReads.end(),
                                    [&slot](const Pending& p) { return p.slot == slot; });
    if (found == pendingReads.end())
        return false;
    pendingReads.erase(found);
    return true;
}

std::optional<std::vector<uint8_t>> KvorUserSetTransferHandler::WrapUserSetPayload(const std::string& payload)
{
    if (payload.size() > kMaxPayload)
        return std::nullopt;
    const auto n = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> container(n + kContainerOverhead);
    storeU32(container.data(), kWrapperId);
    storeU32(container.data() + 4, n + kContainerOverhead);
    storeU32(container.data() + 8, kUserSetFileId);
    storeU32(container.data() + 12, n + 8);
    if (n != 0)
        std::memcpy(container.data() + 16, payload.data(), n);
    storeU32(container.data() + 16 + n, containerCrc32c(container.data()));
    return container;
}

SDKError KvorUserSetTransferHandler::WriteUserSetFile(int32_t userSet, const std::string& payload,
                                                      uint32_t timeoutMs)
{
    const CommandCallback send = Callback();
    if (!send)
        return {UNHANDLED, "User set write command callback is not registered."};
    const auto container = WrapUserSetPayload(payload);
    if (!container)
        return {FILE_FORMAT_INVALID, "Failed to wrap user set payload into container."};
    std::string text =
        "UserSetFileSave_" + std::to_string(userSet) + "=" + std::to_string(container->size()) + "\r\n";
    text.append(reinterpret_cast<const char*>(container->data()), container->size());
    return send(text, "UserSetFileSave", timeoutMs);
}

SDKError KvorUserSetTransferHandler::ReadUserSetFile(int32_t userSet, std::string& payload,
                                                     uint32_t timeoutMs)
{
    const CommandCallback send = Callback();
    if (!send)
        return {UNHANDLED, "User set read command callback is not registered."};

    // Listed before the command leaves: the sensor may send the file before its reply.
    auto slot = std::make_shared<std::promise<std::string>>();
    std::future<std::string> future = slot->get_future();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Taken before the command leaves: a file already on its way answers an earlier download.
        pendingReads.push_back({slot, markCallback ? markCallback() : StreamPosition{}});
    }

    SDKError result = send("UserSetFileLoad=" + std::to_string(userSet) + "\r", "UserSetFileLoad", timeoutMs);
    if (!result.ok()) {
        RemovePending(slot);
        return result;
    }

    const SDKError timedOut(TIMEOUT, "Read user set file timed out.");
    if (future.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
        if (RemovePending(slot))
            return timedOut;
        // A received file took the slot just now and is about to fill it (or mark it dropped): that is
        // quick, and the handler always does one of the two.
        future.wait();
    }
    try {
        payload = future.get();
    } catch (const std::future_error&) {
        return timedOut; // the slot was taken but dropped without a file
    }
    return {};
}

bool KvorUserSetTransferHandler::HandleUserSetResponse(const uint8_t* bytes, uint32_t length,
                                                       StreamPosition position)
{
    Slot slot;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (pendingReads.empty() || position.IsBefore(pendingReads.front().mark))
            return false;
        slot = std::move(pendingReads.front().slot);
        pendingReads.pop_front();
    }
    if (bytes == nullptr) {
        // Dropped without a file; the waiting download must not sleep out its time-out for nothing.
        slot->set_exception(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
        return false;
    }
    slot->set_value(std::string(reinterpret_cast<const char*>(bytes), length));
    return true;
}
