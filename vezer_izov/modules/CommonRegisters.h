#pragma once
// The five registers every module with a port has at the same addresses and with the same behaviour: one
// that always reads zero, and the starts and ends of feature persistence and of register streaming.  Each
// module numbers them from an id of its own; this one table and its handlers serve them all.

#include <cstdint>
#include <vector>

#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/GenTLRegisterMap.h"

namespace GenTLCore {

class GenTLModule;

class CommonRegisters {
public:
    static constexpr uint32_t kCount = 5;

    // The ids run from `first_id` without a gap, in the order of the table.
    explicit constexpr CommonRegisters(uint32_t first_id) : first(first_id) {}

    // The rows for the module's register map: the zero register, persistence start and end, streaming start
    // and end.
    std::vector<RegisterDef> Table() const;
    // A read of the zero register answers 0; false for any other id.
    bool Read(uint32_t id, uint32_t& value) const;
    // A write of one of the four write-only registers runs the module's operation, its code in `result`;
    // false for any other id.  The caller holds the module lock.
    bool Write(GenTLModule& module, uint32_t id, GC_ERROR& result) const;

private:
    uint32_t first;
};

} // namespace GenTLCore
