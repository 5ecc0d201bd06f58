/*
 * Carries user-set files both ways by pairing commands with promises. An upload wraps the payload
 * and sends it within the command. A download lists a promise, sends its command and sleeps on the
 * future, which HandleUserSetResponse fulfils from the receiving side, oldest download first. The
 * mutex guards the callbacks and the list, and whoever takes an entry off the list under it
 * decides how that download ends.
 */
#include "sdk/control/KvorUserSetTransferHandler.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include "sdk/stream/Crc32c.h"

void KvorUserSetTransferHandler::SetCommandCallback(CommandCallback callback)
{
    std::lock_guard<std::mutex> lock(mutex);
    commandCallback = std::move(callback);
}

// Hands out a copy so that the command runs without the mutex; holding it while waiting for a
// reply would block HandleUserSetResponse.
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

// Finds the entry by pointer identity. Since removal happens under the mutex, a time-out and an
// arriving file cannot both claim the same slot.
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

// For a payload of 100 bytes the container has 120: the outer header at 0 says 120, the nested
// header at 8 says 108, the content starts at 16 and the checksum at 116. An empty payload gives
// 20 bytes.
std::optional<std::vector<uint8_t>> KvorUserSetTransferHandler::WrapUserSetPayload(const std::string& payload)
{
    if (payload.size() > kMaxPayload)
        return std::nullopt;
    const auto n = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> container(n + kContainerOverhead);
    uint8_t* nested = container.data() + sensor_container::kHeaderSize;
    uint8_t* content = nested + sensor_container::kHeaderSize;
    sensor_container::StoreHeader(container.data(), sensor_container::kWrapperId, n + kContainerOverhead);
    sensor_container::StoreHeader(nested, sensor_container::kUserSetFileId,
                                  n + sensor_container::kHeaderSize);
    if (n != 0)
        std::memcpy(content, payload.data(), n);
    // Comes last because the checksum covers both headers and the payload.
    platform::StoreLE32(content + n, containerCrc32c(container.data()));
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
    // The announced size is that of the container, not of the payload: 100 bytes for user set 3
    // give "UserSetFileSave_3=120". The reply key below leaves the number out.
    std::string text =
        "UserSetFileSave_" + std::to_string(userSet) + "=" + std::to_string(container->size()) + "\r\n";
    // Appended with an explicit length, as the binary container may hold zero bytes.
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
        // The result does not matter: if a file has already taken the slot, the shared promise
        // stays valid until the handler is done with it.
        RemovePending(slot);
        return result;
    }

    const SDKError timedOut(TIMEOUT, "Read user set file timed out.");
    // This wait starts after the reply, so with 2000 ms the whole call can take about 4000 ms.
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
        // A file that is too early leaves the list as it was, and the download goes on waiting for
        // its own.
        if (pendingReads.empty() || position.IsBefore(pendingReads.front().mark))
            return false;
        slot = std::move(pendingReads.front().slot);
        pendingReads.pop_front();
    }
    // Letting go of the slot would not wake the download, which holds the same promise itself; the
    // exception has to be set explicitly.
    if (bytes == nullptr) {
        // Dropped without a file; the waiting download must not sleep out its time-out for nothing.
        slot->set_exception(std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
        return false;
    }
    // Done outside the mutex, on a slot no longer listed. A length of 0 with a valid pointer
    // completes the download with an empty payload.
    slot->set_value(std::string(reinterpret_cast<const char*>(bytes), length));
    return true;
}
