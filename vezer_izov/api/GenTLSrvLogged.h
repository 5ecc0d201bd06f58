#pragma once
// The call trace: a service that writes, for every GenTL call, a "Called" line with the call's arguments
// and a "...returned" line with its result and outputs, and passes the call to the service it wraps.
// The lines go to the runtime's log under "TLCall" at level Info, so they are written only from log level
// 4; below it a call costs a read of the level and nothing is formatted.
//
// It adds no behaviour: every argument reaches the wrapped service unchanged, its result comes back
// unchanged, and a line that cannot be built for lack of memory is dropped.  It takes no lock and keeps
// no state; the wrapped service is not owned and outlives it.

#include "vezer_izov/api/GenTLSrv.h"

namespace GenTLCore {

class GenTLSrvLogged : public GenTLSrv {
public:
    explicit GenTLSrvLogged(GenTLSrv* wrapped) noexcept : wrapped_(wrapped) {}
    // Leaves the wrapped service alone.
    ~GenTLSrvLogged() override = default;

#define GENTL_SRV_LOGGED_DECLARE_OPERATION(name, params, args) GC_ERROR name params override;
    GENTL_FUNCTION_TABLE(GENTL_SRV_LOGGED_DECLARE_OPERATION)
#undef GENTL_SRV_LOGGED_DECLARE_OPERATION

private:
    GenTLSrv* wrapped_;
};

} // namespace GenTLCore
