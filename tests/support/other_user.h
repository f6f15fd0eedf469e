// A child process that runs as another user (nobody, 65534), for tests of
// checks that look at who owns a process, a file or a socket: run as root,
// every process is this user's, so the other side of such a check must be
// a process of its own. The child and the test talk over two pipes, a line
// at a time; the child ends with _exit and never returns into the test.
//
// Only the test thread forks; the child uses what was set up before the
// fork and no other thread. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

class OtherUserChild {
public:
    static constexpr uid_t kNobody = 65534;

    // The child's side: a line to the test, and the test's next line.
    class Link {
    public:
        Link(int out, int in) : out_(out), in_(in) {}
        void say(const std::string& line) {
            const std::string text = line + "\n";
            (void)!::write(out_, text.data(), text.size());
        }
        std::string hear() { return read_line(in_, 10000); }

    private:
        int out_;
        int in_;
    };

    // Whether this process may make one (it runs as root).
    static bool possible() { return ::geteuid() == 0; }

    // Forks; the child drops to nobody and runs body, then ends with the
    // exit code body answered (1 when it could not drop).
    explicit OtherUserChild(const std::function<int(Link*)>& body) {
        int up[2] = {-1, -1}, down[2] = {-1, -1};
        if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            int code = 1;
            if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
                Link link(up[1], down[0]);
                code = body(&link);
            }
            ::_exit(code);
        }
        ::close(up[1]);
        ::close(down[0]);
        in_ = up[0];
        out_ = down[1];
    }
    ~OtherUserChild() { finish(); }
    OtherUserChild(const OtherUserChild&) = delete;
    OtherUserChild& operator=(const OtherUserChild&) = delete;

    bool started() const { return pid_ > 0; }
    // The child's next line ("" after 10 s or at its end).
    std::string hear() { return read_line(in_, 10000); }
    void say(const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(out_, text.data(), text.size());
    }
    // Waits for the child's end (at most 10 s, then kills it); its exit
    // code, or -1.
    int finish() {
        if (pid_ <= 0) return -1;
        if (out_ >= 0) ::close(out_);
        out_ = -1;
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 1000 && done == 0; ++i) {
            done = ::waitpid(pid_, &status, WNOHANG);
            if (done == 0) ::usleep(10000);
        }
        if (done == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        if (in_ >= 0) ::close(in_);
        in_ = -1;
        return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    static std::string read_line(int fd, int timeoutMs) {
        std::string line;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) return line;
            char c = 0;
            const ssize_t n = ::read(fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || c == '\n') return line;
            line += c;
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};
