/*
 * Presents the sensor's port to the consumer, with two ways of serving its registers. The common
 * base answers port info from the device tag and the port's access state. The genuine variant
 * forwards port reads and writes to ReadRemote and WriteRemote and publishes the URLs it gets from
 * GetRemoteURLs. The virtual variant answers from a register map that also holds its XML document.
 * In both, OnFinishConstruction has to run before the port has its URLs, and the port must be
 * closed before destruction.
 */
#include "vezer_izov/modules/GenTLRemoteDevice.h"

#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/InfoCommandHandling.h"
#include "vezer_izov/runtime/Logger.h"
#include "vezer_izov/runtime/MiscUtils.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace GenTLCore {

namespace {

constexpr const char* kModuleAndPortName = "Device";

} // namespace

// ---------------------------------------------------------------------------------------------------
// GenTLRemoteDevice

GenTLRemoteDevice::GenTLRemoteDevice(const SmartPointer<DeviceTag>& tag)
    : dev_tag(tag),
      dev_id(tag ? MakeDeviceID(tag->GetID(), tag->GetVendor(), tag->GetModel()) : std::string())
{
    // The initializers have already run by now, which is why they test the tag themselves and
    // leave dev_id empty for a null one.
    GENTL_ASSERT_TEXT(static_cast<bool>(tag), "dev_tag");
    if (!tag) {
        GENTL_LOG("Assert", kLogLevelInfo, "Remote device not fully constructed due to an internal error.");
        MarkInaccessible();
    }
}

GenTLRemoteDevice::~GenTLRemoteDevice()
{
    GENTL_ASSERT_TEXT(!IsOpen(), "!IsOpen()");
}

// Built from the tag's bare id, not from dev_id, which also mixes in vendor and model.
std::string GenTLRemoteDevice::GetUniqueID() const
{
    return MakeRemoteDeviceID(dev_tag ? dev_tag->GetID() : std::string());
}

GC_ERROR GenTLRemoteDevice::GetPortInfo(PORT_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size)
{
    // The caller holds the lock already; taking it again (it is recursive) keeps a direct caller safe and
    // lets the access flags read one consistent state.
    ScopedLock guard(*GetLock());
    // Compared unsigned: a negative command is as unknown as one above the table.
    switch (static_cast<uint32_t>(cmd)) {
    // This is dev_id, not the text of GetUniqueID. A null tag gives empty texts here and for
    // vendor, model and version.
    case PORT_INFO_ID:
        return WriteInfoString(type, buffer, size, dev_id);
    case PORT_INFO_VENDOR:
        return WriteInfoString(type, buffer, size, dev_tag ? dev_tag->GetVendor() : std::string());
    case PORT_INFO_MODEL:
        return WriteInfoString(type, buffer, size, dev_tag ? dev_tag->GetModel() : std::string());
    case PORT_INFO_TLTYPE:
        return WriteInfoString(type, buffer, size, GetBranding().TLType());
    case PORT_INFO_MODULE:
        return WriteInfoString(type, buffer, size, kModuleAndPortName);
    case PORT_INFO_LITTLE_ENDIAN:
        return WriteInfoBool8(type, buffer, size, IsLittleEndian());
    case PORT_INFO_BIG_ENDIAN:
        return WriteInfoBool8(type, buffer, size, !IsLittleEndian());
    // The access answers derive from two states: an accessible port that is not writable reports
    // read true, write false and not-available false, while an inaccessible one reports false,
    // false and true.
    case PORT_INFO_ACCESS_READ:
        return WriteInfoBool8(type, buffer, size, !IsInaccessible());
    case PORT_INFO_ACCESS_WRITE:
        return WriteInfoBool8(type, buffer, size, !IsInaccessible() && IsWritable());
    case PORT_INFO_ACCESS_NA:
        return WriteInfoBool8(type, buffer, size, IsInaccessible());
    case PORT_INFO_ACCESS_NI:
        return WriteInfoBool8(type, buffer, size, false);
    case PORT_INFO_VERSION:
        return WriteInfoString(type, buffer, size, dev_tag ? dev_tag->GetVersion() : std::string());
    case PORT_INFO_PORTNAME:
        return WriteInfoString(type, buffer, size, kModuleAndPortName);
    default:
        return ReportError(GC_ERR_NOT_IMPLEMENTED,
                           "GetPortInfo: unknown port info command requested for remote device");
    }
}

// ---------------------------------------------------------------------------------------------------
// GenTLGenuineRemoteDevice

GenTLGenuineRemoteDevice::GenTLGenuineRemoteDevice(const SmartPointer<DeviceTag>& tag)
    : GenTLRemoteDevice(tag)
{
}

// Checked here as well as in the base, because by the time the base destructor runs the derived
// part is already gone.
GenTLGenuineRemoteDevice::~GenTLGenuineRemoteDevice()
{
    GENTL_ASSERT_TEXT(!IsOpen(), "!IsOpen()");
}

void GenTLGenuineRemoteDevice::OnFinishConstruction()
{
    const std::vector<PortURLInfo> rmt_urls = GetRemoteURLs();
    GENTL_ASSERT_TEXT(!rmt_urls.empty(), "!rmt_urls.empty ()");
    if (rmt_urls.empty())
        GENTL_LOG("Assert", kLogLevelInfo, "Remote device manifest table is reported empty ");
    // An empty table is logged but still set, so construction goes on with a port that has no URL.
    SetURLs(rmt_urls);
}

// The size pointer is handed through, so ReadRemote sees the requested length and can write back
// its own count.
GC_ERROR GenTLGenuineRemoteDevice::OnReadPort(uint64_t address, void* buffer, size_t* size)
{
    return ReadRemote(address, buffer, size);
}

GC_ERROR GenTLGenuineRemoteDevice::OnWritePort(uint64_t address, const void* buffer, size_t* size)
{
    return WriteRemote(address, buffer, size);
}

// ---------------------------------------------------------------------------------------------------
// GenTLVirtualRemoteDevice

GenTLVirtualRemoteDevice::GenTLVirtualRemoteDevice(const SmartPointer<DeviceTag>& tag)
    : GenTLRemoteDevice(tag)
{
}

GenTLVirtualRemoteDevice::~GenTLVirtualRemoteDevice()
{
    GENTL_ASSERT_TEXT(!IsOpen(), "!IsOpen()");
}

// The order matters: document_ is filled first because its length sizes the string register, and
// custom registers are added before FinalizeRegMap closes the map. The URL entry is made from the
// same document_, so a text of 5000 bytes gives a 5000-byte register at DOCUMENT_REGADDR and a
// published size of 5000.
void GenTLVirtualRemoteDevice::OnFinishConstruction()
{
    GenTLBranding& branding = GetBranding();
    document_ = branding.RemoteDeviceXml();
    AddStringRegister(DOCUMENT_REGADDR, document_.size(), kRegAccessRO, kRemoteDeviceXmlRegId);
    DefineCustomRegisters();
    FinalizeRegMap();

    const std::string file_name = branding.RemoteDeviceXmlFileName();
    SetURLs({PortURLInfo(MakeLocalURL(file_name, document_), branding.XmlFileVersionMajor(),
                         branding.XmlFileVersionMinor(), branding.XmlFileVersionSubMinor(),
                         branding.RemoteDeviceXmlSha1(), document_.size(), file_name)});
}

GC_ERROR GenTLVirtualRemoteDevice::OnReadPort(uint64_t address, void* buffer, size_t* size)
{
    uint64_t request = *size;
    return ReadFromRegMap(address, buffer, request);
}

GC_ERROR GenTLVirtualRemoteDevice::OnWritePort(uint64_t address, const void* buffer, size_t* size)
{
    uint64_t request = *size;
    return WriteToRegMap(address, buffer, request);
}

// Supplies the text behind the XML register and knows no other id. A subclass that adds string
// registers in DefineCustomRegisters has to answer their ids in its own override and pass the XML
// id on to this one, or the reads end in the error below.
GC_ERROR GenTLVirtualRemoteDevice::ReadString(uint32_t id, std::string& value)
{
    if (id == kRemoteDeviceXmlRegId) {
        value = document_;
        return GC_ERR_SUCCESS;
    }
    GENTL_ASSERT_TEXT(false, "false && \"Unknown register\"");
    return ReportError(GC_ERR_ERROR,
                       "Internal error: cannot identify the remote device string register to be read");
}

} // namespace GenTLCore
