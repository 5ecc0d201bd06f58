#pragma once
// Typed two-dimensional views of the image data of a scan's components.  A view made from a scan lies
// over the part's bytes inside the received container: the point-cloud steps change the container in
// place, and every later reader of the scan sees the processed points.  A view does not keep the scan
// alive; whoever makes it holds the scan while the view is in use.

#include <cstdint>
#include <limits>
#include <memory>

#include <opencv2/core.hpp>

#include "sdk/stream/GenDCComponent.h"
#include "sdk/stream/GenDCPart.h"

class ComponentBase {
public:
    virtual ~ComponentBase() = default;

    uint32_t GetPixelFormat() const { return pixelFormat_; }

    // Set when a step that may write has run over the data, so that whoever holds the container knows
    // its checksum must be made again.  Read only after the work on the component has ended.
    void MarkModified() { modified_ = true; }
    bool IsModified() const { return modified_; }

protected:
    explicit ComponentBase(uint32_t pixelFormat) : pixelFormat_(pixelFormat) {}

    uint32_t pixelFormat_;
    cv::Mat matrix_;
    bool modified_ = false;
};

class Array2DComponentBase : public ComponentBase {
public:
    // rows x columns.
    virtual uint64_t GetElementCount() const;
    // Bytes of one element; 0 for a matrix without dimensions.
    virtual uint64_t GetElementSize() const;
    // Element count x element size; 0 for a matrix without dimensions.
    virtual uint64_t GetByteSize() const;
    virtual void* GetData() const;
    // Copies GetByteSize() bytes; false, nothing copied, when `capacity` is smaller.
    virtual bool CopyTo(void* destination, uint64_t capacity) const;

    // A header sharing the component's data (rows packed, continuous).
    cv::Mat GetMatrix() const { return matrix_; }

protected:
    // A matrix of height x width elements of `type` over `data`, rows packed; with `copy`, a private
    // deep copy of it.  Dimensions the matrix library refuses (negative) throw its exception.
    Array2DComponentBase(uint32_t pixelFormat, int type, void* data, int32_t width, int32_t height,
                         bool copy);
};

namespace component_detail {
// The part holds a packed width x height image of `elementSize` bytes per element, aligned for the
// element type.  The steps write through the view, so a header that overstates its data must never
// become one.
bool PartHoldsImage(const GenDCPart2D& part, uint64_t elementSize, uint64_t alignment);
} // namespace component_detail

// A view of type T over the first part of `component` whose Format equals `pixelFormat`; null when
// there is no such part, when it is not an uncompressed 2-D image part, or when its data does not
// hold SizeX x SizeY elements of T (aligned).  Never copies.
template <typename T>
std::shared_ptr<T> MakeArray2DComponent(const std::shared_ptr<GenDCComponent>& component,
                                        uint32_t pixelFormat)
{
    if (!component)
        return nullptr;
    const auto part = component->GetPartByFormat(pixelFormat);
    if (!part)
        return nullptr;
    const auto* image = dynamic_cast<const GenDCPart2D*>(part.get());
    if (image == nullptr || dynamic_cast<const GenDCPart2D_H264*>(part.get()) != nullptr)
        return nullptr;
    if (!component_detail::PartHoldsImage(*image, T::kElementSize, T::kElementAlignment))
        return nullptr;
    return std::make_shared<T>(const_cast<uint8_t*>(image->GetData()),
                               static_cast<int32_t>(image->GetSizeX()),
                               static_cast<int32_t>(image->GetSizeY()), false);
}

// Chooses by the component header's Format: Mono12 gives an Intensity_Mono12, Coord3D_ABC32f a
// PointCloud_XYZ32f; any other format, or a null component, gives null.
std::shared_ptr<ComponentBase> MakeComponent(const std::shared_ptr<GenDCComponent>& component);
