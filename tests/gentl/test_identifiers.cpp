// Ids of the GenTL objects, composite key-value ids, file names, local URLs and the producer path.

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/gentl/GenTLTestSupport.h"
#include "vezer_izov/runtime/MiscUtils.h"

namespace {

namespace fs = std::filesystem;
using namespace GenTLCore;
using gentl_test::ScopedAssertionHandler;
using gentl_test::ScopedBranding;
using gentl_test::TestBranding;

// Checks the text helpers of the runtime: ids built from a branding's prefix, composite ids split
// into key and value, file names, local URLs and the path of the binary that holds the runtime.
// The branding class supplies a fixed prefix and optional custom ids and records what it was
// asked, so a test installs it first and then compares the made ids with literal texts. The path
// tests copy a small probe library into a fresh folder, load it and ask it for its own path. The
// probe must be unloaded before its folder is removed, which the order of the local variables
// ensures.
class IdBranding : public TestBranding {
public:
    std::string IDPrefix() override { return prefix; }
    std::string CustomDeviceID(const std::string& tag, const std::string& vendor_name,
                               const std::string& model_name) override
    {
        // Recorded on every request, even when the answer is empty and the generated id is used
        // instead.
        seen_device = {tag, vendor_name, model_name};
        return custom_device_id;
    }
    std::string CustomStreamID(const std::string& dev, const std::string& suffix) override
    {
        seen_stream = {dev, suffix};
        return custom_stream_id;
    }

    std::string prefix = "DEZOZUZORO";
    // Left empty, this makes the generated form apply; any text put here replaces the whole id,
    // prefix included.
    std::string custom_device_id;
    std::string custom_stream_id;
    std::vector<std::string> seen_device;
    std::vector<std::string> seen_stream;
};

// Composite ids: every test here uses the separator "#" (the first use after a branding is installed
// fixes it for the rest of the process; test_key_value_separator.cpp, a program of its own, checks that).

TEST(CompositeIds, SplitIntoKeyAndValue)
{
    ScopedBranding installed(new IdBranding);
    struct Case {
        const char* id;
        bool composite;
        const char* key;
        const char* value;
    };
    const Case cases[] = {
        {"#ip#192.168.1.5", true, "ip", "192.168.1.5"},
        {"#ip#", true, "ip", ""}, // key with an empty value
        {"#ip", true, "", ""},    // no second separator
        {"#", true, "", ""},
        {"##v", true, "", "v"},                     // empty key
        {"#mac#00:11#22", true, "mac", "00:11#22"}, // further separators belong to the value
        {"ip#192.168.1.5", false, "", ""},
        {"", false, "", ""},
        {"DEZOZUZORO_DEV_x", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(IsKeyValueID(c.id), c.composite);
        // Both outputs start with old text, so the rows expecting empty strings also prove that
        // they are cleared for ids that are not composite.
        std::string key = "stale key";
        std::string value = "stale value";
        // For "#mac#00:11#22" the first separator marks the id as composite, the second ends the
        // key "mac", and the rest, "00:11#22", is the value. With "#ip" no second separator closes
        // the key, so both outputs stay empty.
        SplitKeyValueID(c.id, key, value);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(value, c.value);
    }
}

TEST(Ids, GeneratedIdsCarryThePrefix)
{
    ScopedBranding installed(new IdBranding);
    struct Case {
        // Filled while the table is built, so the branding has to be installed before the table.
        std::string got;
        const char* want;
    };
    const Case cases[] = {
        {MakeSystemID(), "DEZOZUZORO_SYSTEM"},
        {MakeInterfaceID("eth0"), "DEZOZUZORO_ITF_eth0"},
        {MakeDeviceID("SN123", "Vendor", "Model"), "DEZOZUZORO_DEV_SN123"},
        {MakeRemoteDeviceID("SN123"), "DEZOZUZORO_RMT_SN123"},
        {MakeStreamID("D", "0"), "DEZOZUZORO_STM0_D"},
        {MakeBufferID("D", "0", 3), "DEZOZUZORO_STM0_D_BUF3"},
        {MakeBufferID("D", "1", 4294967295u), "DEZOZUZORO_STM1_D_BUF4294967295"},
        {MakeEventID(EVENT_ERROR), "DEZOZUZORO_EVTerr"},
        {MakeEventID(EVENT_NEW_BUFFER), "DEZOZUZORO_EVTnewbuf"},
        {MakeEventID(EVENT_FEATURE_INVALIDATE), "DEZOZUZORO_EVTftrinv"},
        {MakeEventID(EVENT_FEATURE_CHANGE), "DEZOZUZORO_EVTftrchn"},
        {MakeEventID(EVENT_REMOTE_DEVICE), "DEZOZUZORO_EVTrmtdev"},
        {MakeEventID(EVENT_MODULE), "DEZOZUZORO_EVTmod"},
    };
    // A buffer id is the stream id with "_BUF" and the number added. The largest 32-bit number
    // must appear as 4294967295, which shows that it is printed unsigned.
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(Ids, CustomDeviceAndStreamIdsAreUsedUnchanged)
{
    // The plain pointer is kept because the custom ids are set, and the recorded arguments read,
    // after the branding is installed.
    auto* b = new IdBranding;
    ScopedBranding installed(b);
    b->custom_device_id = "my-device";
    b->custom_stream_id = "my-stream";
    EXPECT_EQ(MakeDeviceID("SN123", "Vendor", "Model"), "my-device");
    EXPECT_EQ(b->seen_device, (std::vector<std::string>{"SN123", "Vendor", "Model"}));
    EXPECT_EQ(MakeStreamID("D", "0"), "my-stream");
    EXPECT_EQ(b->seen_stream, (std::vector<std::string>{"D", "0"}));
    // Built on the custom stream id, so the prefix does not come back in through the buffer id.
    EXPECT_EQ(MakeBufferID("D", "0", 7), "my-stream_BUF7");
}

TEST(Ids, InternalErrorsAreReportedAndTheIdStillMade)
{
    gentl_test::ExpectAssertion("Unknown event type", "EventWord");
    gentl_test::ExpectAssertion("!unique_str.empty ()", "MakeInterfaceID");
    gentl_test::ExpectAssertion("!dev_unique_str.empty ()", "MakeStreamID");
    ScopedBranding installed(new IdBranding);
    // Counting lets each call carry on after its assertion, so the id it still returns can be
    // checked.
    ScopedAssertionHandler counting(&gentl_test::CountingHandler);
    EXPECT_EQ(MakeEventID(EVENT_CUSTOM_ID), "DEZOZUZORO_EVTunknown");
    EXPECT_EQ(gentl_test::g_last_assertion, "Unknown event type");
    EXPECT_EQ(MakeEventID(-1), "DEZOZUZORO_EVTunknown");
    EXPECT_EQ(MakeInterfaceID(""), "DEZOZUZORO_ITF_");
    EXPECT_EQ(gentl_test::g_last_assertion, "!unique_str.empty ()");
    EXPECT_EQ(MakeStreamID("", "0"), "DEZOZUZORO_STM0_");
    EXPECT_EQ(gentl_test::g_last_assertion, "!dev_unique_str.empty ()");
    // Two unknown events, one empty interface name and one empty device name make four.
    EXPECT_EQ(gentl_test::g_assertions_seen.load(), 4);
}

TEST(Ids, DefaultBrandingHasAnEmptyPrefix)
{
    // No branding is installed in this test, so the separator in front of SYSTEM stands alone.
    EXPECT_EQ(MakeSystemID(), "_SYSTEM");
}

TEST(FileNames, PartAfterTheLastSlashOrBackslash)
{
    // Both kinds of slash count, whichever comes last: "a/b\\c.cti" and "a\\b/c.cti" both give
    // "c.cti". A path that ends in a separator has an empty name, and one without a separator is
    // its own name.
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/lib/x/producer.cti", "producer.cti"},
        {"C:\\Program Files\\x\\producer.cti", "producer.cti"},
        {"a/b\\c.cti", "c.cti"},
        {"a\\b/c.cti", "c.cti"},
        {"dir\\", ""},
        {"dir/", ""},
        {"plain.cti", "plain.cti"},
        {"", ""},
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ(ExtractFileName(path), name) << path;
}

TEST(LocalUrls, LowerCaseHexadecimalSizeAndAddress)
{
    // The last field is the size of the text in hexadecimal: 4660 characters are 1234. The
    // five-digit row below shows that letters come out in lower case.
    EXPECT_EQ(MakeLocalURL("a.xml", std::string(4660, 'x')), "local:a.xml;f0000000;1234");
    EXPECT_EQ(MakeLocalURL("empty.xml", ""), "local:empty.xml;f0000000;0");
    EXPECT_EQ(MakeLocalURL("b.xml", std::string(0xABCDE, 'y')), "local:b.xml;f0000000;abcde");
    // The size counts every byte, a zero byte inside the text included.
    EXPECT_EQ(MakeLocalURL("z.xml", std::string("a\0b", 3)), "local:z.xml;f0000000;3");
}

// --- producer path ------------------------------------------------------------------------------------

std::string RealPathOf(const std::string& path)
{
    // Given a null buffer, realpath allocates the result with malloc, so it must be released with
    // free. A path that cannot be resolved gives null, which becomes an empty string.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// A fresh folder of its own under the temporary folder, removed at the end.
class TempFolder {
public:
    TempFolder()
    {
        // mkdtemp replaces the six X characters in place, so it needs a writable string. If it
        // fails, path_ stays empty, and the tests check for that before they go on.
        std::string pattern = (fs::temp_directory_path() / "gentl-path-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TempFolder()
    {
        // The overload with an error code is used because a destructor must not throw when
        // something cannot be removed.
        std::error_code ignored;
        if (!path_.empty())
            fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// Loads the probe library from a path and asks it for the producer path.
class LoadedProbe {
public:
    // RTLD_NOW makes an unresolved symbol fail the load itself instead of a later call. RTLD_LOCAL
    // keeps the library's symbols from serving libraries loaded after it.
    explicit LoadedProbe(const std::string& path) : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~LoadedProbe()
    {
        if (handle_ != nullptr)
            ::dlclose(handle_);
    }
    bool Loaded() const { return handle_ != nullptr; }
    // Needs a loaded library. The text is copied into a string, so it stays valid after the
    // library has been unloaded.
    std::string ProducerPath() const
    {
        using Fn = const char* (*)();
        auto fn = reinterpret_cast<Fn>(::dlsym(handle_, "OrtPathProbeProducerPath"));
        return fn != nullptr ? std::string(fn()) : std::string("<no probe function>");
    }

private:
    void* handle_;
};

TEST(ProducerPath, TheProgramWhenLinkedIntoIt)
{
    const std::string path = GetProducerPath();
    // /proc/self/exe is a link to the running program, so resolving it gives the expected answer
    // without knowing where the test was built.
    EXPECT_EQ(path, RealPathOf("/proc/self/exe"));
    EXPECT_EQ(path.front(), '/');
}

TEST(ProducerPath, TheSharedLibraryThatHoldsTheRuntime)
{
    LoadedProbe probe(GENTL_PATH_PROBE);
    ASSERT_TRUE(probe.Loaded()) << ::dlerror();
    const std::string path = probe.ProducerPath();
    EXPECT_EQ(path, RealPathOf(GENTL_PATH_PROBE));
    // The library carries the runtime itself, so it must name its own file and not the program
    // that loaded it.
    EXPECT_NE(path, RealPathOf("/proc/self/exe"));
    EXPECT_EQ(ExtractFileName(path), fs::path(GENTL_PATH_PROBE).filename().string());
}

TEST(ProducerPath, ResolvedThroughSymbolicLinksAndNeverCut)
{
    // Declared before the probe and therefore destroyed after it: the library is unloaded first,
    // then its folder is removed.
    TempFolder tmp;
    ASSERT_FALSE(tmp.Path().empty());
    // A folder chain far longer than the 259 characters an old fixed buffer would keep.
    fs::path deep = tmp.Path();
    // Each folder adds 28 characters with its slash, or 29 for numbers 10 and 11, so the twelve
    // add 338 and pass the limit of 300 tested below.
    for (int i = 0; i < 12; ++i)
        deep /= "a-rather-long-folder-name-" + std::to_string(i);
    fs::create_directories(deep);
    const fs::path library = deep / "long-named-producer.cti";
    // A real copy is needed: a link back to the original file would resolve to that file's shorter
    // path.
    fs::copy_file(GENTL_PATH_PROBE, library);
    const fs::path link = tmp.Path() / "link.cti";
    fs::create_symlink(library, link);

    LoadedProbe probe(link.string());
    ASSERT_TRUE(probe.Loaded()) << ::dlerror();
    const std::string path = probe.ProducerPath();
    // Guards the test itself, since a short path could not show whether anything is cut.
    EXPECT_GT(path.size(), 300u);
    EXPECT_EQ(path, RealPathOf(library.string()));
    EXPECT_EQ(ExtractFileName(path), "long-named-producer.cti");
}

TEST(ProducerPath, EmptyWhenTheFileIsGone)
{
    TempFolder tmp;
    ASSERT_FALSE(tmp.Path().empty());
    const fs::path library = tmp.Path() / "vanishing.cti";
    fs::copy_file(GENTL_PATH_PROBE, library);
    LoadedProbe probe(library.string());
    ASSERT_TRUE(probe.Loaded()) << ::dlerror();
    // Asked once while the file exists, so the empty answer below is due to the removal and not to
    // a probe that never worked.
    EXPECT_EQ(probe.ProducerPath(), RealPathOf(library.string()));
    // The library stays mapped and can be called after its file is removed, but its path no longer
    // resolves.
    fs::remove(library);
    EXPECT_EQ(probe.ProducerPath(), "");
}

} // namespace
