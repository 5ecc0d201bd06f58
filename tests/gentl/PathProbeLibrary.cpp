// A small shared library that holds the runtime, so that a test can load it with dlopen and ask it for
// the producer path: the answer must name this library's file, not the program that loaded it.

#include <string>

#include "vezer_izov/runtime/MiscUtils.h"

extern "C" __attribute__((visibility("default"))) const char* OrtPathProbeProducerPath()
{
    static std::string path;
    path = GenTLCore::GetProducerPath();
    return path.c_str();
}
