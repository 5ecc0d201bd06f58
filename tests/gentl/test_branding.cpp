// Branding: every query of the default branding, installation, replacement and removal.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "vezer_izov/runtime/GenTLBranding.h"

namespace {

using GenTLCore::GenTLBranding;
using GenTLCore::GetBranding;
using GenTLCore::GetBrandingControl;
using GenTLCore::SmartPointer;

// Asks the given branding through closures listed next to their names, so that a failing
// expectation tells which query gave the wrong answer. The closures capture b by reference and run
// before this function returns. It takes the branding as a parameter, so it works the same before
// an installation and after a removal.
void ExpectDefaultAnswers(GenTLBranding& b)
{
    const std::vector<std::pair<const char*, std::function<std::string()>>> texts = {
        {"TLType", [&] { return b.TLType(); }},
        {"CallTraceEnvVar", [&] { return b.CallTraceEnvVar(); }},
        {"LogLevelEnvVar", [&] { return b.LogLevelEnvVar(); }},
        {"VendorName", [&] { return b.VendorName(); }},
        {"ModelName", [&] { return b.ModelName(); }},
        {"ProducerVersion", [&] { return b.ProducerVersion(); }},
        {"IDPrefix", [&] { return b.IDPrefix(); }},
        {"CustomDeviceID", [&] { return b.CustomDeviceID("tag", "vendor", "model"); }},
        {"CustomStreamID", [&] { return b.CustomStreamID("dev", "0"); }},
        {"TLDisplayName", [&] { return b.TLDisplayName(); }},
        {"InterfaceDisplayName", [&] { return b.InterfaceDisplayName("itf", "name"); }},
        {"DeviceDisplayName", [&] { return b.DeviceDisplayName("tag", "vendor", "model"); }},
        {"GlobalLockName", [&] { return b.GlobalLockName(); }},
        {"SystemXml", [&] { return b.SystemXml(); }},
        {"InterfaceXml", [&] { return b.InterfaceXml(); }},
        {"LocalDeviceXml", [&] { return b.LocalDeviceXml(); }},
        {"DataStreamXml", [&] { return b.DataStreamXml(); }},
        {"RemoteDeviceXml", [&] { return b.RemoteDeviceXml(); }},
        {"SystemXmlFileName", [&] { return b.SystemXmlFileName(); }},
        {"InterfaceXmlFileName", [&] { return b.InterfaceXmlFileName(); }},
        {"LocalDeviceXmlFileName", [&] { return b.LocalDeviceXmlFileName(); }},
        {"DataStreamXmlFileName", [&] { return b.DataStreamXmlFileName(); }},
        {"RemoteDeviceXmlFileName", [&] { return b.RemoteDeviceXmlFileName(); }},
        {"RemoteDeviceXmlFilePrefix", [&] { return b.RemoteDeviceXmlFilePrefix(); }},
    };
    for (const auto& [name, query] : texts)
        EXPECT_EQ(query(), "") << name;

    const std::vector<std::pair<const char*, std::function<bool()>>> flags = {
        {"MultiPartAware", [&] { return b.MultiPartAware(); }},
        {"CompositeBufferAware", [&] { return b.CompositeBufferAware(); }},
        {"AcquisitionEngineControlFeatures", [&] { return b.AcquisitionEngineControlFeatures(); }},
        {"EventsEngineControlFeatures", [&] { return b.EventsEngineControlFeatures(); }},
        {"LenientParameterChecks", [&] { return b.LenientParameterChecks(); }},
        {"CloseLibraryOnUnload", [&] { return b.CloseLibraryOnUnload(); }},
        {"AnnounceDuringAcquisition", [&] { return b.AnnounceDuringAcquisition(); }},
        {"TolerateStopWhenStopped", [&] { return b.TolerateStopWhenStopped(); }},
        {"WatermarkBuffers", [&] { return b.WatermarkBuffers(); }},
    };
    for (const auto& [name, query] : flags)
        EXPECT_FALSE(query()) << name;

    // The casts bring the differing integer types to one return type. A negative answer would
    // become a huge unsigned number and still fail the comparison with 0.
    const std::vector<std::pair<const char*, std::function<uint64_t()>>> numbers = {
        {"ReservedInteger2", [&] { return static_cast<uint64_t>(b.ReservedInteger2()); }},
        {"ReservedInteger3", [&] { return static_cast<uint64_t>(b.ReservedInteger3()); }},
        {"TLVersionMajor", [&] { return static_cast<uint64_t>(b.TLVersionMajor()); }},
        {"TLVersionMinor", [&] { return static_cast<uint64_t>(b.TLVersionMinor()); }},
        {"DefaultDiscoveryTimeout", [&] { return b.DefaultDiscoveryTimeout(); }},
        {"AuxiliaryBufferCount", [&] { return static_cast<uint64_t>(b.AuxiliaryBufferCount()); }},
        {"XmlFileVersionMajor", [&] { return static_cast<uint64_t>(b.XmlFileVersionMajor()); }},
        {"XmlFileVersionMinor", [&] { return static_cast<uint64_t>(b.XmlFileVersionMinor()); }},
        {"XmlFileVersionSubMinor", [&] { return static_cast<uint64_t>(b.XmlFileVersionSubMinor()); }},
    };
    for (const auto& [name, query] : numbers)
        EXPECT_EQ(query(), 0u) << name;

    // A SHA-1 digest has 20 bytes. Comparing vectors checks the length as well, so an empty digest
    // would not pass.
    const std::vector<uint8_t> zero_digest(20, 0);
    EXPECT_EQ(b.SystemXmlSha1(), zero_digest);
    EXPECT_EQ(b.InterfaceXmlSha1(), zero_digest);
    EXPECT_EQ(b.LocalDeviceXmlSha1(), zero_digest);
    EXPECT_EQ(b.DataStreamXmlSha1(), zero_digest);
    EXPECT_EQ(b.RemoteDeviceXmlSha1(), zero_digest);

    EXPECT_EQ(b.CompositeIDSeparator(), '\0');
    EXPECT_TRUE(b.AlternativeDeviceIDKeys(false).empty());
    EXPECT_TRUE(b.AlternativeDeviceIDKeys(true).empty());
    EXPECT_TRUE(b.AlternativeInterfaceIDKeys().empty());
    EXPECT_TRUE(b.AlternativeStreamIDKeys().empty());
}

// Depends on no branding being left behind by another test in the same process, which is why the
// other tests remove what they install.
TEST(Branding, BeforeInstallationEveryQueryGetsTheDefaultAnswer)
{
    // Checked first, because with a branding installed GetBranding would answer from that one and
    // the next check would test the wrong object.
    EXPECT_EQ(GetBrandingControl()->Installed(), nullptr);
    ExpectDefaultAnswers(GetBranding());
    EXPECT_EQ(&GetBranding(), &GetBranding()) << "one default branding per process";
}

// Follows one branding from installation to removal, with the end of the inner scope as the moment
// of removal.
TEST(Branding, InstalledBrandingAnswersUntilRemoved)
{
    // Declared outside the inner block, because the branding counts its deletion through this
    // pointer when the block ends.
    std::atomic<int> deletions{0};
    {
        gentl_test::ScopedBranding installed(new gentl_test::TestBranding(&deletions));
        EXPECT_EQ(GetBranding().VendorName(), "TestVendor");
        EXPECT_EQ(GetBranding().CompositeIDSeparator(), '#');
        // Compares addresses, which proves that the installed object itself answers and not a copy
        // of it.
        EXPECT_EQ(&GetBranding(), GetBrandingControl()->Installed());
        // Every query goes to the installed branding, not to the default one.
        EXPECT_EQ(GetBranding().IDPrefix(), "TST");
        EXPECT_EQ(GetBranding().SystemXmlSha1(), gentl_test::Sha1Of(GetBranding().SystemXml()));
    }
    // The count is read after the scope has closed. A value of 0 would mean a leaked reference, 2
    // a double release.
    EXPECT_EQ(deletions, 1) << "the control held the last reference";
    ExpectDefaultAnswers(GetBranding());
}

// Walks through the reference counts of two brandings as they take each other's place in the
// control.
TEST(Branding, SecondInstallationReplacesAndReleasesTheFirst)
{
    std::atomic<int> first_deleted{0}, second_deleted{0};
    auto* first = new gentl_test::TestBranding(&first_deleted);
    first->vendor = "First";
    auto* second = new gentl_test::TestBranding(&second_deleted);
    second->vendor = "Second";

    // From here kept_first owns the first branding next to the control. The raw pointers are used
    // only to set the vendor before ownership is handed over.
    SmartPointer<GenTLBranding> kept_first(first);
    GetBrandingControl()->Configure(kept_first);
    EXPECT_EQ(GetBranding().VendorName(), "First");
    // The second branding is passed as a temporary, so after this statement the control is its
    // only holder.
    GetBrandingControl()->Configure(SmartPointer<GenTLBranding>(second));
    EXPECT_EQ(GetBranding().VendorName(), "Second");
    EXPECT_EQ(first_deleted, 0) << "another holder keeps the first branding";
    // One reference is left, the test's own, which shows that the control gave up its reference
    // when the second branding came in.
    EXPECT_EQ(kept_first.UseCount(), 1);

    // Replacing a branding that nothing else holds deletes it.
    GetBrandingControl()->Configure(kept_first);
    EXPECT_EQ(second_deleted, 1);
    // Drops the test's reference while the control holds one again, so the first branding must
    // survive this line.
    kept_first.Reset();
    EXPECT_EQ(first_deleted, 0) << "installed: still held by the control";
    // Configuring an empty pointer is the way to remove a branding. It releases the last reference
    // to the first one, so the deletion count goes from 0 to 1.
    GetBrandingControl()->Configure(SmartPointer<GenTLBranding>());
    EXPECT_EQ(first_deleted, 1);
    EXPECT_EQ(GetBrandingControl()->Installed(), nullptr);
}

// Shutdown and removal are separate steps: after Shutdown the queries must still reach the
// installed branding, and the scope object removes it at the end.
TEST(Branding, ShutdownLeavesTheBrandingInstalled)
{
    gentl_test::ScopedBranding installed(new gentl_test::TestBranding());
    GetBrandingControl()->Shutdown();
    EXPECT_EQ(GetBranding().VendorName(), "TestVendor");
}

// Works on a control of its own, as the one behind GetBrandingControl() is shared by the other
// tests and must not be deleted here.
TEST(Branding, DeletingTheControlReleasesTheBranding)
{
    std::atomic<int> deletions{0};
    auto* control = new GenTLCore::BrandingControl();
    // The temporary pointer is gone after this line, so the control alone keeps the branding alive
    // and deleting the control must delete it.
    control->Configure(SmartPointer<GenTLBranding>(new gentl_test::TestBranding(&deletions)));
    EXPECT_NE(control->Installed(), nullptr);
    delete control;
    EXPECT_EQ(deletions, 1);
}

} // namespace
