#include "gentl_producers/GenTessarune/GenTLRemoteDeviceQV.h"

#include <iterator>
#include <new>
#include <string>

#include "gentl_producers/GenTessarune/CommandResult.h"
#include "gentl_producers/GenTessarune/FeatureRegisters.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore::Quorvel {

static_assert(std::size(FeatureRegisterTable::kRows) == GenTLRemoteDeviceQV::kCustomRegisterCount);
static_assert(FeatureRegisterTable::kFirstId == GenTLRemoteDeviceQV::kFirstCustomRegisterId);

namespace {

// Entries of the selector tables: trigger 0 (FrameStart) and 1 (acquisition active), lines 1 to 4,
// coordinates 0 to 2 (A, B, C).
constexpr int64_t kFirstTrigger = 0;
constexpr int64_t kLastTrigger = 1;
constexpr int64_t kFirstLine = 1;
constexpr int64_t kLastLine = 4;
constexpr int64_t kFirstCoordinate = 0;
constexpr int64_t kLastCoordinate = 2;

GC_ERROR RefuseSelector(const char* selector, int32_t value, int64_t first, int64_t last)
{
    // The register reads the selector back as unsigned; the text names it the same way.
    try {
        return ReportError(GC_ERR_INVALID_PARAMETER,
                           std::string("Register access refused: ") + selector + " holds " +
                               std::to_string(static_cast<uint32_t>(value)) + ", which selects no entry (" +
                               std::to_string(first) + " to " + std::to_string(last) + ")");
    } catch (const std::bad_alloc&) {
        return ReportError(GC_ERR_INVALID_PARAMETER, "Register access refused: selector out of range");
    }
}

GC_ERROR CheckSelectorValue(const char* selector, int32_t value, int64_t first, int64_t last)
{
    return value >= first && value <= last ? GC_ERR_SUCCESS : RefuseSelector(selector, value, first, last);
}

GC_ERROR Unidentified(const char* type, const char* direction)
{
    return ReportError(GC_ERR_ERROR,
                       std::string("Internal error: cannot identify the remote device custom ") + type +
                           " register to be " + direction);
}

GC_ERROR MissingSensor()
{
    return ReportError(GC_ERR_ERROR, "Internal error: the remote device has no sensor interface");
}

// A command-backed read: the command runs, then the cache is answered whatever the code (a failed read
// keeps the last known value), a 64-bit cache as its low 32 bits.
template <typename Cache> GC_ERROR AnswerCache(const CommandResult& result, Cache cache, uint32_t& value)
{
    value = static_cast<uint32_t>(cache);
    return CommandResultToError(result);
}

bool ReadsInteger(CommandKind kind)
{
    return kind == CommandKind::kInt || kind == CommandKind::kIntRead || kind == CommandKind::kInt32 ||
           kind == CommandKind::kInt32Read || kind == CommandKind::kCode012 || kind == CommandKind::kFlag;
}

bool WritesInteger(CommandKind kind)
{
    return kind == CommandKind::kInt || kind == CommandKind::kInt32 || kind == CommandKind::kCode012 ||
           kind == CommandKind::kFlag || kind == CommandKind::kCommand;
}

bool ReadsFloat(CommandKind kind)
{
    return kind == CommandKind::kFloat || kind == CommandKind::kFloatRead ||
           kind == CommandKind::kMicroseconds;
}

bool WritesFloat(CommandKind kind)
{
    return kind == CommandKind::kFloat || kind == CommandKind::kMicroseconds;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Handlers of their own

GC_ERROR FeatureRegisterTable::TriggerModeWrite(S& s, uint32_t value)
{
    return CommandResultToError(s.WriteTriggerMode(value != 0));
}

GC_ERROR FeatureRegisterTable::ChunkScan3dOutputModeRead(S&, uint32_t& value)
{
    value = 1;
    return GC_ERR_SUCCESS;
}

// The adjustment is a command: by the time a read can come, it is done.
GC_ERROR FeatureRegisterTable::AutoAdjustRead(S&, uint32_t& value)
{
    value = 0;
    return GC_ERR_SUCCESS;
}

GC_ERROR FeatureRegisterTable::DescriptorRead(S& s, std::vector<uint8_t>& value)
{
    DescriptorParams described;
    value = s.GetGenDCDescriptor(&described);
    if (value.empty()) {
        // The sensor answered a scan size whose byte counts overflow: say so, rather than leave the
        // register map to report a short read.  (The caches are signed: a negative answer shows as one.)
        return ReportError(GC_ERR_IO, "GenDC descriptor: a scan of " +
                                          std::to_string(static_cast<int64_t>(described.width)) + " x " +
                                          std::to_string(static_cast<int64_t>(described.height)) +
                                          " cannot be described");
    }
    return GC_ERR_SUCCESS;
}

GC_ERROR FeatureRegisterTable::SettingsWriteWrite(S& s, const std::string& value)
{
    // The text ends at its first zero byte, for a whole write of the zero-padded register as for a
    // partial one: the padding is no part of the settings, and in an error text it would hide the
    // sensor's reason.
    return CommandResultToError(s.LoadUserSetFromString(value.substr(0, value.find('\0'))));
}

// ---------------------------------------------------------------------------------------------------------
// The remote device

GenTLRemoteDeviceQV::GenTLRemoteDeviceQV(const SmartPointer<DeviceTag>& tag,
                                         const SmartPointer<SensorInterface>& sensor)
    : GenTLVirtualRemoteDevice(tag), shared_state(sensor)
{
    GENTL_ASSERT_TEXT(static_cast<bool>(shared_state), "shared_state");
}

GenTLRemoteDeviceQV::~GenTLRemoteDeviceQV()
{
    shared_state.Reset();
}

const std::vector<RegisterDef>& GenTLRemoteDeviceQV::RegisterTable()
{
    static const std::vector<RegisterDef> table = [] {
        std::vector<RegisterDef> defs;
        for (const FeatureRegister& row : FeatureRegisterTable::kRows)
            defs.push_back({row.id, row.type, row.address, row.length, row.access, row.variable_size});
        return defs;
    }();
    return table;
}

void GenTLRemoteDeviceQV::DefineTLRegisters()
{
    AddRegisters(RegisterTable());
}

GC_ERROR GenTLRemoteDeviceQV::CheckSelector(RegisterSelector selector)
{
    SensorInterface& s = *shared_state;
    switch (selector) {
    case RegisterSelector::kTrigger:
        return CheckSelectorValue("TriggerSelector", s.GetTriggerSelector(), kFirstTrigger, kLastTrigger);
    case RegisterSelector::kLine:
        return CheckSelectorValue("LineSelector", s.GetLineSelector(), kFirstLine, kLastLine);
    case RegisterSelector::kCoordinate:
        return CheckSelectorValue("Scan3dCoordinateSelector", s.GetScan3dCoordinateSelector(),
                                  kFirstCoordinate, kLastCoordinate);
    case RegisterSelector::kNone:
        break;
    }
    return GC_ERR_SUCCESS;
}

// Every typed access starts here: the row of the id must serve the access's type and direction (through a
// handler of its own or its plain command), otherwise the access is unidentified; and the selector the row
// depends on must name an entry of its table.
GC_ERROR GenTLRemoteDeviceQV::Admit(uint32_t id, bool (*serves)(const FeatureRegister&), const char* type,
                                    const char* direction, const FeatureRegister*& row)
{
    if (!shared_state)
        return MissingSensor();
    row = FeatureRegisterTable::Find(id);
    if (row == nullptr || !serves(*row))
        return Unidentified(type, direction);
    return CheckSelector(row->selector);
}

GC_ERROR GenTLRemoteDeviceQV::ReadCustomUInt32(uint32_t id, uint32_t& value)
{
    const FeatureRegister* row = nullptr;
    const auto serves = [](const FeatureRegister& r) {
        return r.handlers.read_uint || ReadsInteger(r.command.kind);
    };
    if (const GC_ERROR refused = Admit(id, serves, "uint32", "read", row); refused != GC_ERR_SUCCESS)
        return refused;
    if (row->handlers.read_uint != nullptr)
        return row->handlers.read_uint(*shared_state, value);
    const CommandResult result = shared_state->Read(row->command);
    return AnswerCache(result, shared_state->CachedInteger(row->command), value);
}

GC_ERROR GenTLRemoteDeviceQV::ReadCustomFloat32(uint32_t id, float& value)
{
    const FeatureRegister* row = nullptr;
    const auto serves = [](const FeatureRegister& r) {
        return r.handlers.read_float || ReadsFloat(r.command.kind) ||
               r.command.kind == CommandKind::kLimitQuery;
    };
    if (const GC_ERROR refused = Admit(id, serves, "float", "read", row); refused != GC_ERR_SUCCESS)
        return refused;
    if (row->handlers.read_float != nullptr)
        return row->handlers.read_float(*shared_state, value);
    if (row->command.kind == CommandKind::kLimitQuery) {
        // The limits are read fresh and never fail: a failed query answers the last value read.
        value = shared_state->ReadLimit(row->command);
        return GC_ERR_SUCCESS;
    }
    const CommandResult result = shared_state->Read(row->command);
    value = shared_state->CachedFloat(row->command);
    return CommandResultToError(result);
}

GC_ERROR GenTLRemoteDeviceQV::ReadCustomString(uint32_t id, std::string& value)
{
    const FeatureRegister* row = nullptr;
    const auto serves = [](const FeatureRegister& r) {
        return r.handlers.read_text || r.command.kind == CommandKind::kTextRead;
    };
    if (const GC_ERROR refused = Admit(id, serves, "string", "read", row); refused != GC_ERR_SUCCESS)
        return refused;
    if (row->handlers.read_text != nullptr)
        return row->handlers.read_text(*shared_state, value);
    const CommandResult result = shared_state->Read(row->command);
    value = shared_state->CachedText(row->command);
    return CommandResultToError(result);
}

GC_ERROR GenTLRemoteDeviceQV::ReadCustomRaw(uint32_t id, std::vector<uint8_t>& value)
{
    const FeatureRegister* row = nullptr;
    const auto serves = [](const FeatureRegister& r) { return r.handlers.read_raw != nullptr; };
    if (const GC_ERROR refused = Admit(id, serves, "raw", "read", row); refused != GC_ERR_SUCCESS)
        return refused;
    return row->handlers.read_raw(*shared_state, value);
}

GC_ERROR GenTLRemoteDeviceQV::GetCustomVariableSize(uint32_t id, uint64_t& size)
{
    if (!shared_state)
        return MissingSensor();
    const FeatureRegister* row = FeatureRegisterTable::Find(id);
    if (row == nullptr || row->handlers.size == nullptr)
        return ReportError(GC_ERR_ERROR,
                           "Internal error: unexpected variable sized custom register size query");
    return row->handlers.size(*shared_state, size);
}

GC_ERROR GenTLRemoteDeviceQV::WriteCustomUInt32(uint32_t id, uint32_t value)
{
    const FeatureRegister* row = nullptr;
    const auto serves = [](const FeatureRegister& r) {
        return r.handlers.write_uint || WritesInteger(r.command.kind);
    };
    if (const GC_ERROR refused = Admit(id, serves, "uint32", "written", row); refused != GC_ERR_SUCCESS)
        return refused;
    if (row->handlers.write_uint != nullptr)
        return row->handlers.write_uint(*shared_state, value);
    return CommandResultToError(shared_state->Write(row->command, value));
}

GC_ERROR GenTLRemoteDeviceQV::WriteCustomFloat32(uint32_t id, float value)
{
    const FeatureRegister* row = nullptr;
    const auto serves = [](const FeatureRegister& r) { return WritesFloat(r.command.kind); };
    if (const GC_ERROR refused = Admit(id, serves, "float", "written", row); refused != GC_ERR_SUCCESS)
        return refused;
    return CommandResultToError(shared_state->WriteFloat(row->command, value));
}

GC_ERROR GenTLRemoteDeviceQV::WriteCustomString(uint32_t id, const std::string& value)
{
    const FeatureRegister* row = nullptr;
    const auto serves = [](const FeatureRegister& r) { return r.handlers.write_text != nullptr; };
    if (const GC_ERROR refused = Admit(id, serves, "string", "written", row); refused != GC_ERR_SUCCESS)
        return refused;
    return row->handlers.write_text(*shared_state, value);
}

} // namespace GenTLCore::Quorvel
