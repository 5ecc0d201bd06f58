#pragma once
// The service behind the exported GenTL functions: one operation per function, in the order of the
// function table, each with that function's arguments and its GC_ERROR result.  The exported functions
// call the one public service; layers such as the call trace wrap another service of the same kind.

#include "vezer_izov/runtime/GenTL.h"

namespace GenTLCore {

class GenTLSrv {
public:
    virtual ~GenTLSrv() = default;

#define GENTL_SRV_DECLARE_OPERATION(name, params, args) virtual GC_ERROR name params = 0;
    GENTL_FUNCTION_TABLE(GENTL_SRV_DECLARE_OPERATION)
#undef GENTL_SRV_DECLARE_OPERATION

protected:
    GenTLSrv() = default;
    GenTLSrv(const GenTLSrv&) = delete;
    GenTLSrv& operator=(const GenTLSrv&) = delete;
};

} // namespace GenTLCore
