// Definition lines of the processor files on arbitrary bytes: the parser
// must never read past the line, and whatever it accepts must satisfy the
// rules a definition is added under (no negative numbers, a core number
// for a core, a short name of letters, digits and '_').
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/cpumapping/cpumap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    CpuDefinition d{};
    if (!cpumap_parse_line(line.c_str(), &d)) {
        if (d.shortname || d.longname) std::abort();
        return 0;
    }
    if (d.proc_num < 0 || d.core_num < 0 || d.next_core < 0 || !d.shortname || !d.longname || !*d.shortname) {
        std::abort();
    }
    if (!d.is_core && d.core_num != 0) std::abort();
    for (const char* p = d.shortname; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c > 0x7f || !(std::isalnum(c) || c == '_')) std::abort();
    }
    if (std::strstr(line.c_str(), d.shortname) == nullptr) std::abort();
    cpumap_definition_free(&d);
    return 0;
}
