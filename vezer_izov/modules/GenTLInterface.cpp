#include "vezer_izov/modules/GenTLInterface.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/InfoCommandHandling.h"
#include "vezer_izov/runtime/Logger.h"
#include "vezer_izov/runtime/MiscUtils.h"
#include "vezer_izov/runtime/SyncObjects.h"

namespace GenTLCore {

namespace {

constexpr const char* kUnknownInfoCommand = "GetInterfaceInfo: unknown interface info command requested";

// The branding's alternative interface id keys, read at the first use after the product branding is
// installed and kept for the life of the process.
std::vector<std::string> AlternativeInterfaceKeys()
{
    static std::mutex mutex;
    static std::vector<std::string> keys;
    static bool cached = false;
    std::lock_guard<std::mutex> guard(mutex);
    if (cached)
        return keys;
    std::vector<std::string> read = GetBranding().AlternativeInterfaceIDKeys();
    if (GetBrandingControl()->Installed() != nullptr) {
        keys = read;
        cached = true;
    }
    return read;
}

} // namespace

GenTLInterface::GenTLInterface(const SmartPointer<InterfaceTag>& tag)
    : itf_tag(tag), itf_id(tag ? MakeInterfaceID(tag->GetID()) : std::string())
{
    GENTL_ASSERT_TEXT(static_cast<bool>(tag), "itf_tag");
    if (!tag) {
        GENTL_LOG("Assert", kLogLevelInfo, "Interface not fully constructed due to an internal error.");
        MarkInaccessible();
    }
}

GenTLInterface::~GenTLInterface()
{
    GENTL_ASSERT_TEXT(!IsOpen(), "!IsOpen ()");
}

GC_ERROR GenTLInterface::OnOpen()
{
    return OpenInterface();
}

GC_ERROR GenTLInterface::OnClose()
{
    CloseInterface();
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLInterface::OpenInterface()
{
    return GC_ERR_SUCCESS;
}
void GenTLInterface::CloseInterface() {}

GC_ERROR GenTLInterface::GetCustomInterfaceInfo(INTERFACE_INFO_CMD, INFO_DATATYPE*, void*, size_t*)
{
    return ReportError(GC_ERR_NOT_IMPLEMENTED, kUnknownInfoCommand);
}

std::string GenTLInterface::GetDisplayName()
{
    ScopedLock guard(*GetLock());
    if (!itf_tag)
        return std::string();
    const std::string tag_name = itf_tag->GetDisplayName();
    std::string name = GetBranding().InterfaceDisplayName(itf_tag->GetID(), tag_name);
    if (name.empty())
        name = tag_name + " (" + itf_id + ")";
    return name;
}

GC_ERROR GenTLInterface::GetInterfaceInfo(INTERFACE_INFO_CMD cmd, INFO_DATATYPE* type, void* buffer,
                                          size_t* size)
{
    ScopedLock guard(*GetLock());
    switch (cmd) {
    case INTERFACE_INFO_ID:
        return WriteInfoString(type, buffer, size, itf_id);
    case INTERFACE_INFO_DISPLAYNAME:
        return WriteInfoString(type, buffer, size, GetDisplayName());
    case INTERFACE_INFO_TLTYPE:
        return WriteInfoString(type, buffer, size, GetBranding().TLType());
    default:
        break;
    }
    if (cmd >= INTERFACE_INFO_CUSTOM_ID)
        return GetCustomInterfaceInfo(cmd, type, buffer, size);
    return ReportError(GC_ERR_NOT_IMPLEMENTED, kUnknownInfoCommand);
}

bool GenTLInterface::IsSameInterface(const SmartPointer<InterfaceTag>& candidate)
{
    if (!candidate)
        return false;
    ScopedLock guard(*GetLock());
    return itf_tag && itf_tag->IsSameInterface(*candidate);
}

bool GenTLInterface::MatchesAlternativeKey(const std::string& key, const std::string& value)
{
    const std::vector<std::string> keys = AlternativeInterfaceKeys();
    if (std::find(keys.begin(), keys.end(), key) == keys.end())
        return false;
    ScopedLock guard(*GetLock());
    return itf_tag && itf_tag->MatchesAlternativeKey(key, value);
}

} // namespace GenTLCore
