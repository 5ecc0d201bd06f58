/*
 * Builds typed matrix views over a scan's image parts. MakeComponent picks the view type by the
 * component's format; the template in the header then finds the part and asks PartHoldsImage
 * before the constructor lays a matrix over the bytes. The size getters and CopyTo answer from
 * that matrix.
 */
#include "sdk/stream/ComponentBase.h"

#include <cstring>

#include "sdk/stream/Intensity_Mono12.h"
#include "sdk/stream/PointCloud_XYZ32f.h"

Array2DComponentBase::Array2DComponentBase(uint32_t pixelFormat, int type, void* data, int32_t width,
                                           int32_t height, bool copy)
    : ComponentBase(pixelFormat)
{
    if (width < 0 || height < 0)
        CV_Error(cv::Error::StsBadSize, "negative component dimensions");
    if (width == 0 || height == 0) {
        matrix_ = cv::Mat(height, width, type); // no elements: nothing to lie over
        return;
    }
    // Widened before multiplying, so a wide row keeps its full byte count: 640 elements of 12
    // bytes give 7680.
    const size_t pitch = static_cast<size_t>(width) * CV_ELEM_SIZE(type);
    matrix_ = cv::Mat(height, width, type, data, pitch);
    // The clone owns its memory; without it the matrix borrows `data`, which must outlive it.
    if (copy)
        matrix_ = matrix_.clone();
}

uint64_t Array2DComponentBase::GetElementCount() const
{
    return static_cast<uint64_t>(matrix_.total());
}

uint64_t Array2DComponentBase::GetElementSize() const
{
    return matrix_.dims == 0 ? 0 : static_cast<uint64_t>(matrix_.elemSize());
}

uint64_t Array2DComponentBase::GetByteSize() const
{
    return matrix_.dims == 0 ? 0 : GetElementCount() * GetElementSize();
}

void* Array2DComponentBase::GetData() const
{
    return matrix_.data;
}

bool Array2DComponentBase::CopyTo(void* destination, uint64_t capacity) const
{
    const uint64_t bytes = GetByteSize();
    if (capacity < bytes)
        return false;
    // An empty matrix succeeds even with a null destination.
    if (bytes > 0) {
        if (destination == nullptr)
            return false;
        std::memcpy(destination, GetData(), bytes);
    }
    return true;
}

namespace component_detail {
bool PartHoldsImage(const GenDCPart2D& part, uint64_t elementSize, uint64_t alignment)
{
    const uint64_t sizeX = part.GetSizeX();
    const uint64_t sizeY = part.GetSizeY();
    // The matrix library takes signed 32-bit dimensions.
    constexpr uint64_t kMaxDimension = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    if (sizeX > kMaxDimension || sizeY > kMaxDimension)
        return false;
    uint64_t bytes = 0;
    // Two dimensions at the limit multiply to about 4.6e18, which fits; 12-byte elements make that
    // 5.5e19, which would wrap and could pass the size test below.
    if (__builtin_mul_overflow(sizeX, sizeY, &bytes) || __builtin_mul_overflow(bytes, elementSize, &bytes))
        return false;
    // Surplus bytes after the image are accepted.
    if (bytes > part.GetDataSize())
        return false;
    if (bytes > 0 && reinterpret_cast<uintptr_t>(part.GetData()) % alignment != 0)
        return false;
    return true;
}
} // namespace component_detail

std::shared_ptr<ComponentBase> MakeComponent(const std::shared_ptr<GenDCComponent>& component)
{
    if (!component)
        return nullptr;
    // The same format must also match a part, otherwise the result is null.
    switch (component->GetFormat()) {
    case Intensity_Mono12::kPixelFormat:
        return MakeArray2DComponent<Intensity_Mono12>(component, Intensity_Mono12::kPixelFormat);
    case PointCloud_XYZ32f::kPixelFormat:
        return MakeArray2DComponent<PointCloud_XYZ32f>(component, PointCloud_XYZ32f::kPixelFormat);
    default:
        return nullptr;
    }
}
