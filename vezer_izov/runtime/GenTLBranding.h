#pragma once
// The branding: everything the product tells the product-neutral framework about itself (names, version
// texts, id prefix, environment variable names, feature switches, GenApi documents, composite-id rules).
// Until the product's branding is installed every query is answered by the default branding: empty
// texts, false, 0, 20 zero bytes per digest, the zero character and empty key lists.
//
// Answers are constant for the life of the process and may be cached by the framework.  Queries run on
// any thread without a lock.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vezer_izov/runtime/SmartPointers.h"

namespace GenTLCore {

class GenTLBranding {
public:
    virtual ~GenTLBranding() = default;

    virtual std::string TLType() = 0;
    virtual int32_t ReservedInteger2() = 0;
    virtual int32_t ReservedInteger3() = 0;
    virtual bool MultiPartAware() = 0;
    virtual bool CompositeBufferAware() = 0;
    virtual bool AcquisitionEngineControlFeatures() = 0;
    virtual bool EventsEngineControlFeatures() = 0;
    virtual int32_t TLVersionMajor() = 0;
    virtual int32_t TLVersionMinor() = 0;
    virtual std::string CallTraceEnvVar() = 0;
    virtual std::string LogLevelEnvVar() = 0;
    virtual std::string VendorName() = 0;
    virtual std::string ModelName() = 0;
    virtual std::string ProducerVersion() = 0;
    virtual std::string IDPrefix() = 0;
    virtual std::string CustomDeviceID(const std::string& device_tag_id, const std::string& vendor,
                                       const std::string& model) = 0;
    virtual std::string CustomStreamID(const std::string& device_unique_text,
                                       const std::string& stream_id_suffix) = 0;
    virtual std::string TLDisplayName() = 0;
    virtual std::string InterfaceDisplayName(const std::string& interface_tag_id,
                                             const std::string& tag_display_name) = 0;
    virtual std::string DeviceDisplayName(const std::string& device_tag_id, const std::string& vendor,
                                          const std::string& model) = 0;
    virtual std::string GlobalLockName() = 0;
    virtual bool LenientParameterChecks() = 0;
    virtual bool CloseLibraryOnUnload() = 0;
    virtual bool AnnounceDuringAcquisition() = 0;
    virtual bool TolerateStopWhenStopped() = 0;
    // Milliseconds; all ones means no limit.
    virtual uint64_t DefaultDiscoveryTimeout() = 0;
    virtual uint32_t AuxiliaryBufferCount() = 0;
    virtual bool WatermarkBuffers() = 0;
    virtual std::string SystemXml() = 0;
    virtual std::string InterfaceXml() = 0;
    virtual std::string LocalDeviceXml() = 0;
    virtual std::string DataStreamXml() = 0;
    virtual std::string RemoteDeviceXml() = 0;
    virtual int32_t XmlFileVersionMajor() = 0;
    virtual int32_t XmlFileVersionMinor() = 0;
    virtual int32_t XmlFileVersionSubMinor() = 0;
    // 20-byte digests of the documents.
    virtual std::vector<uint8_t> SystemXmlSha1() = 0;
    virtual std::vector<uint8_t> InterfaceXmlSha1() = 0;
    virtual std::vector<uint8_t> LocalDeviceXmlSha1() = 0;
    virtual std::vector<uint8_t> DataStreamXmlSha1() = 0;
    virtual std::vector<uint8_t> RemoteDeviceXmlSha1() = 0;
    virtual std::string SystemXmlFileName() = 0;
    virtual std::string InterfaceXmlFileName() = 0;
    virtual std::string LocalDeviceXmlFileName() = 0;
    virtual std::string DataStreamXmlFileName() = 0;
    virtual std::string RemoteDeviceXmlFileName() = 0;
    virtual std::string RemoteDeviceXmlFilePrefix() = 0;
    // Opens and divides a composite (key and value) id; the zero character makes no id composite.
    virtual char CompositeIDSeparator() = 0;
    // probe_keys false: keys matched against listed devices; true: keys that also allow probing.
    virtual std::vector<std::string> AlternativeDeviceIDKeys(bool probe_keys) = 0;
    virtual std::vector<std::string> AlternativeInterfaceIDKeys() = 0;
    virtual std::vector<std::string> AlternativeStreamIDKeys() = 0;
};

// Size of each document digest.
inline constexpr size_t kXmlSha1Size = 20;

// The answers before a product branding is installed.
class DefaultBranding : public GenTLBranding {
public:
    std::string TLType() override { return {}; }
    int32_t ReservedInteger2() override { return 0; }
    int32_t ReservedInteger3() override { return 0; }
    bool MultiPartAware() override { return false; }
    bool CompositeBufferAware() override { return false; }
    bool AcquisitionEngineControlFeatures() override { return false; }
    bool EventsEngineControlFeatures() override { return false; }
    int32_t TLVersionMajor() override { return 0; }
    int32_t TLVersionMinor() override { return 0; }
    std::string CallTraceEnvVar() override { return {}; }
    std::string LogLevelEnvVar() override { return {}; }
    std::string VendorName() override { return {}; }
    std::string ModelName() override { return {}; }
    std::string ProducerVersion() override { return {}; }
    std::string IDPrefix() override { return {}; }
    std::string CustomDeviceID(const std::string&, const std::string&, const std::string&) override
    {
        return {};
    }
    std::string CustomStreamID(const std::string&, const std::string&) override { return {}; }
    std::string TLDisplayName() override { return {}; }
    std::string InterfaceDisplayName(const std::string&, const std::string&) override { return {}; }
    std::string DeviceDisplayName(const std::string&, const std::string&, const std::string&) override
    {
        return {};
    }
    std::string GlobalLockName() override { return {}; }
    bool LenientParameterChecks() override { return false; }
    bool CloseLibraryOnUnload() override { return false; }
    bool AnnounceDuringAcquisition() override { return false; }
    bool TolerateStopWhenStopped() override { return false; }
    uint64_t DefaultDiscoveryTimeout() override { return 0; }
    uint32_t AuxiliaryBufferCount() override { return 0; }
    bool WatermarkBuffers() override { return false; }
    std::string SystemXml() override { return {}; }
    std::string InterfaceXml() override { return {}; }
    std::string LocalDeviceXml() override { return {}; }
    std::string DataStreamXml() override { return {}; }
    std::string RemoteDeviceXml() override { return {}; }
    int32_t XmlFileVersionMajor() override { return 0; }
    int32_t XmlFileVersionMinor() override { return 0; }
    int32_t XmlFileVersionSubMinor() override { return 0; }
    std::vector<uint8_t> SystemXmlSha1() override { return ZeroDigest(); }
    std::vector<uint8_t> InterfaceXmlSha1() override { return ZeroDigest(); }
    std::vector<uint8_t> LocalDeviceXmlSha1() override { return ZeroDigest(); }
    std::vector<uint8_t> DataStreamXmlSha1() override { return ZeroDigest(); }
    std::vector<uint8_t> RemoteDeviceXmlSha1() override { return ZeroDigest(); }
    std::string SystemXmlFileName() override { return {}; }
    std::string InterfaceXmlFileName() override { return {}; }
    std::string LocalDeviceXmlFileName() override { return {}; }
    std::string DataStreamXmlFileName() override { return {}; }
    std::string RemoteDeviceXmlFileName() override { return {}; }
    std::string RemoteDeviceXmlFilePrefix() override { return {}; }
    char CompositeIDSeparator() override { return '\0'; }
    std::vector<std::string> AlternativeDeviceIDKeys(bool) override { return {}; }
    std::vector<std::string> AlternativeInterfaceIDKeys() override { return {}; }
    std::vector<std::string> AlternativeStreamIDKeys() override { return {}; }

private:
    static std::vector<uint8_t> ZeroDigest() { return std::vector<uint8_t>(kXmlSha1Size, 0); }
};

// Base of the process-wide start-up objects (branding control, logger initialiser, thread-local error
// control), which the start-up creates, configures with the product branding and shuts down at unload.
class StaticInitializationHelper {
public:
    virtual ~StaticInitializationHelper() = 0;
    virtual void Configure(const SmartPointer<GenTLBranding>& branding);
    virtual void Shutdown();
};

// Holds the installed branding.  The installed pointer is also kept as an atomic so that queries on
// other threads read it without a lock.
class BrandingControl : public StaticInitializationHelper {
public:
    BrandingControl();
    ~BrandingControl() override;

    // Takes a reference to the given branding, then drops the one held before (a second installation
    // replaces the first).  An empty pointer uninstalls: queries go to the default branding again.
    void Configure(const SmartPointer<GenTLBranding>& branding) override;
    // The branding stays installed until this object is deleted.
    void Shutdown() override {}

    // The installed branding, or null.
    GenTLBranding* Installed() const noexcept { return installed_.load(std::memory_order_acquire); }

private:
    SmartPointer<GenTLBranding> branding_;
    std::atomic<GenTLBranding*> installed_{nullptr};
};

// The single branding control, created on first use; never deleted here (the unload does).
BrandingControl* GetBrandingControl();

// The installed branding, else the default branding.  Never fails and takes no lock.
GenTLBranding& GetBranding() noexcept;

// A list of texts read from the branding (alternative id keys), read afresh until a product branding is
// installed and from then on kept.  Made with new and never destroyed: consumer threads may still ask
// while the process exits.
class BrandingListCache {
public:
    template <class Read> std::vector<std::string> Get(Read&& read)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (cached_)
            return list_;
        std::vector<std::string> answer = std::forward<Read>(read)();
        if (GetBrandingControl()->Installed() != nullptr) {
            list_ = answer;
            cached_ = true;
        }
        return answer;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> list_;
    bool cached_ = false;
};

} // namespace GenTLCore
