// The section map: the program's code, data, bss and other sections as an
// ELF download with program-header checking registered them, each list in
// ascending address order, and the file format of the last download.
//
// The map is process-wide; once begun it keeps collecting the sections of
// later downloads until EndSectionList. Entries and their names are owned
// by the map. Main thread only.
#pragma once

#include <cstdint>

inline constexpr int SECTION_KIND_CODE = 32;
inline constexpr int SECTION_KIND_OTHER = 64;

struct SectionMapEntry {
    uint32_t type;     // the ELF section type
    int kind;          // SECTION_KIND_CODE or SECTION_KIND_OTHER
    uint64_t address;  // in target address units
    uint64_t size;     // in target address units
    char* name;
    SectionMapEntry* next;
};

struct SectionMapList {
    SectionMapEntry* head;
    SectionMapEntry* tail;
    int32_t count;
};

struct SectionMap {
    SectionMapList program;
    SectionMapList data;
    SectionMapList bss;
    SectionMapList other;
    int format;  // 0 a.out, 1 COFF, 2 ELF
};

// 0 when the map is already active.
int BeginSectionList();
void EndSectionList();
void ResetSectionList();
bool SectionListActive();
// The map, or null when it is not active.
const SectionMap* GetSectionListInfo();
void SetSectionListEntry(int format);

// Each answers 1, or 0 when the map is not active.
int AddTextSection(uint32_t type, int kind, uint64_t address, uint64_t size, const char* name);
int AddDataSection(uint32_t type, int kind, uint64_t address, uint64_t size, const char* name);
int AddBssSection(uint32_t type, int kind, uint64_t address, uint64_t size, const char* name);
int AddOtherSection(uint32_t type, int kind, uint64_t address, uint64_t size, const char* name);

SectionMapEntry* NewSectionMapEntry(uint32_t type, int kind, uint64_t address, uint64_t size,
                                    const char* name);
// Inserts after every entry whose address is not greater.
void InsertSectionSorted(SectionMapList* list, SectionMapEntry* entry);
