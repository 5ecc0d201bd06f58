// A new file is written only under a name that nothing holds yet; every other outcome is the system's
// error for it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/NewFile.h"
#include "platform/SystemError.h"
#include "tests/support/ScratchFolder.h"

namespace {

// Runs writeNewFile on paths in a scratch folder that already holds one file and one subfolder,
// compares each result with the expected error, then reads both files back through contentOf to
// compare their bytes.
std::string contentOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TEST(NewFile, WritesUnderAFreeNameAndReturnsTheSystemsErrorOtherwise)
{
    testtmp::ScratchFolder folder("ort_new_file_");
    ASSERT_FALSE(folder.Path().empty());
    const std::string taken = folder.Path() + "/taken.gendc";
    {
        // The temporary stream closes at the end of the statement, so the text is written out
        // before any case runs.
        std::ofstream(taken, std::ios::binary) << "earlier";
    }
    std::filesystem::create_directory(folder.Path() + "/folder");
    struct Case {
        const char* name;
        std::string path;
        int error;
    };
    const Case cases[] = {
        {"a free name", folder.Path() + "/fresh.gendc", 0},
        {"a file of that name", taken, platform::kErrorExists},
        {"a folder of that name", folder.Path() + "/folder", platform::kErrorExists},
        {"a folder that does not exist", folder.Path() + "/missing/dump.gendc", -ENOENT},
        {"a file as a folder", taken + "/dump.gendc", -ENOTDIR},
    };
    // The length is given because the text holds a zero byte: 4 + 1 + 5 = 10, where a plain C
    // string would end after "scan".
    const std::string bytes("scan\0bytes", 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::writeNewFile(c.path, bytes.data(), bytes.size()), c.error);
    }
    EXPECT_EQ(contentOf(folder.Path() + "/fresh.gendc"), bytes);
    EXPECT_EQ(contentOf(taken), "earlier") << "a file that was there is never replaced";
}
