/*
 * Runs the root of the module tree: answers the producer's information commands, keeps the
 * interface list, and serves much of the same information again as registers. One vector holds the
 * interfaces and a count marks how many at its front are published; the discovery update works on
 * both, and closing resets both. Consumer queries go through a ChildList view built for each call,
 * while register accesses arrive by register id at switches that have to agree with the register
 * tables. The methods that touch this state take the system's lock themselves, and some call each
 * other while holding it, which works because the lock is recursive.
 */
#include "vezer_izov/modules/GenTLSystem.h"

#include <cstring>
#include <new>

#include "vezer_izov/modules/ChildList.h"
#include "vezer_izov/modules/CommonRegisters.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/GenTLRegisterMap.h"
#include "vezer_izov/runtime/InfoCommandHandling.h"
#include "vezer_izov/runtime/MiscUtils.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace GenTLCore {

namespace {

// Shared by GetTLInfo and the default GetCustomTLInfo, so an unknown command gives the same text
// on either path.
constexpr const char* kUnknownTLInfo = "GetTLInfo: unknown system info command requested";
constexpr const char* kNoProducerPath = "Internal error: failed to query the producer path";

// Register ids of the system.
enum : uint32_t {
    // These ids, not the addresses, are what the read and write switches below select on. A
    // register's access mode decides which switches need a case for it: a write-only id appears in
    // a write switch alone, a read-only id in a read switch alone, and a read-write id in both.
    kRegTLID = 1001,
    kRegTLPath = 1002,
    kRegVendorName = 1003,
    kRegModelName = 1004,
    kRegFileName = 1005,
    kRegDisplayName = 1006,
    kRegVersion = 1007,
    kRegGenTLVersionMajor = 1008,
    kRegGenTLVersionMinor = 1009,
    kRegInterfaceUpdateList = 1010,
    kRegNrInterfaces = 1011,
    kRegInterfaceSelector = 1012,
    kRegInterfaceUpdateTimeout = 1013,
    kRegInterfaceID = 1014,
    // Ids from 1015 on belong to kCommonRegisters, which is why the numbering jumps here. An id
    // added to this enum must not land on one of those, because the switches try their own cases
    // before asking the common registers.
    kRegDocument = 1020,
    kRegTestErrorEvent = 1021,
    kRegTestWriteOnly = 1022,
    kRegTestReadWrite = 1023,
    kRegTestReadBack = 1024,
    kRegTestTextWriteOnly = 1025,
    kRegTestTextReadWrite = 1026,
    kRegTestTextReadBack = 1027,
    kRegTestModuleEvent = 1028,
};

// The system's standard registers, as the system document addresses them.
const RegisterDef kSystemRegisters[] = {
    {kRegTLID, kRegTypeString, 0x0, 512, kRegAccessRO, false},
    {kRegTLPath, kRegTypeString, 0x200, 512, kRegAccessRO, false},
    {kRegVendorName, kRegTypeString, 0x400, 32, kRegAccessRO, false},
    {kRegModelName, kRegTypeString, 0x420, 32, kRegAccessRO, false},
    {kRegFileName, kRegTypeString, 0x440, 32, kRegAccessRO, false},
    {kRegDisplayName, kRegTypeString, 0x460, 32, kRegAccessRO, false},
    {kRegVersion, kRegTypeString, 0x480, 128, kRegAccessRO, false},
    {kRegGenTLVersionMajor, kRegTypeUInt32, 0x500, 4, kRegAccessRO, false},
    {kRegGenTLVersionMinor, kRegTypeUInt32, 0x504, 4, kRegAccessRO, false},
    {kRegInterfaceUpdateList, kRegTypeUInt32, 0x10000000, 4, kRegAccessWO, false},
    {kRegNrInterfaces, kRegTypeUInt32, 0x10000004, 4, kRegAccessRO, false},
    {kRegInterfaceSelector, kRegTypeUInt32, 0x10000008, 4, kRegAccessRW, false},
    {kRegInterfaceUpdateTimeout, kRegTypeUInt32, 0x1000000C, 4, kRegAccessRW, false},
    {kRegInterfaceID, kRegTypeString, 0x10000010, 128, kRegAccessRO, false},
};

// The zero, persistence and streaming registers, numbered on from the table.
constexpr CommonRegisters kCommonRegisters{1015};

// Registers that exercise a consumer's port access and event path.
const RegisterDef kSystemTestRegisters[] = {
    {kRegTestErrorEvent, kRegTypeUInt32, 0xE0000000, 4, kRegAccessWO, false},
    {kRegTestWriteOnly, kRegTypeUInt32, 0xE0000004, 4, kRegAccessWO, false},
    {kRegTestReadWrite, kRegTypeUInt32, 0xE0000008, 4, kRegAccessRW, false},
    {kRegTestReadBack, kRegTypeUInt32, 0xE000000C, 4, kRegAccessRO, false},
    {kRegTestTextWriteOnly, kRegTypeString, 0xE0000020, 32, kRegAccessWO, false},
    {kRegTestTextReadWrite, kRegTypeString, 0xE0000040, 32, kRegAccessRW, false},
    {kRegTestTextReadBack, kRegTypeString, 0xE0000060, 32, kRegAccessRO, false},
    {kRegTestModuleEvent, kRegTypeUInt32, 0xE0000080, 4, kRegAccessWO, false},
};

// Id of the module event fired when kRegTestModuleEvent is written; its payload is the four bytes
// of the written value.
constexpr uint32_t kTestModuleEventId = 0x11111101;

// Custom TL information the framework itself answers.
constexpr TL_INFO_CMD kTLInfoFrameworkName = 3300;
// Both framework commands lie in the custom range, so GetTLInfo has to match them in its switch
// before it hands that range to GetCustomTLInfo. A product that reuses 3300 or 3301 never sees the
// command.
constexpr TL_INFO_CMD kTLInfoFrameworkRevision = 3301;

} // namespace

// Counts live system objects; the constructor raises it and the destructor lowers it.
std::atomic<int32_t> GenTLSystem::system_instances{0};

// Static entry point for the DiscoveryUpdate template, which knows the policy type and not the
// system's methods. The call is virtual, so the product's discovery runs.
GC_ERROR InterfaceDiscoveryPolicy::Discover(GenTLSystem& owner,
                                            std::vector<SmartPointer<InterfaceTag>>& candidates,
                                            uint64_t timeout_ms)
{
    return owner.DiscoverInterfaces(candidates, timeout_ms);
}

// Forwards to the product's virtual factory in the same way; a null result is passed on unchanged.
SmartPointer<GenTLInterface> InterfaceDiscoveryPolicy::Create(GenTLSystem& owner,
                                                              const SmartPointer<InterfaceTag>& tag)
{
    return owner.CreateInterface(tag);
}

GenTLSystem::GenTLSystem() : tl_id("Ortivane_GenTL_1_6")
{
    // fetch_add returns the count before the increment, so the first object sees 0 and a second
    // one alive at the same time sees 1, which trips the assertion.
    const int32_t before = system_instances.fetch_add(1);
    GENTL_ASSERT_TEXT(before == 0, "0 == system_instances");
}

GenTLSystem::~GenTLSystem()
{
    GENTL_ASSERT_TEXT(!IsOpen(), "!IsOpen ()");
    // OnClose empties this list, so an entry left here means the close step did not run or the
    // list was refilled afterwards.
    GENTL_ASSERT_TEXT(all_itfs.empty(), "all_itfs.empty ()");
    system_instances.fetch_sub(1);
}

std::string GenTLSystem::GetUniqueID() const
{
    return MakeSystemID();
}

// Builds the register map, then the URL table, then the events. This waits until after
// construction because virtual calls made inside the base constructor would not reach the
// product's overrides.
void GenTLSystem::OnFinishConstruction()
{
    GenTLBranding& branding = GetBranding();
    // One copy supplies both the size of the document register and the module's URL entry, so the
    // two describe the same text.
    const std::string document = branding.SystemXml();
    AddRegisterTable(kSystemRegisters);
    AddRegisters(kCommonRegisters.Table());
    // The register is exactly as long as the document. ReadString answers kRegDocument by asking
    // the branding again, so the branding has to return the same text each time or the length no
    // longer fits.
    AddStringRegister(DOCUMENT_REGADDR, document.size(), kRegAccessRO, kRegDocument);
    AddRegisterTable(kSystemTestRegisters);
    DefineCustomRegisters();
    // Closes the map, so register definitions have to come before this call.
    FinalizeRegMap();

    SetURLs({MakeModuleURLInfo(document, branding.SystemXmlSha1(), branding.SystemXmlFileName())});

    // The module event always exists and carries at least the four bytes of the test register.
    CreateStandardEvents(true, 4);
    Finalize();
}

// Drops the list's references to its interfaces and resets the published count with it; a count
// left above zero would let SelectedInterface return an index into an empty vector. The update
// timeout and the test values keep their contents across a close.
GC_ERROR GenTLSystem::OnClose()
{
    all_itfs.clear();
    nr_published_itfs = 0;
    nodemap_itf_sel = 0;
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLSystem::GetCustomTLInfo(TL_INFO_CMD, INFO_DATATYPE*, void*, size_t*)
{
    return ReportError(GC_ERR_NOT_IMPLEMENTED, kUnknownTLInfo);
}

GC_ERROR GenTLSystem::GetTLInfo(TL_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer, size_t* size)
{
    ScopedLock guard(*GetLock());
    GenTLBranding& branding = GetBranding();
    switch (cmd) {
    case TL_INFO_ID:
        return WriteInfoString(type, buffer, size, GetID());
    case TL_INFO_VENDOR:
        return WriteInfoString(type, buffer, size, branding.VendorName());
    case TL_INFO_MODEL:
        return WriteInfoString(type, buffer, size, branding.ModelName());
    case TL_INFO_VERSION:
        return WriteInfoString(type, buffer, size, branding.ProducerVersion());
    case TL_INFO_TLTYPE:
        return WriteInfoString(type, buffer, size, branding.TLType());
    case TL_INFO_NAME: {
        // An empty name means the producer path could not be determined, and is reported as an
        // error instead of being returned as an empty string.
        const std::string name = ExtractFileName(GetProducerPath());
        if (name.empty())
            return ReportError(GC_ERR_ERROR, kNoProducerPath);
        return WriteInfoString(type, buffer, size, name);
    }
    case TL_INFO_PATHNAME: {
        const std::string path = GetProducerPath();
        if (path.empty())
            return ReportError(GC_ERR_ERROR, kNoProducerPath);
        return WriteInfoString(type, buffer, size, path);
    }
    case TL_INFO_DISPLAYNAME:
        return WriteInfoString(type, buffer, size, branding.TLDisplayName());
    case TL_INFO_CHAR_ENCODING:
        return WriteInfoInt32(type, buffer, size, TL_CHAR_ENCODING_UTF8);
    case TL_INFO_GENTL_VER_MAJOR:
        // Major 1 and minor 6 are given again by the version registers in ReadUInt32, so a change
        // here must be made there too.
        return WriteInfoUInt32(type, buffer, size, 1);
    case TL_INFO_GENTL_VER_MINOR:
        return WriteInfoUInt32(type, buffer, size, 6);
    case kTLInfoFrameworkName:
        return WriteInfoString(type, buffer, size, "vezer_izov");
    case kTLInfoFrameworkRevision:
        return WriteInfoUInt32(type, buffer, size, 0);
    default:
        break;
    }
    // Reached only by commands the switch did not answer. With the custom range starting at 1000,
    // command 3302 goes to the product, while an unknown command below 1000 ends in the
    // not-implemented error.
    if (cmd >= TL_INFO_CUSTOM_ID)
        return GetCustomTLInfo(cmd, type, buffer, size);
    return ReportError(GC_ERR_NOT_IMPLEMENTED, kUnknownTLInfo);
}

// The view is built from the current list and published count, so callers create and use it while
// holding the lock. The texts are static and therefore outlive each view.
ChildList<GenTLInterface> GenTLSystem::Interfaces() const
{
    static constexpr ChildListTexts kTexts = {
        "GetNumInterfaces: invalid num_interfaces pointer",
        "GetInterfaceID: invalid interface index, exceeding number of interfaces",
        "GetInterfaceInfo: invalid interface ID pointer",
        "GetInterfaceInfo: invalid interface ID, no such interface exists",
        "ItfOpen: invalid interface ID pointer",
        "ItfOpen: invalid interface ID, no such interface exists",
        "ItfOpen: the requested interface exists in the list, but is marked as inaccessible",
    };
    return ChildList<GenTLInterface>(all_itfs, nr_published_itfs, kTexts);
}

GC_ERROR GenTLSystem::GetNumInterfaces(uint32_t* num_interfaces)
{
    ScopedLock guard(*GetLock());
    return Interfaces().GetNum(num_interfaces);
}

GC_ERROR GenTLSystem::GetInterfaceID(uint32_t index, char* buffer, size_t* size)
{
    ScopedLock guard(*GetLock());
    return Interfaces().GetID(index, buffer, size);
}

GC_ERROR GenTLSystem::GetInterfaceInfo(const char* id, INTERFACE_INFO_CMD cmd, INFO_DATATYPE* type,
                                       void* buffer, size_t* size)
{
    ScopedLock guard(*GetLock());
    // The lambda forwards the caller's arguments to the interface that ChildList finds for the id,
    // and that interface's result comes back as the answer.
    return Interfaces().GetInfo(
        id, [&](GenTLInterface& itf) { return itf.GetInterfaceInfo(cmd, type, buffer, size); });
}

GC_ERROR GenTLSystem::ItfOpen(const char* id, SmartPointer<GenTLInterface>& itf)
{
    ScopedLock guard(*GetLock());
    // The caller must pass an empty pointer, since the opened interface is handed back through it.
    GENTL_ASSERT_TEXT(!itf, "!itf");
    // The callback is the discovery run used when nothing accessible matches. It passes false for
    // publication, so indexes and counts the consumer has already read stay valid, and it reports
    // success so that the open's own look-up decides the result.
    return Interfaces().Open(
        id,
        [this](bool, const std::string&, const std::string&) {
            // The discovery's own failure is not the open's.
            UpdateInterfaceList(false, GetBranding().DefaultDiscoveryTimeout());
            return GC_ERR_SUCCESS;
        },
        itf);
}

// Runs discovery over the full list while holding the lock, which is taken again here when ItfOpen
// or a register write is the caller. With update_published false, the consumer's view of the list
// is left as it was.
GC_ERROR GenTLSystem::UpdateInterfaceList(bool update_published, uint64_t timeout_ms)
{
    ScopedLock guard(*GetLock());
    return DiscoveryUpdate<InterfaceDiscoveryPolicy>::Run(*this, all_itfs, nr_published_itfs,
                                                          update_published, timeout_ms);
}

GC_ERROR GenTLSystem::UpdatePublishedInterfaceList(bool* changed, uint64_t timeout_ms)
{
    ScopedLock guard(*GetLock());
    return DiscoveryUpdate<InterfaceDiscoveryPolicy>::RunAndReportChange(*this, all_itfs, nr_published_itfs,
                                                                         changed, timeout_ms);
}

// Published interfaces occupy the front of all_itfs, so the index set here can be used on that
// vector directly. With 3 published and a selector of 7, the selector becomes 2 and index is 2.
// With none published the selector becomes 0 and index is left untouched, so the caller has to
// check the result first.
bool GenTLSystem::SelectedInterface(uint32_t& index)
{
    if (nr_published_itfs == 0) {
        nodemap_itf_sel = 0;
        return false;
    }
    if (nodemap_itf_sel >= nr_published_itfs)
        nodemap_itf_sel = nr_published_itfs - 1;
    index = nodemap_itf_sel;
    return true;
}

GC_ERROR GenTLSystem::ReadUInt32(uint32_t id, uint32_t& value)
{
    ScopedLock guard(*GetLock());
    switch (id) {
    case kRegGenTLVersionMajor:
        value = 1;
        return GC_ERR_SUCCESS;
    case kRegGenTLVersionMinor:
        value = 6;
        return GC_ERR_SUCCESS;
    case kRegNrInterfaces:
        value = nr_published_itfs;
        return GC_ERR_SUCCESS;
    case kRegInterfaceSelector: {
        uint32_t index = 0;
        // Called for its side effect of clamping the selector, so the result is ignored; with
        // nothing published the value read is 0.
        SelectedInterface(index);
        value = nodemap_itf_sel;
        return GC_ERR_SUCCESS;
    }
    case kRegInterfaceUpdateTimeout:
        value = nodemap_itf_timeout;
        return GC_ERR_SUCCESS;
    case kRegTestReadWrite:
        value = test_rw_value;
        return GC_ERR_SUCCESS;
    case kRegTestReadBack:
        // Returns what was last written to the separate write-only register, which lets a consumer
        // check a write it cannot read back at the same address.
        value = test_wo_value;
        return GC_ERR_SUCCESS;
    default:
        // Read returns true when the id is one of the common registers and has filled in value;
        // otherwise the id is unknown to the system and falls through to the internal error.
        if (kCommonRegisters.Read(id, value))
            return GC_ERR_SUCCESS;
        break;
    }
    GENTL_ASSERT_TEXT(false, "false && \"Unknown system uint32 register read\"");
    return ReportError(GC_ERR_ERROR, "Internal error: cannot identify the system uint32 register to be read");
}

GC_ERROR GenTLSystem::ReadString(uint32_t id, std::string& value)
{
    ScopedLock guard(*GetLock());
    GenTLBranding& branding = GetBranding();
    switch (id) {
    case kRegTLID:
        value = GetID();
        return GC_ERR_SUCCESS;
    case kRegTLPath:
        value = GetProducerPath();
        return GC_ERR_SUCCESS;
    case kRegVendorName:
        value = branding.VendorName();
        return GC_ERR_SUCCESS;
    case kRegModelName:
        value = branding.ModelName();
        return GC_ERR_SUCCESS;
    case kRegFileName:
        value = ExtractFileName(GetProducerPath());
        return GC_ERR_SUCCESS;
    case kRegDisplayName:
        value = branding.TLDisplayName();
        return GC_ERR_SUCCESS;
    case kRegVersion:
        value = branding.ProducerVersion();
        return GC_ERR_SUCCESS;
    case kRegInterfaceID: {
        uint32_t index = 0;
        // The selector is clamped before the look-up, and an empty string is the answer when no
        // interface is published.
        value = SelectedInterface(index) ? all_itfs[index]->GetID() : std::string();
        return GC_ERR_SUCCESS;
    }
    case kRegDocument:
        value = branding.SystemXml();
        return GC_ERR_SUCCESS;
    case kRegTestTextReadWrite:
        value = test_rw_text;
        return GC_ERR_SUCCESS;
    case kRegTestTextReadBack:
        value = test_wo_text;
        return GC_ERR_SUCCESS;
    default:
        break;
    }
    GENTL_ASSERT_TEXT(false, "false && \"Unknown system string register read\"");
    return ReportError(GC_ERR_ERROR, "Internal error: cannot identify the system string register to be read");
}

// Stores settings or triggers an action, depending on the register. For the update and error event
// registers the written value is ignored: the write itself is the command.
GC_ERROR GenTLSystem::WriteUInt32(uint32_t id, uint32_t value)
{
    ScopedLock guard(*GetLock());
    switch (id) {
    case kRegInterfaceUpdateList:
        // The write itself succeeds whatever the discovery answers; its failure is already reported.
        UpdateInterfaceList(true, DiscoveryTimeoutOfRegister(nodemap_itf_timeout));
        return GC_ERR_SUCCESS;
    case kRegInterfaceSelector:
        // Stored as written, without a range check; the clamp happens at the next read of the
        // selector or of the interface id. Writing 9 with 2 interfaces published reads back as 1.
        nodemap_itf_sel = value;
        return GC_ERR_SUCCESS;
    case kRegInterfaceUpdateTimeout:
        nodemap_itf_timeout = value;
        return GC_ERR_SUCCESS;
    case kRegTestErrorEvent:
        FireErrorEvent("This is a test event");
        return GC_ERR_SUCCESS;
    case kRegTestWriteOnly:
        test_wo_value = value;
        return GC_ERR_SUCCESS;
    case kRegTestReadWrite:
        test_rw_value = value;
        return GC_ERR_SUCCESS;
    case kRegTestModuleEvent: {
        // The four bytes as written (the register is little-endian, as is this machine's memory).
        uint8_t bytes[sizeof(value)];
        std::memcpy(bytes, &value, sizeof(value));
        FireModuleEvent(kTestModuleEventId, bytes, sizeof(bytes));
        return GC_ERR_SUCCESS;
    }
    default:
        // The return value tells whether the id is a common register, and result carries the
        // outcome of the write, so a failed write is still returned here and does not end in the
        // unknown-register error.
        if (GC_ERROR result = GC_ERR_SUCCESS; kCommonRegisters.Write(*this, id, result))
            return result;
        break;
    }
    GENTL_ASSERT_TEXT(false, "false && \"Unknown system uint32 register write\"");
    return ReportError(GC_ERR_ERROR,
                       "Internal error: cannot identify the system uint32 register to be written");
}

// Keeps the text up to its first zero byte, or all of it if there is none: "abc" written as a full
// 32-byte register is stored as three characters.
GC_ERROR GenTLSystem::WriteString(uint32_t id, const std::string& value)
{
    ScopedLock guard(*GetLock());
    // A whole-register write brings the zero padding along; the text ends at the first zero.
    const std::string text(value.c_str(), ::strnlen(value.c_str(), value.size()));
    switch (id) {
    case kRegTestTextWriteOnly:
        // Read back through kRegTestTextReadBack, the text counterpart of the write-only number
        // register.
        test_wo_text = text;
        return GC_ERR_SUCCESS;
    case kRegTestTextReadWrite:
        test_rw_text = text;
        return GC_ERR_SUCCESS;
    default:
        break;
    }
    GENTL_ASSERT_TEXT(false, "false && \"Unknown system string register write\"");
    return ReportError(GC_ERR_ERROR,
                       "Internal error: cannot identify the system string register to be written");
}

} // namespace GenTLCore
