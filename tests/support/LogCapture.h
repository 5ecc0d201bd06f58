#pragma once
// Captures the SDK log of one test into a file of its own and reads it back.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sdk/stream/SDKLogger.h"
#include "tests/support/ScratchFolder.h"

class LogCapture {
public:
    explicit LogCapture(const std::string& tag = "log")
    {
        static std::atomic<int> serial{0};
        path_ = testtmp::ProcessFile("log_" + tag + "_" + std::to_string(serial++) + ".txt");
        std::remove(path_.c_str());
        opened_ = getLogger().OpenLogFile(path_);
    }
    ~LogCapture()
    {
        getLogger().ResetForTests();
        std::remove(path_.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const
    {
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // False when the log file could not be opened: a test checks it before it relies on the text.
    bool Opened() const { return opened_; }
    // The lines holding `piece`, in order (a line keeps a carriage return that ends it).
    std::vector<std::string> Lines(const std::string& piece) const
    {
        std::ifstream in(path_);
        std::vector<std::string> found;
        for (std::string line; std::getline(in, line);)
            if (line.find(piece) != std::string::npos)
                found.push_back(line);
        return found;
    }
    bool Contains(const std::string& piece) const { return Text().find(piece) != std::string::npos; }
    size_t Count(const std::string& piece) const
    {
        const std::string t = Text();
        size_t n = 0;
        for (size_t at = t.find(piece); at != std::string::npos; at = t.find(piece, at + 1))
            ++n;
        return n;
    }

private:
    std::string path_;
    bool opened_ = false;
};
