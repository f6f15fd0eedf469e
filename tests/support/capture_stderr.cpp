#include "support/capture_stderr.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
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
    // Standard error goes back only while it still is the capture's file:
    // a forked death test's child finds it redirected to its parent's pipe.
    struct stat now {};
    struct stat ours {};
    if (fstat(2, &now) == 0 && fstat(file_fd_, &ours) == 0 && now.st_dev == ours.st_dev && now.st_ino == ours.st_ino) {
        dup2(saved_fd_, 2);
    }
    close(saved_fd_);
    lseek(file_fd_, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = read(file_fd_, buffer, sizeof buffer)) > 0) captured_.append(buffer, static_cast<size_t>(n));
    close(file_fd_);
    return captured_;
}
