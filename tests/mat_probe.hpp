// Counts OpenCV's own buffer allocations (and can refuse them), through a
// MatAllocator installed as OpenCV's default.  Buffers made while it is
// installed must be freed before it goes.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/core/mat.hpp>

namespace vt {

class MatProbe final : public cv::MatAllocator {
  public:
    long allocations = 0;
    long live = 0;           // buffers made through the probe and not yet freed
    long failAt = -1;        // this allocation (0-based) is refused ...
    bool failOnward = false; // ... and, if set, every later one

    MatProbe() : previous_(cv::Mat::getDefaultAllocator()) { cv::Mat::setDefaultAllocator(this); }
    ~MatProbe() override { cv::Mat::setDefaultAllocator(previous_); }

    cv::UMatData *allocate(int dims, const int *sizes, int type, void *data, size_t *step,
                           cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
        auto *self = const_cast<MatProbe *>(this);
        const long call = self->allocations++;
        if (failAt >= 0 && (call == failAt || (failOnward && call > failAt)))
            CV_Error(cv::Error::StsNoMem, "refused by the test");
        cv::UMatData *u =
            cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
        if (u) {
            u->currAllocator = self; // so the release comes back through here
            ++self->live;
        }
        return u;
    }
    bool allocate(cv::UMatData *data, cv::AccessFlag flags,
                  cv::UMatUsageFlags usage) const override {
        return cv::Mat::getStdAllocator()->allocate(data, flags, usage);
    }
    void deallocate(cv::UMatData *data) const override {
        --const_cast<MatProbe *>(this)->live;
        data->currAllocator = cv::Mat::getStdAllocator();
        cv::Mat::getStdAllocator()->deallocate(data);
    }

  private:
    cv::MatAllocator *previous_;
};

} // namespace vt
