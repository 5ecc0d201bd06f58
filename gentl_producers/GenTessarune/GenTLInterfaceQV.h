#pragma once
// The product's one interface module, the one through which the sensors are found.  For now it is the
// framework's interface over the product's interface tag and finds no device; device discovery, the
// probe by IP address and the interface's network registers belong here.

#include "vezer_izov/modules/GenTLInterface.h"
#include "vezer_izov/runtime/SmartPointers.h"

namespace GenTLCore::Quorvel {

class GenTLInterfaceQV : public GenTLInterface {
public:
    explicit GenTLInterfaceQV(const SmartPointer<InterfaceTag>& tag);
    ~GenTLInterfaceQV() override;
};

} // namespace GenTLCore::Quorvel
