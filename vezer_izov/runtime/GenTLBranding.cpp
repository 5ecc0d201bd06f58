#include "vezer_izov/runtime/GenTLBranding.h"

#include <new>

namespace GenTLCore {

StaticInitializationHelper::~StaticInitializationHelper() = default;
void StaticInitializationHelper::Configure(const SmartPointer<GenTLBranding>&) {}
void StaticInitializationHelper::Shutdown() {}

BrandingControl::BrandingControl() = default;

BrandingControl::~BrandingControl()
{
    // Queries stop seeing the branding before it may be deleted with the member below.
    installed_.store(nullptr, std::memory_order_release);
}

void BrandingControl::Configure(const SmartPointer<GenTLBranding>& branding)
{
    // Keep the previous branding alive until the new pointer is published.
    SmartPointer<GenTLBranding> previous = branding_;
    branding_ = branding;
    installed_.store(branding_.Get(), std::memory_order_release);
}

BrandingControl* GetBrandingControl()
{
    // Created on the heap at first use, thread-safely; an allocation failure leaves it to a later call.
    static BrandingControl* const brand_ctrl = new BrandingControl();
    GENTL_ASSERT(brand_ctrl);
    return brand_ctrl;
}

GenTLBranding& GetBranding() noexcept
{
    BrandingControl* ctrl = nullptr;
    try {
        ctrl = GetBrandingControl();
    } catch (const std::bad_alloc&) {
        // Without a control no branding can be installed: the default answers.
    }
    if (ctrl != nullptr) {
        if (GenTLBranding* installed = ctrl->Installed())
            return *installed;
    }
    // Built in place and never destroyed: at process exit consumer threads may still ask.
    alignas(DefaultBranding) static unsigned char default_storage[sizeof(DefaultBranding)];
    static DefaultBranding* const default_branding = new (default_storage) DefaultBranding();
    return *default_branding;
}

} // namespace GenTLCore
