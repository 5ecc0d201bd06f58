#pragma once
// Named settings (features) of the SDK: access modes, limits, restrictions, and where each value
// lives (in the setting, in a variable of its owner, behind functions, or in the sensor).
//
// Names are registered and looked up ASCII-lower-cased.  The map is guarded by a reader/writer lock
// that is never held while a setting operates, so a setting that waits seconds for the sensor does
// not block other look-ups; a look-up hands out a shared pointer that keeps the setting alive while
// it runs, even if it is removed meanwhile.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/stream/SDKError.h"
#include "sdk/stream/SettingValue.h"
#include "sdk/stream/UserSettable.h"

// Any value other than these three is neither readable nor writable.
enum AccessMode : int32_t {
    READ_ONLY = 0,
    WRITE_ONLY = 1,
    READ_WRITE = 2,
};

// One bound: a fixed number, or a pointer to a live variable of the owner read at every check and
// query (so a filter can bound its minimum by its current maximum).
using LimitValue = std::variant<int32_t*, int32_t, float*, float>;

struct SettingLimits {
    LimitValue min{};
    LimitValue max{};
    bool defined = false;

    SettingLimits() = default;
    SettingLimits(LimitValue minimum, LimitValue maximum) : min(minimum), max(maximum), defined(true) {}

    // Inclusive range check of an integer or float value.
    SDKError Check(const SettingValue& value) const;
};

class SettingsInterface {
public:
    class BaseSetting {
    public:
        BaseSetting(AccessMode access, SettingLimits limits, std::shared_ptr<RestrictionType> restriction);
        virtual ~BaseSetting() = default;

        BaseSetting(const BaseSetting&) = delete;
        BaseSetting& operator=(const BaseSetting&) = delete;

        virtual SDKError GetValue(SettingValue& value) = 0;
        virtual SDKError GetMin(SettingValue& value);
        virtual SDKError GetMax(SettingValue& value);
        virtual SDKError SetValue(const SettingValue& value) = 0;

        // Limits first, then the restriction; every writing kind runs it before it writes.
        SDKError CheckValue(const SettingValue& value) const;

        AccessMode GetAccessMode() const { return access; }
        bool IsReadable() const { return access == READ_ONLY || access == READ_WRITE; }
        bool IsWritable() const { return access == WRITE_ONLY || access == READ_WRITE; }

    protected:
        static SDKError NotReadable();
        static SDKError NotWriteable();

        AccessMode access;
        SettingLimits limits;
        std::shared_ptr<RestrictionType> restriction;
    };

    // Holds its value itself.
    class LocalSetting : public BaseSetting {
    public:
        LocalSetting(AccessMode access, SettingValue initial, SettingLimits limits = {},
                     std::shared_ptr<RestrictionType> restriction = {});
        SDKError GetValue(SettingValue& value) override;
        SDKError SetValue(const SettingValue& value) override;

    private:
        std::mutex valueMutex_; // a value copy is never torn by a concurrent write
        SettingValue value_;
    };

    // Its value lies behind a pair of functions of the owner; a function for a direction the
    // access mode excludes may be empty.
    class RemoteSetting : public BaseSetting {
    public:
        using Getter = std::function<SDKError(SettingValue&)>;
        using Setter = std::function<SDKError(const SettingValue&)>;

        RemoteSetting(AccessMode access, Getter getter, Setter setter, SettingLimits limits = {},
                      std::shared_ptr<RestrictionType> restriction = {});
        SDKError GetValue(SettingValue& value) override;
        SDKError SetValue(const SettingValue& value) override;

    protected:
        Getter getter;
        Setter setter;
    };

    // A setting of the sensor itself, reached by commands that carry its device name (kept in the
    // descriptor's letter case).  Minimum and maximum are asked of the sensor as well.
    class RemoteSettingKvor : public BaseSetting {
    public:
        using ReadFunction = std::function<SDKError(const std::string& deviceName, SettingValue&, ValueType)>;
        using WriteFunction = std::function<SDKError(const std::string& deviceName, const SettingValue&)>;

        RemoteSettingKvor(std::string deviceName, AccessMode access, ReadFunction read, WriteFunction write,
                          SettingLimits limits = {}, std::shared_ptr<RestrictionType> restriction = {});
        SDKError GetValue(SettingValue& value) override;
        SDKError GetMin(SettingValue& value) override;
        SDKError GetMax(SettingValue& value) override;
        SDKError SetValue(const SettingValue& value) override;

        const std::string& GetDeviceName() const { return deviceName; }

    private:
        SDKError Read(SettingValue& value, ValueType which);

        ReadFunction read;
        WriteFunction write;
        std::string deviceName;
    };

    // Reads and writes a variable of its owner.
    using SettingReference = std::variant<int32_t*, float*, std::string*>;

    class ReferenceSetting : public BaseSetting {
    public:
        ReferenceSetting(AccessMode access, SettingReference reference, SettingLimits limits = {},
                         std::shared_ptr<RestrictionType> restriction = {});
        SDKError GetValue(SettingValue& value) override;
        SDKError SetValue(const SettingValue& value) override;

    protected:
        SDKError assignToReference(const SettingValue& value);

        SettingReference reference;
    };

    // A reference setting whose writes hold the owner's mutex, so the value never changes while the
    // owner works with it under the same mutex.  Reads do not take it.
    class LockableReferenceSetting : public ReferenceSetting {
    public:
        LockableReferenceSetting(AccessMode access, SettingReference reference,
                                 std::shared_ptr<std::mutex> mutex, SettingLimits limits = {},
                                 std::shared_ptr<RestrictionType> restriction = {});
        SDKError SetValue(const SettingValue& value) override;

    private:
        std::shared_ptr<std::mutex> mutex;
    };

    // An SDK action that also runs a setting registered under the same name (the wrapped one).
    // Order 0 runs its own part first; any other order runs the wrapped setting first.  The second
    // step runs only when the first succeeded, and a failed second step does not undo the first.
    class WrapperSetting : public RemoteSetting {
    public:
        WrapperSetting(AccessMode access, Getter getter, Setter setter, int32_t order,
                       SettingLimits limits = {}, std::shared_ptr<RestrictionType> restriction = {});
        SDKError GetValue(SettingValue& value) override;
        SDKError SetValue(const SettingValue& value) override;

        void SetWrapped(std::shared_ptr<BaseSetting> setting);
        std::shared_ptr<BaseSetting> GetWrapped() const;
        int32_t GetOrder() const { return order; }

    private:
        int32_t order;
        mutable std::mutex wrappedMutex_; // the map may re-wrap while an operation runs
        std::shared_ptr<BaseSetting> wrapped;
    };

    using FeatureMap = std::map<std::string, std::shared_ptr<BaseSetting>>;

    SettingsInterface() = default;
    SettingsInterface(const SettingsInterface&) = delete;
    SettingsInterface& operator=(const SettingsInterface&) = delete;

    // True when registered.  A name already taken by a setting that is not a wrapper on either side
    // throws std::invalid_argument and leaves the map unchanged.  A null setting is not registered.
    bool AddSetting(const std::string& name, std::shared_ptr<BaseSetting> setting);
    bool RemoveSetting(const std::string& name);
    SDKError FindSetting(const std::string& name, std::shared_ptr<BaseSetting>& setting);

    SDKError GetValue(const std::string& name, SettingValue& value);
    SDKError GetMin(const std::string& name, SettingValue& value);
    SDKError GetMax(const std::string& name, SettingValue& value);
    SDKError SetValue(const std::string& name, const SettingValue& value);

    // A copy of the map in name order, taken under the shared lock.
    FeatureMap GetSettings();

    // Reads the value and hands it out only when it is of the asked alternative.
    SDKError GetTypedValue(const std::string& name, std::string& value);
    SDKError GetTypedValue(const std::string& name, int32_t& value);
    SDKError GetTypedValue(const std::string& name, std::shared_ptr<cv::Matx44d>& value);

    // ASCII letters lower-cased, every other byte kept.
    static std::string NormalizeName(const std::string& name);

private:
    template <typename T> SDKError getTyped(const std::string& name, T& value);

    std::shared_mutex lock_;
    FeatureMap features_;
};

// The settings one part registered in an interface.  They call into the part, so they are taken back
// when the part goes; a setting that has replaced one of them under the same name stays.
class OwnedSettings {
public:
    using Entry = std::pair<std::string, std::shared_ptr<SettingsInterface::BaseSetting>>;

    explicit OwnedSettings(std::shared_ptr<SettingsInterface> settings) : settings_(std::move(settings)) {}
    ~OwnedSettings() { RemoveSince(0); }
    OwnedSettings(const OwnedSettings&) = delete;
    OwnedSettings& operator=(const OwnedSettings&) = delete;

    // Registers the settings in order.  On a name clash the ones this call registered are removed
    // again and the exception goes on, so nothing is left behind pointing at a part whose set-up fails.
    void Add(std::vector<Entry> entries);
    // Takes back every setting registered since `mark` (a former Count()), newest first.
    void RemoveSince(size_t mark);
    size_t Count() const { return registered_.size(); }
    const std::shared_ptr<SettingsInterface>& Interface() const { return settings_; }

private:
    std::shared_ptr<SettingsInterface> settings_;
    std::vector<Entry> registered_;
};
