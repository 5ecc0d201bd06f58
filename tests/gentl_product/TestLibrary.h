#pragma once
// The test product's library object: its set-up and tear-down answers are switchable, CreateSystem may
// give null or run out of memory, and every call of the product part is recorded in order.

#include <functional>
#include <string>
#include <vector>

#include "tests/gentl_product/TestSystem.h"
#include "vezer_izov/modules/GenTLLibrary.h"

namespace gentl_test {

class TestLibrary : public GenTLCore::GenTLLibrary {
public:
    TestLibrary();
    // Closes the library when a test left it initialized.
    ~TestLibrary() override;

    bool UsesGlobalLock() override;
    bool InitTLSpecific() override;
    bool CloseTLSpecific() override;
    void OnInitialized() override;
    // A new TestSystem (configured by on_system_created), null when create_null, std::bad_alloc when
    // create_throws.
    GenTLCore::SmartPointer<GenTLCore::GenTLSystem> CreateSystem() override;

    // The system of the current initialisation (null before).
    TestSystem* System() const { return system_; }

    bool uses_global_lock = false;
    bool init_ok = true;
    bool close_ok = true;
    bool create_null = false;
    bool create_throws = false;
    std::function<void(TestSystem&)> on_system_created;
    // "UsesGlobalLock", "OnInitialized", "InitTLSpecific", "CloseTLSpecific", "CreateSystem", in order.
    std::vector<std::string> calls;

private:
    TestSystem* system_ = nullptr;
};

} // namespace gentl_test
