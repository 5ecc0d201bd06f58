#pragma once
// Bringing the GenTL framework to life in a process: the three start-up objects (branding control,
// logger initialiser, thread-local error control), the product's branding and library made by the
// product's two factories, the direct service over the library and, when the branding's call-trace
// variable exists at load, the tracing service around it.  The exported functions call the public
// service this configuration returns.
//
// The library is linked so that it is never unloaded before the process exits, and at process exit
// nothing is torn down (consumer threads may still be running).  ReleaseCoreStatics tears down only when
// it is called while the process is not exiting, which tests do.

#include <cstdint>

#include "vezer_izov/api/GenTLSrv.h"
#include "vezer_izov/modules/GenTLLibrary.h"
#include "vezer_izov/runtime/ErrorHandling.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/SmartPointers.h"

namespace GenTLCore {

struct GenTLCoreConfig {
    SmartPointer<GenTLBranding> (*fn_create_branding)() = nullptr;
    SmartPointer<GenTLLibrary> (*fn_create_library)() = nullptr;
    // Optional extra start-up object of the product; null result fails the configuration.
    StaticInitializationHelper* (*fn_create_init_control)(TLSControl*, BrandingControl*) = nullptr;

    bool IsValid() const noexcept { return fn_create_branding != nullptr && fn_create_library != nullptr; }
};

// Makes the start-up objects exist (the first of possibly several users creates them).
void AcquireCoreStatics();
// Drops one user; the last one shuts down and deletes the services and the start-up objects, unless the
// process is exiting.
void ReleaseCoreStatics();
// The one-time configuration; the public service, or null when none was built.  std::bad_alloc while the
// product objects and the services are made removes what was made and is passed on.
GenTLSrv* ConfigureGenTLCore(const GenTLCoreConfig& config);
// Set when the process exits: from then on ReleaseCoreStatics leaves everything as it is.
void MarkProcessExiting() noexcept;

// The direct service and the tracing service of the configuration (null when not made); for tests.
GenTLSrv* ConfiguredDirectService() noexcept;
GenTLSrv* ConfiguredTracingService() noexcept;

// The product's factories, defined by the product's part of the library.
SmartPointer<GenTLBranding> CreateProductBranding();
SmartPointer<GenTLLibrary> CreateProductLibrary();

} // namespace GenTLCore
