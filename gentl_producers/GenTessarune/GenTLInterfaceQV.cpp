#include "gentl_producers/GenTessarune/GenTLInterfaceQV.h"

namespace GenTLCore::Quorvel {

GenTLInterfaceQV::GenTLInterfaceQV(const SmartPointer<InterfaceTag>& tag) : GenTLInterface(tag) {}

GenTLInterfaceQV::~GenTLInterfaceQV() = default;

GC_ERROR GenTLInterfaceQV::DiscoverDevices(std::vector<SmartPointer<DeviceTag>>&, uint64_t)
{
    return GC_ERR_SUCCESS;
}

GC_ERROR GenTLInterfaceQV::ProbeSpecificDevice(const std::string&, const std::string&,
                                               SmartPointer<DeviceTag>&)
{
    return GC_ERR_SUCCESS;
}

SmartPointer<GenTLLocalDevice> GenTLInterfaceQV::CreateDevice(const SmartPointer<DeviceTag>&)
{
    return SmartPointer<GenTLLocalDevice>();
}

} // namespace GenTLCore::Quorvel
