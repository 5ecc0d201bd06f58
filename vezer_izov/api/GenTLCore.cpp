/*
 * Builds the process's GenTL service once and takes it down when the last user leaves.
 * AcquireCoreStatics must run before ConfigureGenTLCore, which gives null if a start-up object is
 * missing. The configuration puts the library behind a direct service, may wrap that in a tracing
 * one, and hands the branding to the start-up objects. The state is held in plain global pointers
 * that this code owns; only the two counters and the exit flag are atomic, so the pointers
 * themselves have no protection against concurrent configuring and releasing.
 */
#include "vezer_izov/api/GenTLCore.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "vezer_izov/api/GenTLSrvDirect.h"
#include "vezer_izov/api/GenTLSrvLogged.h"
#include "vezer_izov/runtime/Logger.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace GenTLCore {

namespace {

std::atomic<uint32_t> g_startup_users{0};
// Never reset, not even by ReleaseCoreStatics: a process gets one configuration attempt, and a
// failed one uses it up too.
std::atomic<uint32_t> g_configurations{0};
std::atomic<bool> g_process_exiting{false};

BrandingControl* g_branding_control = nullptr;
LoggerInit* g_logger_init = nullptr;
TLSControl* g_tls_control = nullptr;
StaticInitializationHelper* g_extra_control = nullptr;

GenTLSrvDirect* g_direct_srv = nullptr;
GenTLSrvLogged* g_tracing_srv = nullptr;
// An alias of one of the two services above, not an owner; deleting it as well would delete a
// service twice.
GenTLSrv* g_public_srv = nullptr;

bool HaveStartupObjects() noexcept
{
    // The product's extra control is left out because it is optional and made later.
    return g_logger_init != nullptr && g_tls_control != nullptr && g_branding_control != nullptr;
}

} // namespace

void AcquireCoreStatics()
{
    // fetch_add returns the old count, so only the step from 0 to 1 goes on to create the objects.
    if (g_startup_users.fetch_add(1) + 1 != 1)
        return;
    try {
        g_branding_control = GetBrandingControl();
        g_logger_init = GetLoggerInit();
        g_tls_control = GetTLSControl();
    } catch (const std::bad_alloc&) {
        // The missing objects stay null; the configuration then builds no service.
    }
    GENTL_ASSERT_TEXT(HaveStartupObjects(),
                      "logging_init_control && error_handling_init_control && branding_init_control");
}

GenTLSrv* ConfigureGenTLCore(const GenTLCoreConfig& config)
{
    if (g_configurations.fetch_add(1) != 0) {
        GENTL_ASSERT_TEXT(false, "false && \"GenTL core configured more than once\"");
        return g_public_srv;
    }
    GENTL_ASSERT_TEXT(HaveStartupObjects(),
                      "logging_init_control && error_handling_init_control && branding_init_control");
    if (!HaveStartupObjects() || !config.IsValid())
        return nullptr;
    if (config.fn_create_init_control != nullptr) {
        try {
            g_extra_control = config.fn_create_init_control(g_tls_control, g_branding_control);
        } catch (const std::bad_alloc&) {
            g_extra_control = nullptr;
        }
        // A factory that runs out of memory and one that returns null end alike: no service is
        // built.
        if (g_extra_control == nullptr)
            return nullptr;
    }
    GENTL_ASSERT_TEXT(config.fn_create_branding && config.fn_create_library,
                      "config.fn_create_branding && config.fn_create_library");
    try {
        SmartPointer<GenTLBranding> brand = config.fn_create_branding();
        SmartPointer<GenTLLibrary> lib = config.fn_create_library();
        g_direct_srv = new GenTLSrvDirect(lib, brand->CloseLibraryOnUnload());
        GENTL_ASSERT_TEXT(static_cast<bool>(brand), "brand");
        // The environment is read here only: setting the variable later changes nothing.
        const std::string trace_variable = brand->CallTraceEnvVar();
        // Existence alone switches tracing on; a variable set to an empty text counts as well.
        if (!trace_variable.empty() && std::getenv(trace_variable.c_str()) != nullptr) {
            g_tracing_srv = new GenTLSrvLogged(g_direct_srv);
            g_public_srv = g_tracing_srv;
        } else {
            g_public_srv = g_direct_srv;
        }
        g_branding_control->Configure(brand);
        g_logger_init->Configure(brand);
        g_tls_control->Configure(brand);
        if (g_extra_control != nullptr)
            g_extra_control->Configure(brand);
    } catch (const std::bad_alloc&) {
        // The wrapper goes before the service it wraps, and deleting a null pointer does nothing.
        // The start-up objects stay until ReleaseCoreStatics.
        delete g_tracing_srv;
        delete g_direct_srv;
        g_tracing_srv = nullptr;
        g_direct_srv = nullptr;
        g_public_srv = nullptr;
        throw;
    }
    GENTL_ASSERT_TEXT(g_public_srv != nullptr, "public_srv");
    return g_public_srv;
}

void ReleaseCoreStatics()
{
    // fetch_sub returns the old count: with two users the first release sees 2 and leaves, the
    // second sees 1 and tears down.
    if (g_startup_users.fetch_sub(1) != 1)
        return;
    if (g_process_exiting.load())
        return;
    // Logging and error recording go off first, so the teardown (a library closed by the direct service
    // included) writes no line and records no last error.
    if (g_logger_init != nullptr)
        g_logger_init->Shutdown();
    if (g_tls_control != nullptr)
        g_tls_control->Shutdown();
    if (g_branding_control != nullptr)
        g_branding_control->Shutdown();
    if (g_extra_control != nullptr)
        g_extra_control->Shutdown();
    // The tracing service leaves the service it wraps alone; both are deleted here.  The branding control
    // goes last, so every branding query stays valid while the services are torn down.
    delete g_tracing_srv;
    g_tracing_srv = nullptr;
    delete g_direct_srv;
    g_direct_srv = nullptr;
    g_public_srv = nullptr;
    delete g_extra_control;
    g_extra_control = nullptr;
    delete g_tls_control;
    g_tls_control = nullptr;
    delete g_logger_init;
    g_logger_init = nullptr;
    delete g_branding_control;
    g_branding_control = nullptr;
}

void MarkProcessExiting() noexcept
{
    // Has to be called before ReleaseCoreStatics, which reads the flag once, ahead of the
    // teardown.
    g_process_exiting.store(true);
}

GenTLSrv* ConfiguredDirectService() noexcept
{
    // Also set when tracing is on, since the tracing service wraps this one.
    return g_direct_srv;
}

GenTLSrv* ConfiguredTracingService() noexcept
{
    return g_tracing_srv;
}

} // namespace GenTLCore
