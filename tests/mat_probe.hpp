// Counts OpenCV's own buffer allocations (and can refuse them), through a
// MatAllocator installed as OpenCV's default.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/core/mat.hpp>

namespace vt {

class MatProbe final : public cv::MatAllocator {
public:
    long allocations = 0;
    bool refuse = false;

    MatProbe() : previous_(cv::Mat::getDefaultAllocator()) { cv::Mat::setDefaultAllocator(this); }
    ~MatProbe() override { cv::Mat::setDefaultAllocator(previous_); }

    cv::UMatData *allocate(int dims, const int *sizes, int type, void *data, size_t *step,
                           cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        ++const_cast<MatProbe *>(this)->allocations;
        if (refuse)
            CV_Error(cv::Error::StsNoMem, "refused by the test");
        return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
    }
    bool allocate(cv::UMatData *data, cv::AccessFlag flags,
                  cv::UMatUsageFlags usage) const override {
        return cv::Mat::getStdAllocator()->allocate(data, flags, usage);
    }
    void deallocate(cv::UMatData *data) const override {
        cv::Mat::getStdAllocator()->deallocate(data);
    }

private:
    cv::MatAllocator *previous_;
};

} // namespace vt
