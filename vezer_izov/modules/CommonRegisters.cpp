/*
 * Serves the registers shared by the modules, numbered relative to `first`. Table places the rows
 * in Offset order, and Read and Write turn an id back into its offset, so the enum order fixes the
 * ids. A false return leaves the outputs untouched and lets the caller try other registers.
 */
#include "vezer_izov/modules/CommonRegisters.h"

#include "vezer_izov/runtime/GenTLRegMapPort.h"

namespace GenTLCore {

namespace {

enum Offset : uint32_t { kMagicReadZero, kPersistenceStart, kPersistenceEnd, kStreamingStart, kStreamingEnd };

} // namespace

std::vector<RegisterDef> CommonRegisters::Table() const
{
    return {
        {first + kMagicReadZero, kRegTypeUInt32, 0x0F000000, 4, kRegAccessRO, false},
        {first + kPersistenceStart, kRegTypeUInt32, 0x0E000000, 4, kRegAccessWO, false},
        {first + kPersistenceEnd, kRegTypeUInt32, 0x0E000004, 4, kRegAccessWO, false},
        {first + kStreamingStart, kRegTypeUInt32, 0x0E000008, 4, kRegAccessWO, false},
        {first + kStreamingEnd, kRegTypeUInt32, 0x0E00000C, 4, kRegAccessWO, false},
    };
}

bool CommonRegisters::Read(uint32_t id, uint32_t& value) const
{
    if (id != first + kMagicReadZero)
        return false;
    value = 0;
    return true;
}

bool CommonRegisters::Write(GenTLModule& module, uint32_t id, GC_ERROR& result) const
{
    // Wraps to a large value for an id below `first`; the `id < first` test rejects that case.
    // With `first` 100, id 103 gives offset 3, streaming start.
    const uint32_t offset = id - first;
    if (id < first || offset == kMagicReadZero || offset > kStreamingEnd)
        return false;
    result = GC_ERR_SUCCESS;
    if (offset == kPersistenceStart)
        result = module.StartFeaturePersistence();
    else if (offset == kPersistenceEnd)
        module.EndFeaturePersistence();
    else if (offset == kStreamingStart)
        result = module.StartRegisterStreaming();
    else
        module.EndRegisterStreaming();
    return true;
}

} // namespace GenTLCore
