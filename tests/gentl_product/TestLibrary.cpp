/*
 * Records each framework call by name before answering from the matching switch, so refused and
 * throwing calls appear in the list too.
 */
#include "tests/gentl_product/TestLibrary.h"

#include <new>

namespace gentl_test {

TestLibrary::TestLibrary() = default;

TestLibrary::~TestLibrary()
{
    // Done here because virtual calls made by CloseLib reach this class's overrides only until
    // this destructor ends.
    if (IsInitialized())
        CloseLib();
}

bool TestLibrary::UsesGlobalLock()
{
    calls.push_back("UsesGlobalLock");
    return uses_global_lock;
}

bool TestLibrary::InitTLSpecific()
{
    calls.push_back("InitTLSpecific");
    return init_ok;
}

bool TestLibrary::CloseTLSpecific()
{
    calls.push_back("CloseTLSpecific");
    return close_ok;
}

void TestLibrary::OnInitialized()
{
    calls.push_back("OnInitialized");
}

GenTLCore::SmartPointer<GenTLCore::GenTLSystem> TestLibrary::CreateSystem()
{
    calls.push_back("CreateSystem");
    // Cleared first, so a null or throwing creation does not leave System() pointing at an earlier
    // system.
    system_ = nullptr;
    if (create_throws)
        throw std::bad_alloc();
    if (create_null)
        return GenTLCore::SmartPointer<GenTLCore::GenTLSystem>();
    GenTLCore::SmartPointer<TestSystem> system(new TestSystem());
    // A plain pointer that does not keep the system alive; the returned smart pointer does.
    system_ = system.Get();
    if (on_system_created)
        on_system_created(*system);
    return system;
}

} // namespace gentl_test
