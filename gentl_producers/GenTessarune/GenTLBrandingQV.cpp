/*
 * Answers the framework's questions about the product, mostly with fixed values. The answers about
 * the five GenApi documents take another path: each getter names a document kind, and one of three
 * helpers looks up the text, file name or digest for it and copies the result. The text, name and
 * digest of one document therefore have to be asked for with the same kind, and a new document
 * needs a getter of each sort. No call depends on an earlier one, so the order of calls does not
 * matter.
 */
#include "gentl_producers/GenTessarune/GenTLBrandingQV.h"

#include "gentl_producers/GenTessarune/genapi/GenApiDocuments.h"

namespace GenTLCore::Quorvel {

namespace {

std::string DocumentText(GenApiDocumentKind kind)
{
    return std::string(GenApiDocumentText(kind));
}

std::string DocumentFileName(GenApiDocumentKind kind)
{
    return std::string(GenApiDocumentFileName(kind));
}

// The digest is bound by reference and copied byte for byte, so the vector has the digest's own
// length and order and holds raw bytes, not hexadecimal text.
std::vector<uint8_t> DocumentSha1(GenApiDocumentKind kind)
{
    const GenApiDigest& digest = GenApiDocumentSha1(kind);
    return std::vector<uint8_t>(digest.begin(), digest.end());
}

} // namespace

// This is the first virtual function of the class that is not defined in the header, so compilers
// that follow the Itanium C++ ABI emit the vtable with this file. Moving it inline would shift
// that to another function.
GenTLBrandingQV::~GenTLBrandingQV() = default;

std::string GenTLBrandingQV::TLType()
{
    return "Custom";
}
int32_t GenTLBrandingQV::ReservedInteger2()
{
    return 1;
}
int32_t GenTLBrandingQV::ReservedInteger3()
{
    return 1;
}
// This does not describe the payload: GenTLBufferQV reports GenDC and answers every part query
// with a no-data error.
bool GenTLBrandingQV::MultiPartAware()
{
    return true;
}
// Goes together with the GenTLBufferQV constructor that takes a list of segments.
bool GenTLBrandingQV::CompositeBufferAware()
{
    return true;
}
bool GenTLBrandingQV::AcquisitionEngineControlFeatures()
{
    return true;
}
bool GenTLBrandingQV::EventsEngineControlFeatures()
{
    return false;
}
int32_t GenTLBrandingQV::TLVersionMajor()
{
    return 0;
}
int32_t GenTLBrandingQV::TLVersionMinor()
{
    return 0;
}
std::string GenTLBrandingQV::CallTraceEnvVar()
{
    return "DEZOZUZORO_LOGGING";
}
std::string GenTLBrandingQV::LogLevelEnvVar()
{
    return "DEZOZUZORO_LOG_LEVEL";
}
std::string GenTLBrandingQV::VendorName()
{
    return "Zentrov";
}
std::string GenTLBrandingQV::ModelName()
{
    return "Ortivane";
}
std::string GenTLBrandingQV::ProducerVersion()
{
    return "1.0.0";
}
std::string GenTLBrandingQV::IDPrefix()
{
    return "DEZOZUZORO";
}
// Vendor and model play no part, so two devices get different ids here only when their tag ids
// differ.
std::string GenTLBrandingQV::CustomDeviceID(const std::string& device_tag_id, const std::string&,
                                            const std::string&)
{
    return device_tag_id;
}
std::string GenTLBrandingQV::CustomStreamID(const std::string&, const std::string&)
{
    return {};
}
std::string GenTLBrandingQV::TLDisplayName()
{
    return "Ortivane GenTL Producer";
}
std::string GenTLBrandingQV::InterfaceDisplayName(const std::string&, const std::string&)
{
    return {};
}
std::string GenTLBrandingQV::DeviceDisplayName(const std::string&, const std::string&, const std::string&)
{
    return {};
}
std::string GenTLBrandingQV::GlobalLockName()
{
    return "DezozuzoRO.lock";
}
bool GenTLBrandingQV::LenientParameterChecks()
{
    return false;
}
bool GenTLBrandingQV::CloseLibraryOnUnload()
{
    return false;
}
bool GenTLBrandingQV::AnnounceDuringAcquisition()
{
    return false;
}
bool GenTLBrandingQV::TolerateStopWhenStopped()
{
    return false;
}
// The complement is taken of a 64-bit zero, so all 64 bits are set. Written as ~0u it would widen
// to 0x00000000FFFFFFFF, which is a finite time.
uint64_t GenTLBrandingQV::DefaultDiscoveryTimeout()
{
    // The GenTL infinite time-out.
    return ~uint64_t{0};
}
uint32_t GenTLBrandingQV::AuxiliaryBufferCount()
{
    return 0;
}
bool GenTLBrandingQV::WatermarkBuffers()
{
    return false;
}

std::string GenTLBrandingQV::SystemXml()
{
    return DocumentText(GenApiDocumentKind::kSystem);
}
std::string GenTLBrandingQV::InterfaceXml()
{
    return DocumentText(GenApiDocumentKind::kInterface);
}
std::string GenTLBrandingQV::LocalDeviceXml()
{
    return DocumentText(GenApiDocumentKind::kLocalDevice);
}
std::string GenTLBrandingQV::DataStreamXml()
{
    return DocumentText(GenApiDocumentKind::kDataStream);
}
std::string GenTLBrandingQV::RemoteDeviceXml()
{
    return DocumentText(GenApiDocumentKind::kRemoteDevice);
}

// The three version numbers take no document kind, so one version covers all five documents and a
// change here applies to each of them.
int32_t GenTLBrandingQV::XmlFileVersionMajor()
{
    return kGenApiXmlFileVersionMajor;
}
int32_t GenTLBrandingQV::XmlFileVersionMinor()
{
    return kGenApiXmlFileVersionMinor;
}
int32_t GenTLBrandingQV::XmlFileVersionSubMinor()
{
    return kGenApiXmlFileVersionSubMinor;
}

// A consumer can check a document against its SHA-1, so this must use the same kind as SystemXml;
// the same holds for the other four pairs.
std::vector<uint8_t> GenTLBrandingQV::SystemXmlSha1()
{
    return DocumentSha1(GenApiDocumentKind::kSystem);
}
std::vector<uint8_t> GenTLBrandingQV::InterfaceXmlSha1()
{
    return DocumentSha1(GenApiDocumentKind::kInterface);
}
std::vector<uint8_t> GenTLBrandingQV::LocalDeviceXmlSha1()
{
    return DocumentSha1(GenApiDocumentKind::kLocalDevice);
}
std::vector<uint8_t> GenTLBrandingQV::DataStreamXmlSha1()
{
    return DocumentSha1(GenApiDocumentKind::kDataStream);
}
std::vector<uint8_t> GenTLBrandingQV::RemoteDeviceXmlSha1()
{
    return DocumentSha1(GenApiDocumentKind::kRemoteDevice);
}

std::string GenTLBrandingQV::SystemXmlFileName()
{
    return DocumentFileName(GenApiDocumentKind::kSystem);
}
std::string GenTLBrandingQV::InterfaceXmlFileName()
{
    return DocumentFileName(GenApiDocumentKind::kInterface);
}
std::string GenTLBrandingQV::LocalDeviceXmlFileName()
{
    return DocumentFileName(GenApiDocumentKind::kLocalDevice);
}
std::string GenTLBrandingQV::DataStreamXmlFileName()
{
    return DocumentFileName(GenApiDocumentKind::kDataStream);
}
std::string GenTLBrandingQV::RemoteDeviceXmlFileName()
{
    return DocumentFileName(GenApiDocumentKind::kRemoteDevice);
}
std::string GenTLBrandingQV::RemoteDeviceXmlFilePrefix()
{
    return std::string(kRemoteDeviceXmlFilePrefix);
}

char GenTLBrandingQV::CompositeIDSeparator()
{
    return '#';
}
std::vector<std::string> GenTLBrandingQV::AlternativeDeviceIDKeys(bool probe_keys)
{
    if (probe_keys)
        return {"ip"};
    return {};
}
std::vector<std::string> GenTLBrandingQV::AlternativeInterfaceIDKeys()
{
    return {};
}
std::vector<std::string> GenTLBrandingQV::AlternativeStreamIDKeys()
{
    return {};
}

} // namespace GenTLCore::Quorvel
