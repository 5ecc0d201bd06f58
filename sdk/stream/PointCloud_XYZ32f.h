#pragma once
// The point cloud of a scan (Coord3D_ABC32f): per element three floats x, y, z.  A point whose three
// coordinates are all exactly zero is invalid: the sensor measured nothing there.  Steps skip invalid
// points, treat them as absent neighbours, and remove a point by writing (0, 0, 0) into it.

#include "sdk/stream/ComponentBase.h"
#include "wire/GenDCWire.h"

class PointCloud_XYZ32f : public Array2DComponentBase {
public:
    static constexpr uint32_t kPixelFormat = gendc::kPfncCoord3D_ABC32f;
    static constexpr int kMatrixType = CV_32FC3;
    static constexpr uint64_t kElementSize = 12;
    static constexpr uint64_t kElementAlignment = alignof(float);

    PointCloud_XYZ32f(void* data, int32_t width, int32_t height, bool copy)
        : Array2DComponentBase(kPixelFormat, kMatrixType, data, width, height, copy)
    {
    }

    // A coordinate that is not a number does not make a point invalid.
    static bool IsValidPoint(const cv::Vec3f& p) { return !(p[0] == 0.0f && p[1] == 0.0f && p[2] == 0.0f); }
    static void Invalidate(cv::Vec3f& p) { p = cv::Vec3f(0.0f, 0.0f, 0.0f); }
};
