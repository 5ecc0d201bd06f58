/*
 * Gives tests a configurable implementation of the GenTLBranding interface. Code holding the base
 * type calls the virtual methods, and these read the public fields at the moment of the call, so
 * an assignment shows up in the next answer without any setter. Digests are derived from the
 * document fields on demand, whereas version numbers and file names are separate fields that a
 * test has to keep in step by hand. The fields have no lock, so set them before other threads
 * start asking.
 */
#pragma once
// The test product's branding: every answer is a public field a test may set, and the five module
// documents are tiny well-formed GenApi documents whose SHA-1 digests are computed from their text, so a
// test that changes a document keeps a matching digest.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "vezer_izov/runtime/GenTLBranding.h"

namespace gentl_test {

// The 20-byte SHA-1 digest of a text.
std::vector<uint8_t> Sha1Of(const std::string& text);
// A minimal GenApi document for the given model name (one root category).
std::string TinyDocument(const std::string& model_name);

// A new instance is usable as it stands, because the public fields have in-class defaults or start
// out empty. State belongs to the instance, so changing one branding does not affect another.
class TestBranding : public GenTLCore::GenTLBranding {
public:
    // deletions, when given, counts the branding's destruction.
    explicit TestBranding(std::atomic<int>* deletions = nullptr);
    // The override compiles only because the base destructor is virtual, so deleting the object
    // through a GenTLBranding pointer still reaches the counting code.
    ~TestBranding() override;

    // Strings are returned by value, so an answer already handed out stays as it was when a test
    // later changes the field.
    std::string TLType() override { return tl_type; }
    int32_t ReservedInteger2() override { return reserved_integer2; }
    int32_t ReservedInteger3() override { return reserved_integer3; }
    bool MultiPartAware() override { return multi_part_aware; }
    bool CompositeBufferAware() override { return composite_buffer_aware; }
    bool AcquisitionEngineControlFeatures() override { return acquisition_engine_control_features; }
    bool EventsEngineControlFeatures() override { return events_engine_control_features; }
    int32_t TLVersionMajor() override { return tl_version_major; }
    int32_t TLVersionMinor() override { return tl_version_minor; }
    std::string CallTraceEnvVar() override { return call_trace_env_var; }
    std::string LogLevelEnvVar() override { return log_level_env_var; }
    std::string VendorName() override { return vendor; }
    std::string ModelName() override { return model; }
    std::string ProducerVersion() override { return producer_version; }
    std::string IDPrefix() override { return id_prefix; }
    // custom_device_id / custom_stream_id: the answer for every device or stream when not empty.
    std::string CustomDeviceID(const std::string&, const std::string&, const std::string&) override
    {
        return custom_device_id;
    }
    // Both arguments are ignored, so while the field is set, two different streams get the same
    // id.
    std::string CustomStreamID(const std::string&, const std::string&) override { return custom_stream_id; }
    std::string TLDisplayName() override { return tl_display_name; }
    // interface_display_name / device_display_name: the answer when not empty; each may contain "{id}",
    // which is replaced by the tag id asked about.
    std::string InterfaceDisplayName(const std::string& interface_tag_id, const std::string&) override;
    // Only the first argument can reach the result. With device_display_name set to "Cam {id}" and
    // tag id "7" the answer is "Cam 7"; a text without the marker comes back unchanged, and the
    // field itself is not modified.
    std::string DeviceDisplayName(const std::string& device_tag_id, const std::string&,
                                  const std::string&) override;
    std::string GlobalLockName() override { return global_lock_name; }
    bool LenientParameterChecks() override { return lenient; }
    bool CloseLibraryOnUnload() override { return close_library_on_unload; }
    bool AnnounceDuringAcquisition() override { return announce_during_acquisition; }
    bool TolerateStopWhenStopped() override { return tolerate_stop_when_stopped; }
    uint64_t DefaultDiscoveryTimeout() override { return default_discovery_timeout; }
    uint32_t AuxiliaryBufferCount() override { return auxiliary_buffer_count; }
    bool WatermarkBuffers() override { return watermark_buffers; }
    std::string SystemXml() override { return system_xml; }
    std::string InterfaceXml() override { return interface_xml; }
    std::string LocalDeviceXml() override { return local_device_xml; }
    std::string DataStreamXml() override { return data_stream_xml; }
    std::string RemoteDeviceXml() override { return remote_device_xml; }
    int32_t XmlFileVersionMajor() override { return xml_version_major; }
    int32_t XmlFileVersionMinor() override { return xml_version_minor; }
    int32_t XmlFileVersionSubMinor() override { return xml_version_subminor; }
    // The digest is computed anew from the current text on each call and not cached. Storing it in
    // a field would let it go stale as soon as a test edited the document. It covers the exact
    // bytes of the string, so even a changed line break gives another digest.
    std::vector<uint8_t> SystemXmlSha1() override { return Sha1Of(system_xml); }
    std::vector<uint8_t> InterfaceXmlSha1() override { return Sha1Of(interface_xml); }
    std::vector<uint8_t> LocalDeviceXmlSha1() override { return Sha1Of(local_device_xml); }
    std::vector<uint8_t> DataStreamXmlSha1() override { return Sha1Of(data_stream_xml); }
    std::vector<uint8_t> RemoteDeviceXmlSha1() override { return Sha1Of(remote_device_xml); }
    std::string SystemXmlFileName() override { return system_xml_file_name; }
    std::string InterfaceXmlFileName() override { return interface_xml_file_name; }
    std::string LocalDeviceXmlFileName() override { return local_device_xml_file_name; }
    std::string DataStreamXmlFileName() override { return data_stream_xml_file_name; }
    std::string RemoteDeviceXmlFileName() override { return remote_device_xml_file_name; }
    std::string RemoteDeviceXmlFilePrefix() override { return remote_device_xml_file_prefix; }
    char CompositeIDSeparator() override { return separator; }
    std::vector<std::string> AlternativeDeviceIDKeys(bool probe_keys) override
    {
        // By default a probing call gets only "ip", while a call with probe_keys false gets "ip"
        // and then "sn". The two lists are independent fields, so a key added to one does not
        // appear in the other.
        return probe_keys ? device_probe_keys : device_keys;
    }
    std::vector<std::string> AlternativeInterfaceIDKeys() override { return interface_keys; }
    std::vector<std::string> AlternativeStreamIDKeys() override { return stream_keys; }

    std::string tl_type = "Custom";
    int32_t reserved_integer2 = 0;
    int32_t reserved_integer3 = 0;
    bool multi_part_aware = false;
    bool composite_buffer_aware = false;
    bool acquisition_engine_control_features = false;
    bool events_engine_control_features = false;
    int32_t tl_version_major = 1;
    int32_t tl_version_minor = 0;
    std::string call_trace_env_var;
    std::string log_level_env_var;
    // TinyDocument writes "TestVendor" as a literal, so changing this field leaves the VendorName
    // inside the documents as it was.
    std::string vendor = "TestVendor";
    std::string model = "TestModel";
    std::string producer_version = "1.2.3";
    std::string id_prefix = "TST";
    std::string custom_device_id;
    std::string custom_stream_id;
    std::string tl_display_name = "Test Transport Layer";
    std::string interface_display_name;
    std::string device_display_name;
    std::string global_lock_name = "gentl_test_product_lock";
    bool lenient = false;
    // The only switch here that starts out true; a test has to clear it to get the other
    // behaviour.
    bool close_library_on_unload = true;
    bool announce_during_acquisition = false;
    bool tolerate_stop_when_stopped = false;
    uint64_t default_discovery_timeout = 500;
    uint32_t auxiliary_buffer_count = 0;
    bool watermark_buffers = false;
    // The five default documents differ only in their model name and share the same two GUIDs.
    // That one difference is enough to give them different digests. They are built during
    // construction, so assigning model afterwards, or at any time, does not touch them.
    std::string system_xml = TinyDocument("TestSystem");
    std::string interface_xml = TinyDocument("TestInterface");
    std::string local_device_xml = TinyDocument("TestDevice");
    std::string data_stream_xml = TinyDocument("TestDataStream");
    std::string remote_device_xml = TinyDocument("TestRemoteDevice");
    // These match the MajorVersion, MinorVersion and SubMinorVersion of 1, 0 and 0 that
    // TinyDocument writes. Nothing links them, so a test that needs another version in agreement
    // must change the document text as well.
    int32_t xml_version_major = 1;
    int32_t xml_version_minor = 0;
    int32_t xml_version_subminor = 0;
    // The names are fixed text with the version 1_0_0 spelled out and are not rebuilt when the
    // xml_version fields change.
    std::string system_xml_file_name = "Test_System_1_0_0.xml";
    std::string interface_xml_file_name = "Test_Interface_1_0_0.xml";
    std::string local_device_xml_file_name = "Test_Device_1_0_0.xml";
    std::string data_stream_xml_file_name = "Test_DataStream_1_0_0.xml";
    std::string remote_device_xml_file_name = "Test_RemoteDevice_1_0_0.xml";
    // Equals the start of remote_device_xml_file_name up to the version part; change both together
    // if they are to keep agreeing.
    std::string remote_device_xml_file_prefix = "Test_RemoteDevice";
    char separator = '#';
    // The order of the keys is kept in the answer, since the whole vector is returned as a copy.
    std::vector<std::string> device_keys = {"ip", "sn"};
    std::vector<std::string> device_probe_keys = {"ip"};
    std::vector<std::string> interface_keys = {"name"};
    std::vector<std::string> stream_keys = {"stream"};

private:
    // Not owned: the counter belongs to whoever passed it in and must outlive this object, because
    // the destructor writes to it. Being atomic, it can be read on one thread while the branding
    // is destroyed on another.
    std::atomic<int>* deletions_;
};

} // namespace gentl_test
