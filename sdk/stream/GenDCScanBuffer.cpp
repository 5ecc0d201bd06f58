/*
 * Puts arriving scans into the inherited bounded buffer and offers control of that buffer through
 * settings. Receive fills it, while the setting handlers, which hold a plain pointer to this
 * object, clear it, resize it or report its count.
 */
#include "sdk/stream/GenDCScanBuffer.h"

#include <variant>

GenDCScanBuffer::GenDCScanBuffer(std::shared_ptr<SettingsInterface> settings)
    : DataBuffer<std::shared_ptr<GenDCScan>>(kDefaultCapacity), settings_(std::move(settings))
{
    if (settings_)
        RegisterSettings();
}

bool GenDCScanBuffer::Receive(std::shared_ptr<GenDCScan> scan)
{
    return Push(std::move(scan));
}

void GenDCScanBuffer::RegisterSettings()
{
    // Repeated here because the method is public and can be called on a queue built without
    // settings.
    if (!settings_)
        return;
    using Remote = SettingsInterface::RemoteSetting;

    settings_->AddSetting("ResetOutputQueue",
                          std::make_shared<Remote>(WRITE_ONLY, Remote::Getter{}, [this](const SettingValue&) {
                              // The value written is ignored; the write itself empties the queue.
                              Clear();
                              return SDKError(SUCCESS);
                          }));

    settings_->AddSetting(
        "OutputQueueSize",
        std::make_shared<Remote>(
            READ_WRITE,
            [this](SettingValue& value) {
                value = GetCapacity();
                return SDKError(SUCCESS);
            },
            [this](const SettingValue& value) {
                // get_if matches the exact alternative and does not convert, so a number stored as
                // another type is refused, not narrowed.
                const int32_t* capacity = std::get_if<int32_t>(&value);
                if (capacity == nullptr)
                    return SDKError(ARGUMENT_INVALID, "Wrong argument type. Int expected. ");
                // A queue that can hold nothing would drop every scan it is given.
                if (*capacity < 1)
                    return SDKError(ARGUMENT_OUT_OF_RANGE, "Output queue size must be at least 1.");
                SetCapacityKeepElements(*capacity);
                return SDKError(SUCCESS);
            }));

    settings_->AddSetting("OutputQueueCounter", std::make_shared<Remote>(
                                                    READ_ONLY,
                                                    [this](SettingValue& value) {
                                                        // The cast selects the int32_t alternative, the same
                                                        // type OutputQueueSize expects.
                                                        value = static_cast<int32_t>(GetCount());
                                                        return SDKError(SUCCESS);
                                                    },
                                                    Remote::Setter{}));
}
