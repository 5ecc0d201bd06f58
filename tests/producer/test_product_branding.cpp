// The product's branding: every answer the framework asks of it, the five documents with their file
// names and digests, the composite-id rules, and the two factories the start-up calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gentl_producers/GenTessarune/GenTLBrandingQV.h"
#include "gentl_producers/GenTessarune/GenTLLibraryQV.h"
#include "tests/support/Sha1.h"

namespace {

using namespace GenTLCore;
using GenTLCore::Quorvel::GenTLBrandingQV;

// The three number overloads need an exact type: a plain int converts equally well to bool,
// int64_t and uint64_t, so the call would be ambiguous. That is why the table below wraps smaller
// integers as int64_t{...} or uint64_t{...}; the braces also refuse a narrowing conversion at
// compile time.
std::string Text(bool value)
{
    return value ? "true" : "false";
}
std::string Text(int64_t value)
{
    return std::to_string(value);
}
// Kept apart from the signed overload because the default discovery timeout is
// 18446744073709551615, the largest 64-bit value, which would print as -1 if it went through
// int64_t.
std::string Text(uint64_t value)
{
    return std::to_string(value);
}
std::string Text(const std::vector<std::string>& list)
{
    std::string out = "{";
    // The opening brace makes the length 1 before the first item, so the test for more than 1 puts
    // no comma there. An item adds at least its two quotes, so later items do get one: ip and mac
    // give {"ip","mac"}, and an empty list gives {}.
    for (const std::string& item : list)
        out += (out.size() > 1 ? "," : "") + ("\"" + item + "\"");
    return out + "}";
}

TEST(ProductBranding, AnswersEverySlot)
{
    // The lambdas take the base type GenTLBranding&, so the table checks what a caller sees who
    // holds the branding through the framework's interface and does not know the concrete class.
    GenTLBrandingQV branding;
    // Each answer rendered as text: numbers in decimal, switches as true/false, lists in braces.
    const struct {
        const char* slot;
        // The answers differ in type and some take arguments. The lambda fixes the arguments and
        // renders the result, so one table and one comparison serve them all; a new slot needs
        // just a new row.
        std::function<std::string(GenTLBranding&)> answer;
        std::string expected;
    } cases[] = {
        {"TLType", [](GenTLBranding& b) { return b.TLType(); }, "Custom"},
        {"ReservedInteger2", [](GenTLBranding& b) { return Text(int64_t{b.ReservedInteger2()}); }, "1"},
        {"ReservedInteger3", [](GenTLBranding& b) { return Text(int64_t{b.ReservedInteger3()}); }, "1"},
        {"MultiPartAware", [](GenTLBranding& b) { return Text(b.MultiPartAware()); }, "true"},
        {"CompositeBufferAware", [](GenTLBranding& b) { return Text(b.CompositeBufferAware()); }, "true"},
        {"AcquisitionEngineControlFeatures",
         [](GenTLBranding& b) { return Text(b.AcquisitionEngineControlFeatures()); }, "true"},
        {"EventsEngineControlFeatures",
         [](GenTLBranding& b) { return Text(b.EventsEngineControlFeatures()); }, "false"},
        {"TLVersionMajor", [](GenTLBranding& b) { return Text(int64_t{b.TLVersionMajor()}); }, "0"},
        {"TLVersionMinor", [](GenTLBranding& b) { return Text(int64_t{b.TLVersionMinor()}); }, "0"},
        {"CallTraceEnvVar", [](GenTLBranding& b) { return b.CallTraceEnvVar(); }, "DEZOZUZORO_LOGGING"},
        {"LogLevelEnvVar", [](GenTLBranding& b) { return b.LogLevelEnvVar(); }, "DEZOZUZORO_LOG_LEVEL"},
        {"VendorName", [](GenTLBranding& b) { return b.VendorName(); }, "Zentrov"},
        {"ModelName", [](GenTLBranding& b) { return b.ModelName(); }, "Ortivane"},
        {"ProducerVersion", [](GenTLBranding& b) { return b.ProducerVersion(); }, "1.0.0"},
        {"IDPrefix", [](GenTLBranding& b) { return b.IDPrefix(); }, "DEZOZUZORO"},
        {"CustomStreamID", [](GenTLBranding& b) { return b.CustomStreamID("ART_SER", "0"); }, ""},
        {"TLDisplayName", [](GenTLBranding& b) { return b.TLDisplayName(); }, "Ortivane GenTL Producer"},
        {"InterfaceDisplayName",
         [](GenTLBranding& b) { return b.InterfaceDisplayName("Interface", "Ortivane GenTL Interface"); },
         ""},
        {"DeviceDisplayName", [](GenTLBranding& b) { return b.DeviceDisplayName("ART_SER", "Zentrov", "M"); },
         ""},
        {"GlobalLockName", [](GenTLBranding& b) { return b.GlobalLockName(); }, "DezozuzoRO.lock"},
        {"LenientParameterChecks", [](GenTLBranding& b) { return Text(b.LenientParameterChecks()); },
         "false"},
        {"CloseLibraryOnUnload", [](GenTLBranding& b) { return Text(b.CloseLibraryOnUnload()); }, "false"},
        {"AnnounceDuringAcquisition", [](GenTLBranding& b) { return Text(b.AnnounceDuringAcquisition()); },
         "false"},
        {"TolerateStopWhenStopped", [](GenTLBranding& b) { return Text(b.TolerateStopWhenStopped()); },
         "false"},
        {"DefaultDiscoveryTimeout", [](GenTLBranding& b) { return Text(b.DefaultDiscoveryTimeout()); },
         "18446744073709551615"},
        {"AuxiliaryBufferCount", [](GenTLBranding& b) { return Text(uint64_t{b.AuxiliaryBufferCount()}); },
         "0"},
        {"WatermarkBuffers", [](GenTLBranding& b) { return Text(b.WatermarkBuffers()); }, "false"},
        {"XmlFileVersionMajor", [](GenTLBranding& b) { return Text(int64_t{b.XmlFileVersionMajor()}); }, "1"},
        {"XmlFileVersionMinor", [](GenTLBranding& b) { return Text(int64_t{b.XmlFileVersionMinor()}); }, "0"},
        {"XmlFileVersionSubMinor", [](GenTLBranding& b) { return Text(int64_t{b.XmlFileVersionSubMinor()}); },
         "0"},
        {"RemoteDeviceXmlFilePrefix", [](GenTLBranding& b) { return b.RemoteDeviceXmlFilePrefix(); },
         "Zentrov_Quorvel_Remotedevice_"},
        // A character, not a text: exactly the one byte 0x23.
        {"CompositeIDSeparator",
         [](GenTLBranding& b) { return Text(int64_t{static_cast<unsigned char>(b.CompositeIDSeparator())}); },
         "35"},
        {"AlternativeDeviceIDKeys(true)",
         [](GenTLBranding& b) { return Text(b.AlternativeDeviceIDKeys(true)); }, "{\"ip\"}"},
        {"AlternativeDeviceIDKeys(false)",
         [](GenTLBranding& b) { return Text(b.AlternativeDeviceIDKeys(false)); }, "{}"},
        {"AlternativeInterfaceIDKeys", [](GenTLBranding& b) { return Text(b.AlternativeInterfaceIDKeys()); },
         "{}"},
        {"AlternativeStreamIDKeys", [](GenTLBranding& b) { return Text(b.AlternativeStreamIDKeys()); }, "{}"},
    };
    // A failed EXPECT lets the loop go on, so one run reports all wrong slots together, with the
    // slot name as the only clue to the row.
    for (const auto& c : cases)
        EXPECT_EQ(c.answer(branding), c.expected) << c.slot;
}

TEST(ProductBranding, CustomDeviceIdIsTheTagIdWhateverVendorAndModel)
{
    GenTLBrandingQV branding;
    const struct {
        const char* id;
        const char* vendor;
        const char* model;
    } cases[] = {
        {"", "Zentrov", "Ortivane"}, // empty: the framework composes its own id
        {"1234567_00042", "Zentrov", "Ortivane"},
        {"1234567_00042", "", ""},
        {"a#b c", "other", "other"},
    };
    // The expected value is the id passed in, so nothing of vendor or model may enter it. The same
    // id is tried with both filled and both empty, and the last row holds the separator character
    // # and a space, which must come back unescaped.
    for (const auto& c : cases)
        EXPECT_EQ(branding.CustomDeviceID(c.id, c.vendor, c.model), c.id) << c.id;
}

TEST(ProductBranding, DocumentsFileNamesAndDigestsBelongTogether)
{
    GenTLBrandingQV branding;
    const struct {
        const char* module;
        std::function<std::string()> document;
        std::function<std::string()> file_name;
        std::function<std::vector<uint8_t>()> digest;
        std::string expected_name;
        // Counted separately from the expected name. For the system document: 16 characters up to
        // the second underscore, 7 for System_, 6 for 1_0_0_, 12 digits and 4 for .xml make 45.
        size_t name_length;
    } cases[] = {
        {"system", [&] { return branding.SystemXml(); }, [&] { return branding.SystemXmlFileName(); },
         [&] { return branding.SystemXmlSha1(); }, "Zentrov_Quorvel_System_1_0_0_261002141028.xml", 45},
        {"interface", [&] { return branding.InterfaceXml(); },
         [&] { return branding.InterfaceXmlFileName(); }, [&] { return branding.InterfaceXmlSha1(); },
         "Zentrov_Quorvel_Interface_1_0_0_261002141028.xml", 48},
        {"local device", [&] { return branding.LocalDeviceXml(); },
         [&] { return branding.LocalDeviceXmlFileName(); }, [&] { return branding.LocalDeviceXmlSha1(); },
         "Zentrov_Quorvel_Localdevice_1_0_0_261002141028.xml", 50},
        {"data stream", [&] { return branding.DataStreamXml(); },
         [&] { return branding.DataStreamXmlFileName(); }, [&] { return branding.DataStreamXmlSha1(); },
         "Zentrov_Quorvel_Datastream_1_0_0_261002141028.xml", 49},
        {"remote device", [&] { return branding.RemoteDeviceXml(); },
         [&] { return branding.RemoteDeviceXmlFileName(); }, [&] { return branding.RemoteDeviceXmlSha1(); },
         "Zentrov_Quorvel_Remotedevice_1_0_0_261002141028.xml", 51},
    };
    // Gathered over the loop so that the digests can be compared with one another once all five
    // are known.
    std::vector<std::vector<uint8_t>> digests;
    for (const auto& c : cases) {
        // One copy serves all checks of this round, so the ending and the digest are judged on the
        // same bytes.
        const std::string document = c.document();
        // An ASSERT, because the subtraction of 23 below would wrap around for an empty text.
        ASSERT_FALSE(document.empty()) << c.module;
        // The whole text and nothing after it: no terminating zero byte is part of what is served.
        EXPECT_EQ(document.find('\0'), std::string::npos) << c.module;
        // The closing tag has 22 characters and the newline is one more, hence 23. rfind gives the
        // start of the last occurrence, so equality means that nothing follows the newline.
        EXPECT_EQ(document.rfind("</RegisterDescription>\n"), document.size() - 23) << c.module;
        EXPECT_EQ(c.file_name(), c.expected_name) << c.module;
        EXPECT_EQ(c.file_name().size(), c.name_length) << c.module;
        const std::vector<uint8_t> digest = c.digest();
        // SHA-1 yields 160 bits, which are 20 bytes.
        EXPECT_EQ(digest.size(), 20u) << c.module;
        // The reference digest comes from the test's own SHA-1 helper and is computed from the
        // served text, so an edited document with a stale digest fails here.
        EXPECT_EQ(digest, testdigest::Sha1Of(document)) << c.module;
        // The digest belongs to these bytes: one byte more or less is another digest.
        EXPECT_NE(digest, testdigest::Sha1Of(document + " ")) << c.module;
        digests.push_back(digest);
    }
    // The 16 characters of the common start plus the 13 of Remotedevice_ make 29. A change to the
    // prefix has to keep it in step with the full file name, which the next check ties to it.
    EXPECT_EQ(branding.RemoteDeviceXmlFilePrefix().size(), 29u);
    // With a start position of 0, rfind can match at index 0 alone, so the result 0 means "begins
    // with" and no later occurrence counts.
    EXPECT_EQ(branding.RemoteDeviceXmlFileName().rfind(branding.RemoteDeviceXmlFilePrefix(), 0), 0u);
    // Starting j at i + 1 visits each pair once, ten for five documents. Two equal digests would
    // mean that two modules are wired to the same document.
    for (size_t i = 0; i < digests.size(); ++i)
        for (size_t j = i + 1; j < digests.size(); ++j)
            EXPECT_NE(digests[i], digests[j]) << i << " " << j;
}

TEST(ProductBranding, EveryCallHandsOutItsOwnCopy)
{
    GenTLBrandingQV branding;
    std::string document = branding.SystemXml();
    // The first character is changed because its right value is known: an XML text starts with an
    // opening angle bracket, so the next answer shows at once whether the change came through.
    document[0] = 'X';
    EXPECT_EQ(branding.SystemXml()[0], '<');

    std::string name = branding.DataStreamXmlFileName();
    name.clear();
    EXPECT_EQ(branding.DataStreamXmlFileName(), "Zentrov_Quorvel_Datastream_1_0_0_261002141028.xml");

    std::vector<uint8_t> digest = branding.InterfaceXmlSha1();
    // XOR with 0xFF flips all eight bits, so the byte differs from the original whatever its value
    // was.
    digest[0] ^= 0xFF;
    EXPECT_EQ(branding.InterfaceXmlSha1(), testdigest::Sha1Of(branding.InterfaceXml()));

    std::vector<std::string> keys = branding.AlternativeDeviceIDKeys(true);
    keys.push_back("sn");
    // The list is both lengthened and overwritten, so the comparison below would notice a leftover
    // entry as well as a replaced first key.
    keys[0] = "mac";
    EXPECT_EQ(branding.AlternativeDeviceIDKeys(true), std::vector<std::string>{"ip"});
    std::vector<std::string> none = branding.AlternativeStreamIDKeys();
    none.push_back("stream");
    EXPECT_TRUE(branding.AlternativeStreamIDKeys().empty());
}

TEST(ProductFactories, MakeTheProductBrandingAndAnUninitialisedLibrary)
{
    const SmartPointer<GenTLBranding> branding = CreateProductBranding();
    // Stops the test here if the factory returned nothing, since the lines below dereference the
    // pointer.
    ASSERT_TRUE(branding);
    // The factory's return type names just the base class; the cast shows that the object behind
    // it is the product's own branding.
    EXPECT_NE(dynamic_cast<GenTLBrandingQV*>(branding.Get()), nullptr);
    EXPECT_EQ(branding->IDPrefix(), "DEZOZUZORO");
    // Two calls, two objects: the start-up calls each factory once and owns what it gets.
    EXPECT_NE(CreateProductBranding().Get(), branding.Get());

    SmartPointer<GenTLLibrary> library = CreateProductLibrary();
    ASSERT_TRUE(library);
    EXPECT_NE(dynamic_cast<Quorvel::GenTLLibraryQV*>(library.Get()), nullptr);
    // Creation alone must neither initialise the library nor make it use the global lock; both are
    // asked before any other call touches the object.
    EXPECT_FALSE(library->IsInitialized());
    EXPECT_FALSE(library->UsesGlobalLock());
}

} // namespace
