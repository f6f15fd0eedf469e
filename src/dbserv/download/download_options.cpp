// The download flag options.
#include "dbserv/download/download_options.h"

#include <cstring>

#include "dbserv/download/download.h"

namespace {

// Turns a command-line option into a change of the download flag word. ApplyDownloadFlagOption
// looks the name up in a constant table and applies that row's two masks, so options act in the
// order they are given: -noload then -text leaves just 0x20.
struct FlagOption {
    const char* name;
    uint32_t clear;  // bits cleared first
    uint32_t set;    // then bits set
};

const FlagOption kFlagOptions[] = {
    {"-text", 0, DLF_TEXT},
    {"-notext", DLF_TEXT, 0},
    {"-data", 0, DLF_DATA},
    {"-nodata", DLF_DATA, 0},
    {"-bss", 0, DLF_BSS},
    {"-nobss", DLF_BSS, 0},
    {"-loadall", 0, DLF_ALL},
    {"-noload", ~static_cast<uint32_t>(0), 0},
    {"-no_bootargs", 0, DLF_NO_BOOTARGS},
    {"-bootargs", DLF_NO_BOOTARGS, 0},
    {"-load_check_phdrs", 0, DLF_CHECK_PHDRS},
    {"-no_load_check_phdrs", DLF_CHECK_PHDRS, 0},
    {"-use_pheader_phys_addrs", 0, DLF_PHDR_PHYS_ADDRS},
    {"-no_use_pheader_phys_addrs", DLF_PHDR_PHYS_ADDRS, 0},
    {"-load_physical", 0, DLF_LOAD_PHYSICAL},
    {"-no_load_physical", DLF_LOAD_PHYSICAL, 0},
    {"-load_only_pheaders", 0, DLF_ONLY_PHDRS | DLF_CHECK_PHDRS},
    {"-load_pheader_translate", 0, DLF_PHDR_TRANSLATE},
    {"-no_load_pheader_translate", DLF_PHDR_TRANSLATE, 0},
};

}  // namespace

bool ApplyDownloadFlagOption(const char* option, uint32_t* word) {
    if (option == nullptr) return false;
    for (const FlagOption& row : kFlagOptions) {
        if (std::strcmp(option, row.name) == 0) {
            *word = (*word & ~row.clear) | row.set;
            return true;
        }
    }
    return false;
}
