/*
 * Answers the framework's set-up hooks with constants and its creation hooks with newly allocated
 * objects, handed over in a SmartPointer.
 */
#include "gentl_producers/GenTessarune/GenTLLibraryQV.h"

#include "gentl_producers/GenTessarune/GenTLBrandingQV.h"
#include "gentl_producers/GenTessarune/GenTLSystemQV.h"

namespace GenTLCore::Quorvel {

GenTLLibraryQV::~GenTLLibraryQV() = default;

bool GenTLLibraryQV::UsesGlobalLock()
{
    return false;
}

bool GenTLLibraryQV::InitTLSpecific()
{
    // Nothing is acquired here, so CloseTLSpecific has nothing to undo.
    return true;
}

bool GenTLLibraryQV::CloseTLSpecific()
{
    return true;
}

void GenTLLibraryQV::OnInitialized() {}

SmartPointer<GenTLSystem> GenTLLibraryQV::CreateSystem()
{
    // The library keeps no reference of its own; the system's lifetime rests with the holders of
    // the returned pointer.
    return SmartPointer<GenTLSystem>(new GenTLSystemQV());
}

} // namespace GenTLCore::Quorvel

namespace GenTLCore {

SmartPointer<GenTLBranding> CreateProductBranding()
{
    return SmartPointer<GenTLBranding>(new Quorvel::GenTLBrandingQV());
}

SmartPointer<GenTLLibrary> CreateProductLibrary()
{
    return SmartPointer<GenTLLibrary>(new Quorvel::GenTLLibraryQV());
}

} // namespace GenTLCore
