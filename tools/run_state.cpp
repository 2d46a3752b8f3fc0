// The run's health and counters, shared by the pipeline.
#include "pipeline.hpp"

namespace tool {

std::string RunState::downReason() const {
    std::lock_guard lock(mutex_);
    return downReason_;
}

// `reason` counts only while the source is down; with `down` false the stored text is emptied,
// whatever was passed.
void RunState::setSourceDown(bool down, const std::string &reason) {
    std::lock_guard lock(mutex_);
    downReason_ = down ? reason : std::string();
    sourceDown_ = down;
}

void RunState::countEvent(const std::string &kind) {
    std::lock_guard lock(mutex_);
    // A kind not seen before is inserted with 0, so its first event makes it 1.
    ++events_[kind];
}

std::map<std::string, long> RunState::eventCounts() const {
    std::lock_guard lock(mutex_);
    // A copy, finished before the lock is released.
    return events_;
}

void RunState::setPageUrl(std::string url) {
    std::lock_guard lock(mutex_);
    pageUrl_ = std::move(url);
}

std::string RunState::pageUrl() const {
    std::lock_guard lock(mutex_);
    return pageUrl_;
}

} // namespace tool
