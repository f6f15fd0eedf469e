// The section map.
#include "dbserv/download/section_map.h"

#include "shared/gen_memory.h"
#include "shared/gen_string.h"

namespace {

// While this is false, add refuses entries and GetSectionListInfo hides the map. EndSectionList
// empties the lists before clearing it.
bool g_active = false;
SectionMap g_map = {};

// Reads next before freeing the entry that holds it. The final reset also clears tail and count,
// so a later insert cannot follow a freed tail.
void free_list(SectionMapList* list) {
    while (list->head != nullptr) {
        SectionMapEntry* next = list->head->next;
        gen_free_hook(list->head->name);
        gen_free_hook(list->head);
        list->head = next;
    }
    *list = SectionMapList{};
}

int add(SectionMapList* list, uint32_t type, int kind, uint64_t address, uint64_t size,
        const char* name) {
    // Checked before allocating, so a refused section leaves nothing to free.
    if (!g_active) return 0;
    InsertSectionSorted(list, NewSectionMapEntry(type, kind, address, size, name));
    return 1;
}

}  // namespace

int BeginSectionList() {
    if (g_active) return 0;
    // Overwrites the list heads without freeing, which relies on EndSectionList having emptied
    // them.
    g_map = SectionMap{};
    g_active = true;
    return 1;
}

void EndSectionList() {
    free_list(&g_map.program);
    free_list(&g_map.data);
    free_list(&g_map.bss);
    free_list(&g_map.other);
    g_map.format = 0;
    g_active = false;
}

// Also starts a map that was not active.
void ResetSectionList() {
    EndSectionList();
    BeginSectionList();
}

bool SectionListActive() {
    return g_active;
}

const SectionMap* GetSectionListInfo() {
    return g_active ? &g_map : nullptr;
}

// Works without an active map, but beginning or ending the map puts format back to 0, so set it
// after BeginSectionList.
void SetSectionListEntry(int format) {
    g_map.format = format;
}

int AddTextSection(uint32_t type, int kind, uint64_t address, uint64_t size, const char* name) {
    return add(&g_map.program, type, kind, address, size, name);
}

int AddDataSection(uint32_t type, int kind, uint64_t address, uint64_t size, const char* name) {
    return add(&g_map.data, type, kind, address, size, name);
}

int AddBssSection(uint32_t type, int kind, uint64_t address, uint64_t size, const char* name) {
    return add(&g_map.bss, type, kind, address, size, name);
}

int AddOtherSection(uint32_t type, int kind, uint64_t address, uint64_t size, const char* name) {
    return add(&g_map.other, type, kind, address, size, name);
}

SectionMapEntry* NewSectionMapEntry(uint32_t type, int kind, uint64_t address, uint64_t size,
                                    const char* name) {
    auto* entry = static_cast<SectionMapEntry*>(gen_calloc(1, sizeof(SectionMapEntry)));
    entry->type = type;
    entry->kind = kind;
    entry->address = address;
    entry->size = size;
    // free_list releases the name with its entry, so the entry needs its own copy.
    entry->name = gen_strdup(name);
    return entry;
}

void InsertSectionSorted(SectionMapList* list, SectionMapEntry* entry) {
    ++list->count;
    // Sections usually arrive in address order: appending is the common case.
    if (list->tail == nullptr || list->tail->address <= entry->address) {
        entry->next = nullptr;
        if (list->tail != nullptr) {
            list->tail->next = entry;
        } else {
            list->head = entry;
        }
        list->tail = entry;
        return;
    }
    // Reached only when the tail's address is above the new one, so the walk stops at the tail at
    // the latest and tail stays valid. With 0x100, 0x200, 0x300, a new 0x200 lands just before
    // 0x300.
    SectionMapEntry** link = &list->head;
    while ((*link)->address <= entry->address) link = &(*link)->next;
    entry->next = *link;
    *link = entry;
}
