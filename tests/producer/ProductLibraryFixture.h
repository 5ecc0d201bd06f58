#pragma once
// The product's library as the start-up makes it (both factories, then the branding installed), with the
// steps of GCInitLib, TLOpen and TLUpdateInterfaceList that the tests drive through the framework.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "gentl_producers/GenTessarune/GenTLLibraryQV.h"
#include "vezer_izov/modules/GenTLLibrary.h"
#include "vezer_izov/modules/GenTLSystem.h"
#include "vezer_izov/runtime/GenTLBranding.h"

namespace producer_test {

// The GenTL id of the product's one interface.
inline constexpr const char* kInterfaceID = "DEZOZUZORO_ITF_Interface";

// The library and its system module, for a fixture or for a test's object of its own.
class ProductLibraryHost {
public:
    ProductLibraryHost() : library_(GenTLCore::CreateProductLibrary())
    {
        GenTLCore::GetBrandingControl()->Configure(GenTLCore::CreateProductBranding());
    }
    ~ProductLibraryHost()
    {
        if (library_->IsInitialized())
            library_->CloseLib();
        GenTLCore::GetBrandingControl()->Configure(GenTLCore::SmartPointer<GenTLCore::GenTLBranding>());
    }

    // GCInitLib and TLOpen.
    void InitAndOpen()
    {
        ASSERT_EQ(library_->InitLib(), GC_ERR_SUCCESS);
        GenTLCore::SmartPointer<GenTLCore::GenTLSystem> system;
        ASSERT_EQ(library_->SysOpen(system), GC_ERR_SUCCESS);
        ASSERT_EQ(library_->Register(system, GENTL_INVALID_HANDLE, &hsys_), GC_ERR_SUCCESS);
        system_ = system.Get();
    }

    std::string LibText(TL_INFO_CMD cmd)
    {
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        char buffer[1024] = {};
        size_t size = sizeof buffer;
        EXPECT_EQ(library_->GetLibInfo(cmd, &type, buffer, &size), GC_ERR_SUCCESS) << cmd;
        EXPECT_EQ(type, INFO_DATATYPE_STRING) << cmd;
        return buffer;
    }

    // TLUpdateInterfaceList.
    bool UpdateInterfaceList(uint64_t timeout_ms)
    {
        bool changed = false;
        EXPECT_EQ(system_->UpdatePublishedInterfaceList(&changed, timeout_ms), GC_ERR_SUCCESS);
        return changed;
    }

    uint32_t NumInterfaces()
    {
        uint32_t count = 99;
        EXPECT_EQ(system_->GetNumInterfaces(&count), GC_ERR_SUCCESS);
        return count;
    }

    std::string InterfaceIdAt(uint32_t index)
    {
        char buffer[256] = {};
        size_t size = sizeof buffer;
        EXPECT_EQ(system_->GetInterfaceID(index, buffer, &size), GC_ERR_SUCCESS);
        return buffer;
    }

    GenTLCore::SmartPointer<GenTLCore::GenTLLibrary> library_;
    void* hsys_ = nullptr;
    GenTLCore::GenTLSystem* system_ = nullptr;
};

class ProductLibrary : public testing::Test, protected ProductLibraryHost {};

} // namespace producer_test
