#include "support/capture_stderr.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

CaptureStderr::CaptureStderr() {
    std::fflush(stderr);
    char name[] = "/tmp/dbs_stderr_XXXXXX";
    file_fd_ = mkstemp(name);
    unlink(name);
    saved_fd_ = dup(2);
    dup2(file_fd_, 2);
}

CaptureStderr::~CaptureStderr() {
    text();
}

std::string CaptureStderr::text() {
    if (done_) return captured_;
    done_ = true;
    std::fflush(stderr);
    dup2(saved_fd_, 2);
    close(saved_fd_);
    lseek(file_fd_, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = read(file_fd_, buffer, sizeof buffer)) > 0) captured_.append(buffer, static_cast<size_t>(n));
    close(file_fd_);
    return captured_;
}
