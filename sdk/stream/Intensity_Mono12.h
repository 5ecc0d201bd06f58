#pragma once
// The intensity image of a scan (Mono12): one unsigned 16-bit value per pixel, 12 bits significant.

#include "sdk/stream/ComponentBase.h"
#include "wire/GenDCWire.h"

// Common base of the intensity components.
class IntensityBase : public Array2DComponentBase {
protected:
    using Array2DComponentBase::Array2DComponentBase;
};

class Intensity_Mono12 : public IntensityBase {
public:
    static constexpr uint32_t kPixelFormat = gendc::kPfncMono12;
    static constexpr int kMatrixType = CV_16UC1;
    static constexpr uint64_t kElementSize = 2;
    static constexpr uint64_t kElementAlignment = alignof(uint16_t);

    Intensity_Mono12(void* data, int32_t width, int32_t height, bool copy)
        : IntensityBase(kPixelFormat, kMatrixType, data, width, height, copy)
    {
    }

    int32_t GetSignificantBits() const { return significantBits_; }

private:
    int32_t significantBits_ = 12;
};
