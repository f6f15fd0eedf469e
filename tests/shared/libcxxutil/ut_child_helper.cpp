// A small program that the process tests start as their child. The first
// argument picks what it does:
//   flood N       N bytes to stdout and N to stderr, alternating in 1000-byte
//                 pieces; stdout holds 'o' + line feeds, stderr 'e' + line feeds
//   exit K        exits with code K
//   sleep MS      sleeps, then exits with 0
//   env NAME      prints every environment entry for NAME, one a line
//   cat           copies stdin to stdout byte for byte until end of input
//   pwd           prints the working directory
//   argv          prints each further argument on its own line
//   lines         prints "one\n", pauses 50 ms, "two\n", pauses, "three" (no end)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

extern "C" char** environ;

namespace {

void piece(FILE* f, char c, size_t n) {
    std::string s(n, c);
    for (size_t i = 99; i < n; i += 100) s[i] = '\n';
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    const std::string mode = argv[1];
    const char* arg = argc > 2 ? argv[2] : "";
    if (mode == "flood") {
        size_t total = std::strtoul(arg, nullptr, 10);
        for (size_t done = 0; done < total; done += 1000) {
            size_t n = total - done < 1000 ? total - done : 1000;
            piece(stdout, 'o', n);
            piece(stderr, 'e', n);
        }
        return 0;
    }
    if (mode == "exit") return std::atoi(arg);
    if (mode == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg)));
        return 0;
    }
    if (mode == "env") {
        const size_t n = std::strlen(arg);
        for (char** e = environ; *e; ++e) {
            if (std::strncmp(*e, arg, n) == 0 && (*e)[n] == '=') std::printf("%s\n", *e);
        }
        return 0;
    }
    if (mode == "cat") {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) std::fwrite(buffer, 1, n, stdout);
        return 0;
    }
    if (mode == "pwd") {
        std::printf("%s", std::filesystem::current_path().c_str());
        return 0;
    }
    if (mode == "argv") {
        for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
        return 0;
    }
    if (mode == "lines") {
        std::printf("one\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::printf("two\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::printf("three");
        return 0;
    }
    return 101;
}
