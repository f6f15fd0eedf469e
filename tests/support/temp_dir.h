// A private directory for one test: created under the system's temporary
// directory with mode 0700 and removed with everything in it (links are
// removed, never followed) when the object goes. Test thread only.
#pragma once

#include <string>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name.
    std::string at(const std::string& name) const { return path_ + "/" + name; }
    // Writes content to a file below the directory; answers its path.
    std::string write(const std::string& name, const std::string& content) const;
    // The content of a file, or "<missing>".
    static std::string read(const std::string& path);

private:
    std::string path_;
};
