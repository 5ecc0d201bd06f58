#pragma once
// The point-cloud transformation: the last point-cloud step.  It maps every valid point (x, y, z) to
// the first three rows of a 4x4 matrix times (x, y, z, 1), in place; the fourth row is kept but never
// used on points.  The matrix is put in place by rotating about Z ("rotate45Z", "rotateZ", each applied
// after what the matrix already does) or by loading a JSON file ("LoadTransformation"), which also
// switch the step on; "invertTransformation" inverts it and "ResetTransformation" makes it the
// identity and switches the step off.  All five settings are write-only.
//
// A transformation file is a JSON object with the sixteen numbers "m00" to "m33" ("m" + row + column).

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/matx.hpp>

#include "sdk/stream/PointCloud_XYZ32f.h"
#include "sdk/stream/PointcloudProcessingStep.h"
#include "sdk/stream/SDKError.h"
#include "sdk/stream/SettingsInterface.h"

class PointCloudTransformation : public PointcloudProcessingStep<PointCloud_XYZ32f> {
public:
    // Registers the five settings (a name already registered throws as AddSetting does) and starts
    // with the identity, disabled.
    explicit PointCloudTransformation(std::shared_ptr<SettingsInterface> settings);
    ~PointCloudTransformation() override;

    // matrix := R(angle) * matrix, R the rotation about Z by `radians` counter-clockwise seen from
    // positive Z; enables the step.
    SDKError RotateZ(float radians);
    // Replaces the matrix by its inverse and keeps the enabled state.  Writes to standard error
    // whether the matrix counts as invertible (|determinant| > 1e-6).  A matrix that has no inverse is
    // refused with -303, the matrix and the enabled state left as they were: a zero matrix would turn
    // every later point invalid while the write reported success.
    SDKError InvertTransformation();
    // The identity; disables the step.
    SDKError ResetTransformation();
    // Replaces the matrix by the file's and enables the step; on any failure both stay as they were.
    SDKError LoadTransformation(const std::string& path);

    bool Process(std::shared_ptr<PointCloud_XYZ32f> cloud) override;
    bool IsEnabled() override { return enabled_.load(std::memory_order_acquire); }

    // The matrix of this moment (taken under the step mutex).
    cv::Matx44f GetMatrix() const;

private:
    void RegisterSettings();
    // Stores the flag and announces it; the caller holds the step mutex, so that a matrix and the
    // state it goes with change in one step.
    void SetEnabledLocked(bool on);
    // Applies the first three rows of `m` to `count` packed (x, y, z) triples in place, leaving the
    // invalid ones, parallel over the default OpenMP team.
    static void TransformPoints(float* xyz, int64_t count, const cv::Matx44f& m);

    cv::Matx44f matrix_ = cv::Matx44f::zeros(); // guarded by the step mutex
    std::shared_ptr<SettingsInterface> settings_;
    std::atomic<bool> enabled_{false};
    OwnedSettings owned_{settings_}; // taken back when the step goes
};
