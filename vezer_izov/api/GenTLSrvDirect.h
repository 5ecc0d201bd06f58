#pragma once
// The service that does the work behind the exported GenTL functions.  For each call it resolves the
// caller's handles in the library's handle pool, takes the locks the call needs, calls the operation of
// the module object behind the handle and registers the children it opens in the pool (or removes the
// closed ones).  It keeps no state of its own besides the library: every call resolves its handles
// afresh, and the reference a look-up hands out keeps the object alive for the whole call.
//
// Lock order: the library lock first, then an object's own lock; this layer never takes the library lock
// while it holds an object lock.  A device's lock may be held by a register access that waits for the
// sensor, so no call waits for it with the library lock held: a port request, an event's registration or
// unregistration and a data stream's open, which need both at once, let the library lock go while the
// module's lock is taken, wait for the module's lock alone and then take both again.

#include "vezer_izov/api/GenTLSrv.h"
#include "vezer_izov/modules/GenTLLibrary.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/SmartPointers.h"

namespace GenTLCore {

class GenTLSrvDirect : public GenTLSrv {
public:
    // The library must not be null (internal error).  close_on_unload: whether the destructor closes a
    // library the consumer left initialized.
    GenTLSrvDirect(const SmartPointer<GenTLLibrary>& library, bool close_on_unload);
    // Closes a still initialized library when close_on_unload, else keeps it initialized and alive for
    // the rest of the process.
    ~GenTLSrvDirect() override;

#define GENTL_SRV_DIRECT_DECLARE_OPERATION(name, params, args) GC_ERROR name params override;
    GENTL_FUNCTION_TABLE(GENTL_SRV_DIRECT_DECLARE_OPERATION)
#undef GENTL_SRV_DIRECT_DECLARE_OPERATION

    const SmartPointer<GenTLLibrary>& Library() const noexcept
    {
        return library_;
    }

private:
    // Resolves `handle` as a T through the pool and runs `call` on it; a handle that is not a live T
    // answers the pool's error and `call` does not run.  The reference the look-up hands out keeps the
    // object alive while `call` runs, even if another thread closes its handle meanwhile.
    template <class T, class Call> GC_ERROR WithObject(void* handle, Call&& call)
    {
        SmartPointer<T> object;
        if (const GC_ERROR err = library_->Lookup(handle, object); err != GC_ERR_SUCCESS)
            return err;
        GENTL_ASSERT_TEXT(static_cast<bool>(object), "object");
        return call(*object);
    }

    SmartPointer<GenTLLibrary> library_;
    bool close_on_unload_;
};

} // namespace GenTLCore
