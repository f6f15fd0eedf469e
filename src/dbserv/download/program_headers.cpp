// The program-header table and load address translation.
#include "dbserv/download/program_headers.h"

#include <vector>

#include "dbserv/download/download.h"

namespace {

// Holds one program-header table at a time and uses it to turn a section's address into the
// address to load it at. BeginProgramHeaders opens the table, AllocProgramHeaders sizes it,
// SetProgramHeader fills it, and EndProgramHeaders must close it before another can begin.
bool g_active = false;
std::vector<ProgramHeaderEntry> g_entries;

bool offset_inside(int64_t f, const ProgramHeaderEntry& e) {
    if (f < 0) return false;
    uint64_t u = static_cast<uint64_t>(f);
    // Subtracts instead of adding offset and filesz, whose sum could overflow.
    return u >= e.offset && u - e.offset < e.filesz;
}

}  // namespace

int BeginProgramHeaders() {
    if (g_active) return 0;
    g_entries.clear();
    g_active = true;
    return 1;
}

int AllocProgramHeaders(uint32_t count) {
    if (!g_active) return 0;
    g_entries.assign(count, ProgramHeaderEntry{});
    return 1;
}

int SetProgramHeader(uint32_t index, const ProgramHeaderEntry& entry) {
    if (index >= g_entries.size()) return 0;
    g_entries[index] = entry;
    return 1;
}

uint32_t GetProgramHeaderCount() {
    return static_cast<uint32_t>(g_entries.size());
}

const ProgramHeaderEntry* GetProgramHeader(uint32_t index) {
    if (index >= g_entries.size()) return nullptr;
    // The pointer is good only until the table is resized or ended.
    return &g_entries[index];
}

void EndProgramHeaders() {
    g_entries.clear();
    g_entries.shrink_to_fit();
    g_active = false;
}

bool ProgramHeadersActive() {
    return g_active;
}

int TranslateLoadAddress(uint64_t address, int64_t file_offset, uint32_t flags, uint64_t* out) {
    *out = address;
    uint32_t options = flags & (DLF_PHDR_TRANSLATE | DLF_PHDR_PHYS_ADDRS | DLF_LOAD_PHYSICAL);
    if (options == 0) return 1;
    if (!g_active) return 0;
    for (const ProgramHeaderEntry& e : g_entries) {
        if (e.type != PT_LOAD_TYPE) continue;
        if (flags & (DLF_PHDR_TRANSLATE | DLF_PHDR_PHYS_ADDRS)) {
            if (e.filesz == 0 || e.memsz == 0 || !offset_inside(file_offset, e)) continue;
            // This flag wins when both are given. A file offset of 0x450 in a segment with offset
            // 0x400 and vaddr 0x8000 gives 0x8050.
            if (flags & DLF_PHDR_TRANSLATE) {
                *out = static_cast<uint64_t>(file_offset) + e.vaddr - e.offset;
            } else {
                *out = address + e.paddr - e.vaddr;
            }
            return 1;
        }
        // Physical loading.
        if (address < e.vaddr || address - e.vaddr >= e.memsz) continue;
        // An offset of -1 means none is known, so the address range alone decides.
        if (file_offset != -1 && e.filesz != 0 && !offset_inside(file_offset, e)) continue;
        *out = address + e.paddr - e.vaddr;
        return 1;
    }
    // An address in no matching segment is left unchanged and still counts as success.
    return 1;
}
