// The system document in a GenApi engine (Aravis) over the system module's own port, in process (the
// suite is in SystemDocumentSuite.h; the shipped library's program runs it through the exported port
// functions).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/producer/GenApiPortDevice.h"
#include "tests/producer/ProductLibraryFixture.h"
#include "tests/producer/SystemDocumentSuite.h"

namespace {

using genapi_test::SystemDocumentInEngine;

// The product's library in this program, its system module opened as GCInitLib and TLOpen open it.
class InProcessSystem : public genapi_test::SystemSide {
public:
    InProcessSystem() { host_.InitAndOpen(); }
    genapi_test::PortFunctions Port() override { return genapi_test::ModulePortFunctions(*host_.system_); }
    uint32_t NumInterfaces() override { return host_.NumInterfaces(); }
    // The library is linked into this program, whose file it names.
    std::string FileName() override
    {
        return std::filesystem::read_symlink("/proc/self/exe").filename().string();
    }
    std::string Path() override { return {}; }
    bool Opened() const { return host_.system_ != nullptr; }

private:
    producer_test::ProductLibraryHost host_;
};

INSTANTIATE_TEST_SUITE_P(InProcess, SystemDocumentInEngine,
                         testing::Values(genapi_test::SystemSideCase{
                             "ModulePort",
                             []() -> std::unique_ptr<genapi_test::SystemSide> {
                                 auto side = std::make_unique<InProcessSystem>();
                                 if (!side->Opened())
                                     return nullptr;
                                 return side;
                             }}),
                         genapi_test::SystemSideName);

} // namespace
