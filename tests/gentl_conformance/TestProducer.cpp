// The product part of the test producer: a shared library with the framework's exported GenTL functions
// over the test product, named like the real product's branding (its variables, its prefix) so that the
// same consumer programs run against both.  Its system publishes one interface, "IF0".

#include "tests/gentl_product/TestBranding.h"
#include "tests/gentl_product/TestLibrary.h"
#include "tests/gentl_product/TestTags.h"
#include "vezer_izov/api/GenTLCore.h"

namespace GenTLCore {

SmartPointer<GenTLBranding> CreateProductBranding()
{
    SmartPointer<gentl_test::TestBranding> branding(new gentl_test::TestBranding());
    branding->call_trace_env_var = "DEZOZUZORO_LOGGING";
    branding->log_level_env_var = "DEZOZUZORO_LOG_LEVEL";
    branding->id_prefix = "DEZOZUZORO";
    return branding;
}

SmartPointer<GenTLLibrary> CreateProductLibrary()
{
    SmartPointer<gentl_test::TestLibrary> library(new gentl_test::TestLibrary());
    library->on_system_created = [](gentl_test::TestSystem& system) {
        system.SetSteady({SmartPointer<InterfaceTag>(new gentl_test::TestInterfaceTag("IF0"))});
    };
    return library;
}

} // namespace GenTLCore
