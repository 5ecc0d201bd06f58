#pragma once
// Captures the SDK log of one test into a file of its own and reads it back.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "sdk/stream/SDKLogger.h"

class SdkLogCapture {
public:
    explicit SdkLogCapture(const std::string& tag)
        : path_("/tmp/ort_" + tag + "_" + std::to_string(getpid()) + ".log")
    {
        std::remove(path_.c_str());
        getLogger().OpenLogFile(path_);
    }
    ~SdkLogCapture()
    {
        getLogger().ResetForTests();
        std::remove(path_.c_str());
    }
    SdkLogCapture(const SdkLogCapture&) = delete;
    SdkLogCapture& operator=(const SdkLogCapture&) = delete;

    std::string Text() const
    {
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool Contains(const std::string& piece) const { return Text().find(piece) != std::string::npos; }

private:
    std::string path_;
};
