// Everything a front end in the test's own process was told, for checks
// and failure messages: fe-sim's session may print from its reader thread
// and the test thread, so the text is guarded.
#pragma once

#include <mutex>
#include <string>

class Transcript {
public:
    void add(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ += text;
    }
    std::string text() {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
};
