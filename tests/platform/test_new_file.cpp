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

namespace {

// A folder of the test's own, removed with everything in it when the test ends.
class ScratchFolder {
public:
    ScratchFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ort_new_file_XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

std::string contentOf(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TEST(NewFile, WritesUnderAFreeNameAndReturnsTheSystemsErrorOtherwise)
{
    ScratchFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string taken = folder.Path() + "/taken.gendc";
    {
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
    const std::string bytes("scan\0bytes", 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::writeNewFile(c.path, bytes.data(), bytes.size()), c.error);
    }
    EXPECT_EQ(contentOf(folder.Path() + "/fresh.gendc"), bytes);
    EXPECT_EQ(contentOf(taken), "earlier") << "a file that was there is never replaced";
}
