// Captures what the code under test writes to standard error (descriptor
// 2 and the stderr stream) for the lifetime of the object. Test thread only.
#pragma once

#include <string>

class CaptureStderr {
public:
    CaptureStderr();
    ~CaptureStderr();
    CaptureStderr(const CaptureStderr&) = delete;
    CaptureStderr& operator=(const CaptureStderr&) = delete;

    // Everything written so far; stops the capture (standard error is given
    // back unless something else has redirected it since).
    std::string text();

private:
    int saved_fd_ = -1;
    int file_fd_ = -1;
    bool done_ = false;
    std::string captured_;
};
