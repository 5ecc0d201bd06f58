#pragma once
// A stage of the scan pipeline: takes scans and says whether it took them.

#include <memory>

template <typename T> class ScanDataReceiver {
public:
    virtual ~ScanDataReceiver() = default;
    virtual bool Receive(std::shared_ptr<T> scan) = 0;
};
