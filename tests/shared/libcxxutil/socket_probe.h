// A socket listener for tests: scripted wishes, and a journal of the
// handlers it was called with ("name:read", "name:write", ...).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shared/libcxxutil/IdleNotifier.h"
#include "shared/os/os_socket.h"

// A socket listener with scripted wishes that records what it was told.
class Probe : public SocketListener {
public:
    // The journal is borrowed and must outlive the probe. Several probes can share one, which then
    // shows the order of calls across them. The socket is not closed here either.
    Probe(std::string name, int fd, std::vector<std::string>* journal)
        : name_(std::move(name)), fd_(fd), journal_(journal) {}

    bool hasSocket() override { return fd_ >= 0; }
    ut_socket_t getSocket() override { return fd_; }
    // Only this query is counted, so wishQueries tells how often the read wish was asked for.
    bool wantsRead() override { ++wishQueries; return read; }
    bool wantsWrite() override { return write; }
    bool wantsExcept() override { return except; }
    bool hasPendingWork() override { return pending > 0; }
    bool isClosed() override { return closed; }
    // Reads at most 64 bytes per call. onRead runs last and so sees the new lastRead, which stays
    // -2 until a first receive.
    void handleRead() override {
        note("read");
        if (fd_ >= 0) {
            char buf[64];
            lastRead = os_recv(fd_, buf, sizeof buf);
        }
        if (onRead) onRead();
    }
    // Drops the wish, so each write must be asked for anew.
    void handleWrite() override { note("write"); write = false; }
    void handleExcept() override {
        note("except");
        char c;
        os_recv_oob(fd_, &c, 1);
    }
    // With pending at 2, two calls are journaled before hasPendingWork turns false.
    void doPendingWork() override { note("pending"); --pending; }
    void handleClosed() override { note("closed"); closed = false; }

    bool read = true, write = false, except = false, closed = false;
    int pending = 0;
    int wishQueries = 0;
    int64_t lastRead = -2;
    std::function<void()> onRead;

private:
    void note(const char* what) { journal_->push_back(name_ + ":" + what); }
    std::string name_;
    int fd_;
    std::vector<std::string>* journal_;
};
