// Program files from an untrusted host as the profile reads their code
// ranges: AddProfileCodeRanges on arbitrary bytes (ELF of both classes and
// byte orders), with and without the physical-address options, then a few
// samples into whatever ranges it made. Nothing may crash, hang or allocate
// without bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dbserv/dbcore/dbprogram_profile.h"
#include "dbserv/download/download.h"
#include "dbserv/process/dbprocess_record.h"
#include "dbserv/profile/dbp_profile.h"
#include "shared/os/os_io.h"

namespace {

const std::string& program_path() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/fuzz_profile_code_ranges." +
               std::to_string(os_getpid()) + ".elf";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint32_t kFlagWords[] = {0, DLF_LOAD_PHYSICAL | DLF_PHDR_TRANSLATE};
    // Small enough to keep every input quick, large enough for real ranges.
    DBP_SetMaxCounts(uint64_t{1} << 20);
    const std::string& path = program_path();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    for (uint32_t flags : kFlagWords) {
        dbprocess process;
        InitProcessRecord(&process);
        process.pid = 1;
        std::string name = path;
        process.program_name = name.data();
        process.profile = DBP_NewProfile(1, nullptr, path.c_str(), 2, 1);
        DBP_SetSampleRate(process.profile, 1);
        AddProfileCodeRanges(&process, flags);
        for (size_t i = 0; i + 8 <= size && i < 64; i += 8) {
            uint64_t pc = 0;
            for (size_t k = 0; k < 8; ++k) pc = pc << 8 | data[i + k];
            DBP_SampleOnePC64(process.profile, pc, 1);
        }
        process.profile = DBP_FreeProfile(1, process.profile);
    }
    std::remove(path.c_str());
    return 0;
}
