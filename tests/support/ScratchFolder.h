#pragma once
// Folders a test writes in, under the temporary folder ($TMPDIR, else /tmp), each gone with everything
// in it when its owner ends: a test leaves the machine as it found it, also when it fails.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testtmp {

// A fresh folder named `prefix` and six random characters, removed when the object goes (a failed
// assertion leaves the test body through its destructors too).
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& prefix = "ort_test_")
    {
        std::error_code error;
        const auto base = std::filesystem::temp_directory_path(error);
        std::string pattern = ((error ? std::filesystem::path("/tmp") : base) / (prefix + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    // Empty when the folder could not be made.
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

namespace detail {
inline ScratchFolder* processFolder = nullptr;
inline pid_t processFolderOwner = 0;
} // namespace detail

// The folder of the whole test program, for files a test may leave when it fails: made on first use and
// removed when the process exits, after every test and after the static objects made later than it, so
// also with what the library wrote there at its end.  A child made by fork leaves it to its parent.
inline const std::string& ProcessFolder()
{
    static const std::string& path = []() -> const std::string& {
        detail::processFolder = new ScratchFolder("ort_test_");
        detail::processFolderOwner = ::getpid();
        std::atexit([] {
            if (::getpid() == detail::processFolderOwner)
                delete detail::processFolder;
        });
        return detail::processFolder->Path();
    }();
    return path;
}

// `name` in the folder of the whole test program.
inline std::string ProcessFile(const std::string& name)
{
    return ProcessFolder() + "/" + name;
}

} // namespace testtmp
