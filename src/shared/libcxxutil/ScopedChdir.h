// A scoped change of the working directory, and a small numbered name.
//
// ScopedChdir saves the current directory when it is built and changes
// back to it when it goes, whatever changes happened in between. The
// working directory is process-wide: use it on the main thread, around
// work that needs another directory (such as starting a plug-in).
#pragma once

#include "shared/libcxxutil/SharedString.h"

class ScopedChdir {
public:
    // Saves the current directory only.
    ScopedChdir();
    // Saves the current directory, then changes to dir (see change).
    ScopedChdir(const char* dir, bool create);
    ~ScopedChdir();
    ScopedChdir(const ScopedChdir&) = delete;
    ScopedChdir& operator=(const ScopedChdir&) = delete;

    // Changes to dir (made absolute; created with its missing parents and
    // mode 0777 when create is set), keeping the first saved directory.
    // A NULL dir changes nothing and is no failure.
    void change(const char* dir, bool create);
    // True when the last change failed.
    bool failed() const { return failed_; }
    // The directory restored at destruction (NULL when it was unknown).
    const char* savedDirectory() const { return savedDir_; }

private:
    char* savedDir_ = nullptr;  // owned, from the allocation hooks
    bool failed_ = false;
};

// A number with a name; the two further integers start at 0.
class UTNumberedName {
public:
    UTNumberedName() = default;
    UTNumberedName(const SharedString& name, int number) : number(number), name(name) {}
    UTNumberedName(const char* name, int number) : number(number), name(name) {}

    int number = 0;
    SharedString name;
    int first = 0;
    int second = 0;
};
