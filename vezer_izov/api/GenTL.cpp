// The 64 exported GenTL functions and the static initialisers that configure the framework at load.
//
// Each export hands its arguments unchanged to the operation of the same name of the public service and
// returns its result.  No exception leaves an export: std::bad_alloc becomes GC_ERR_OUT_OF_MEMORY, any
// other exception GC_ERR_ERROR, each with a log line and as the thread's last error.
//
// This file is part of the producer library only (the library archive goes in whole there); nothing else
// refers to it, so programs that link the framework for their own purposes get no start-up of their own.

#include <cstdlib>
#include <new>
#include <string_view>

#include "vezer_izov/api/GenTLCore.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTL.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace {

// Written once during static initialisation, before any export can be called; read without a lock.
GenTLCore::GenTLSrv* g_srv = nullptr;

// The framework's own initialiser: runs first and makes the start-up objects.  At process exit nothing is
// torn down: the library is never unloaded earlier, and consumer threads may still be inside it.
struct CoreStaticsUser {
    CoreStaticsUser()
    {
        GenTLCore::AcquireCoreStatics();
        std::atexit([] {
            GenTLCore::MarkProcessExiting();
            GenTLCore::ReleaseCoreStatics();
        });
    }
};
__attribute__((init_priority(101))) CoreStaticsUser g_core_statics_user;

// The exports' initialiser: the product's factories, the configuration, the public service.
struct ExportsConfiguration {
    ExportsConfiguration()
    {
        GenTLCore::GenTLCoreConfig config;
        config.fn_create_branding = &GenTLCore::CreateProductBranding;
        config.fn_create_library = &GenTLCore::CreateProductLibrary;
        g_srv = GenTLCore::ConfigureGenTLCore(config);
        GENTL_ASSERT_TEXT(g_srv != nullptr, "srv");
    }
};
__attribute__((init_priority(102))) ExportsConfiguration g_exports_configuration;

GenTLCore::GenTLSrv* Service() noexcept
{
    GenTLCore::GenTLSrv* srv = g_srv;
    if (srv == nullptr) {
        GENTL_ASSERT_TEXT(false, "srv");
        srv = g_srv;
    }
    return srv;
}

GC_ERROR OutOfMemory() noexcept
{
    // A step answers a shortage it can meet itself; one that reaches the barrier was missed.
    GenTLCore::CountGuardedFault(GenTLCore::GuardedFault::kEscapedCall);
    return GenTLCore::ReportError(GC_ERR_OUT_OF_MEMORY, "Out of memory while serving a GenTL call");
}

GC_ERROR UnexpectedException() noexcept
{
    GenTLCore::CountGuardedFault(GenTLCore::GuardedFault::kEscapedCall);
    return GenTLCore::ReportError(GC_ERR_ERROR,
                                  "Internal error: unexpected exception while serving a GenTL call");
}

} // namespace

#define GENTL_DEFINE_EXPORT(name, params, args)                                                              \
    GC_ERROR GC_CALLTYPE name params                                                                         \
    {                                                                                                        \
        GenTLCore::GenTLSrv* const srv = Service();                                                          \
        if (srv == nullptr)                                                                                  \
            return std::string_view(#name) == "GCInitLib" ? GC_ERR_ERROR : GC_ERR_NOT_INITIALIZED;           \
        try {                                                                                                \
            return srv->name args;                                                                           \
        } catch (const std::bad_alloc&) {                                                                    \
            return OutOfMemory();                                                                            \
        } catch (...) {                                                                                      \
            return UnexpectedException();                                                                    \
        }                                                                                                    \
    }
GENTL_FUNCTION_TABLE(GENTL_DEFINE_EXPORT)
#undef GENTL_DEFINE_EXPORT
