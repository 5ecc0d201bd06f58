// Prints the register map of a module of the producer as the library builds it, one register a line:
//   <id> <value type> <address in hex> <length> <access mode> <variable size 0 or 1>
// (value types and access modes as numbers of the register definitions).  The form check compares the
// register nodes of the module's GenApi document with these rows.  The remote device's map is built over
// a sensor interface without a sensor: building it sends nothing that must succeed.
//
// Usage: print_register_rows system|remote|stream

#include <cstdio>
#include <cstring>

#include "gentl_producers/GenTessarune/DeviceTagQV.h"
#include "gentl_producers/GenTessarune/GenTLDataStreamQV.h"
#include "gentl_producers/GenTessarune/GenTLLibraryQV.h"
#include "gentl_producers/GenTessarune/GenTLRemoteDeviceQV.h"
#include "gentl_producers/GenTessarune/GenTLSystemQV.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/GenTLRegisterMap.h"

namespace {

using namespace GenTLCore;

// Prints every register of a finished map, fillers left out.
template <class Module> class RegisterWalk : public Module {
public:
    using Module::Module;

    void Print()
    {
        for (uint64_t address = this->RegMapStart(); address < this->RegMapEnd();) {
            const Register* reg = this->FindRegister(address);
            if (reg == nullptr || reg->size == 0)
                break;
            // Fillers close the gaps between registers and are no part of the map's answers.
            if (reg->IsValid())
                std::printf("%u %d 0x%llX %llu %d %d\n", reg->id, reg->type,
                            static_cast<unsigned long long>(reg->address),
                            static_cast<unsigned long long>(reg->size), reg->access_mode,
                            reg->variable_size ? 1 : 0);
            address = reg->address + reg->size;
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    const bool system = argc == 2 && std::strcmp(argv[1], "system") == 0;
    const bool remote = argc == 2 && std::strcmp(argv[1], "remote") == 0;
    const bool stream = argc == 2 && std::strcmp(argv[1], "stream") == 0;
    if (!system && !remote && !stream) {
        std::fprintf(stderr, "usage: %s system|remote|stream\n", argv[0]);
        return 2;
    }
    GetBrandingControl()->Configure(CreateProductBranding());
    if (system) {
        const SmartPointer<RegisterWalk<Quorvel::GenTLSystemQV>> module(
            new RegisterWalk<Quorvel::GenTLSystemQV>());
        module->FinishConstruction();
        module->Print();
    } else if (stream) {
        const SmartPointer<Quorvel::SensorInterface> sensor(new Quorvel::SensorInterface(nullptr));
        const SmartPointer<StreamTag> tag(new Quorvel::StreamTagQV("DEV"));
        const SmartPointer<RegisterWalk<Quorvel::GenTLDataStreamQV>> module(
            new RegisterWalk<Quorvel::GenTLDataStreamQV>(tag, sensor));
        module->FinishConstruction();
        module->Print();
    } else {
        const SmartPointer<Quorvel::SensorInterface> sensor(new Quorvel::SensorInterface(nullptr));
        const SmartPointer<DeviceTag> tag(new Quorvel::DeviceTagQV());
        const SmartPointer<RegisterWalk<Quorvel::GenTLRemoteDeviceQV>> module(
            new RegisterWalk<Quorvel::GenTLRemoteDeviceQV>(tag, sensor));
        module->FinishConstruction();
        module->Print();
    }
    GetBrandingControl()->Configure(SmartPointer<GenTLBranding>());
    return 0;
}
