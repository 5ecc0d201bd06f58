#pragma once
// The product's branding: every answer the product-neutral GenTL framework asks of the product (names,
// version texts, id prefix, environment variable names, feature switches, the five GenApi documents with
// their file names and digests, and the composite-id rules).
//
// The object holds no data: every answer is a constant of the product or follows from the arguments, and
// each text, list or byte block is a new value owned by the caller.  Any thread may ask at any time.

#include <cstdint>
#include <string>
#include <vector>

#include "vezer_izov/runtime/GenTLBranding.h"

namespace GenTLCore::Quorvel {

class GenTLBrandingQV : public GenTLBranding {
public:
    ~GenTLBrandingQV() override;

    std::string TLType() override;
    int32_t ReservedInteger2() override;
    int32_t ReservedInteger3() override;
    bool MultiPartAware() override;
    bool CompositeBufferAware() override;
    bool AcquisitionEngineControlFeatures() override;
    bool EventsEngineControlFeatures() override;
    int32_t TLVersionMajor() override;
    int32_t TLVersionMinor() override;
    std::string CallTraceEnvVar() override;
    std::string LogLevelEnvVar() override;
    std::string VendorName() override;
    std::string ModelName() override;
    std::string ProducerVersion() override;
    std::string IDPrefix() override;
    // The device tag's id unchanged: every device id is its tag's id (an empty id lets the framework
    // compose its own).
    std::string CustomDeviceID(const std::string& device_tag_id, const std::string& vendor,
                               const std::string& model) override;
    std::string CustomStreamID(const std::string& device_unique_text,
                               const std::string& stream_id_suffix) override;
    std::string TLDisplayName() override;
    std::string InterfaceDisplayName(const std::string& interface_tag_id,
                                     const std::string& tag_display_name) override;
    std::string DeviceDisplayName(const std::string& device_tag_id, const std::string& vendor,
                                  const std::string& model) override;
    std::string GlobalLockName() override;
    bool LenientParameterChecks() override;
    bool CloseLibraryOnUnload() override;
    bool AnnounceDuringAcquisition() override;
    bool TolerateStopWhenStopped() override;
    uint64_t DefaultDiscoveryTimeout() override;
    uint32_t AuxiliaryBufferCount() override;
    bool WatermarkBuffers() override;
    std::string SystemXml() override;
    std::string InterfaceXml() override;
    std::string LocalDeviceXml() override;
    std::string DataStreamXml() override;
    std::string RemoteDeviceXml() override;
    int32_t XmlFileVersionMajor() override;
    int32_t XmlFileVersionMinor() override;
    int32_t XmlFileVersionSubMinor() override;
    std::vector<uint8_t> SystemXmlSha1() override;
    std::vector<uint8_t> InterfaceXmlSha1() override;
    std::vector<uint8_t> LocalDeviceXmlSha1() override;
    std::vector<uint8_t> DataStreamXmlSha1() override;
    std::vector<uint8_t> RemoteDeviceXmlSha1() override;
    std::string SystemXmlFileName() override;
    std::string InterfaceXmlFileName() override;
    std::string LocalDeviceXmlFileName() override;
    std::string DataStreamXmlFileName() override;
    std::string RemoteDeviceXmlFileName() override;
    std::string RemoteDeviceXmlFilePrefix() override;
    char CompositeIDSeparator() override;
    // {"ip"} when asked for the keys that allow probing; no key is matched without a probe.
    std::vector<std::string> AlternativeDeviceIDKeys(bool probe_keys) override;
    std::vector<std::string> AlternativeInterfaceIDKeys() override;
    std::vector<std::string> AlternativeStreamIDKeys() override;
};

} // namespace GenTLCore::Quorvel
