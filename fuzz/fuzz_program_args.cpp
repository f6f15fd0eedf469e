// The argument splitters of program loads on arbitrary argument text (the
// front end sends it): the plain splitter and the general library's, with
// and without the Windows rules. Every argument must lie inside the text,
// NUL-terminated there, and the vector must end in null.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbserv/dbcore/dbprogram_args.h"
#include "shared/gen_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1024) return 0;
    const uint8_t rules = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    dbserv_set_better_argument_parsing((rules & 1) != 0);
    dbserv_set_windows_argument_rules((rules & 2) != 0);
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    char program[] = "prog";
    char** vector = nullptr;
    int32_t count = dbserv_split_arguments(program, buffer.data(), &vector);
    if (!vector) std::abort();
    if (count < 1 || vector[0] != program || vector[count] != nullptr) std::abort();
    const char* begin = buffer.data();
    const char* end = begin + buffer.size();
    for (int32_t i = 1; i < count; ++i) {
        if (vector[i] < begin || vector[i] >= end) std::abort();
        if (!std::memchr(vector[i], '\0', static_cast<size_t>(end - vector[i]))) std::abort();
    }
    gen_free_hook(vector);
    return 0;
}
