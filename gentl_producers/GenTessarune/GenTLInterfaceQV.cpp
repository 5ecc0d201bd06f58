#include "gentl_producers/GenTessarune/GenTLInterfaceQV.h"

namespace GenTLCore::Quorvel {

GenTLInterfaceQV::GenTLInterfaceQV(const SmartPointer<InterfaceTag>& tag) : GenTLInterface(tag) {}

GenTLInterfaceQV::~GenTLInterfaceQV() = default;

} // namespace GenTLCore::Quorvel
