// Prints the register map of a module of the producer as the library builds it, one register a line:
//   <id> <value type> <address in hex> <length> <access mode>
// (value types and access modes as numbers of the register definitions).  The form check compares the
// register nodes of the module's GenApi document with these rows.
//
// Usage: print_register_rows system

#include <cstdio>
#include <cstring>

#include "gentl_producers/GenTessarune/GenTLLibraryQV.h"
#include "gentl_producers/GenTessarune/GenTLSystemQV.h"
#include "vezer_izov/runtime/GenTLBranding.h"
#include "vezer_izov/runtime/GenTLRegisterMap.h"

namespace {

using namespace GenTLCore;

// The product system with its finished register map open to reading.
class RegisterWalk : public Quorvel::GenTLSystemQV {
public:
    void Print()
    {
        for (uint64_t address = RegMapStart(); address < RegMapEnd();) {
            const Register* reg = FindRegister(address);
            if (reg == nullptr || reg->size == 0)
                break;
            // Fillers close the gaps between registers and are no part of the map's answers.
            if (reg->IsValid())
                std::printf("%u %d 0x%llX %llu %d\n", reg->id, reg->type,
                            static_cast<unsigned long long>(reg->address),
                            static_cast<unsigned long long>(reg->size), reg->access_mode);
            address = reg->address + reg->size;
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || std::strcmp(argv[1], "system") != 0) {
        std::fprintf(stderr, "usage: %s system\n", argv[0]);
        return 2;
    }
    GetBrandingControl()->Configure(CreateProductBranding());
    {
        const SmartPointer<RegisterWalk> system(new RegisterWalk());
        system->FinishConstruction();
        system->Print();
    }
    GetBrandingControl()->Configure(SmartPointer<GenTLBranding>());
    return 0;
}
