#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/UrlOpener/UrlOpener.h"

namespace vorli::test {

// Takes the place of the desktop's URL handler for the life of the object and records every URL
// handed over, in order.
class RecordingUrlOpener {
public:
    RecordingUrlOpener() : recorder_(std::make_shared<Recorder>()) { platform::urlopener::install(recorder_); }
    ~RecordingUrlOpener() { platform::urlopener::install(nullptr); }
    RecordingUrlOpener(const RecordingUrlOpener&) = delete;
    RecordingUrlOpener& operator=(const RecordingUrlOpener&) = delete;

    std::vector<std::string> opened() const { return recorder_->opened(); }

private:
    class Recorder : public platform::urlopener::UrlOpening {
    public:
        void open(const std::string& url) override {
            std::lock_guard lock(mutex_);
            opened_.push_back(url);
        }
        std::vector<std::string> opened() const {
            std::lock_guard lock(mutex_);
            return opened_;
        }

    private:
        mutable std::mutex mutex_;
        std::vector<std::string> opened_;
    };
    std::shared_ptr<Recorder> recorder_;
};

}  // namespace vorli::test
