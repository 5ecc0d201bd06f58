#pragma once
// The product's library object and the two factories through which the framework obtains the product.
//
// The framework's library keeps the handle pool and carries out GCInitLib and GCCloseLib; the product
// only says that no process-wide named lock is wanted, has nothing of its own to set up or tear down,
// and creates its system at every GCInitLib.  The object keeps no state, so any number of init and close
// pairs behave alike.
//
// Start-up: the static initialiser of the exported GenTL functions hands the framework's one-time
// configuration these two factories, the branding's first, the library's second, and no start-up object
// of the product's own.  Each is called once per process; an allocation failure is thrown as
// std::bad_alloc.  While the library object is built the product branding is not installed yet, and
// nothing in its construction depends on a product answer.

#include "vezer_izov/modules/GenTLLibrary.h"
#include "vezer_izov/modules/GenTLSystem.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/SmartPointers.h"

namespace GenTLCore::Quorvel {

class GenTLLibraryQV : public GenTLLibrary {
public:
    ~GenTLLibraryQV() override;

    bool UsesGlobalLock() override;
    bool InitTLSpecific() override;
    bool CloseTLSpecific() override;
    void OnInitialized() override;
    // A new GenTLSystemQV; only one system lives at a time, the framework closes the old one first.
    SmartPointer<GenTLSystem> CreateSystem() override;
};

} // namespace GenTLCore::Quorvel

namespace GenTLCore {

// A new GenTLBrandingQV.
SmartPointer<GenTLBranding> CreateProductBranding();
// A new GenTLLibraryQV, constructed but not initialised; a second library object in the process is an
// internal error of the framework's library.
SmartPointer<GenTLLibrary> CreateProductLibrary();

} // namespace GenTLCore
