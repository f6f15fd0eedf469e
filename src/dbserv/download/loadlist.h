// The load list: section names switched on or off for downloads, with an
// optional write callback per section. The "loadlist" command that edits
// it belongs to the server's script commands.
//
// Names compare ignoring ASCII case. The list, its entries and their names
// are owned here and live until FreeLoadList or exit. Main thread only.
#pragma once

#include <cstdint>

#include "dbserv/download/download.h"

struct LoadListEntry {
    char* name;
    int on;                 // 1 load, 0 skip
    DownloadWriteFn write;  // null: the current write callback
    int found;              // set when a download met the section
    LoadListEntry* next;
};

// Updates the entry of that name (switch and callback) or appends one;
// 0 for an empty name.
int SetLoadListEntry(const char* name, int on, DownloadWriteFn write);
// Unlinks and frees the entry; 0 for an empty name, an empty list or a
// name not on the list.
int RemoveLoadListEntry(const char* name);
LoadListEntry* FindLoadListEntry(const char* name);
// The head; null when the list is empty.
LoadListEntry* GetLoadList();
void FreeLoadList();
void ClearLoadListFoundMarks();
bool LoadListVerbose();
void SetLoadListVerbose(bool on);

// Applies the list to a section a loader is about to load: marks the
// entry found, prints "  skipping '...' section" and answers false when it
// is switched off; otherwise answers true and sets *writer to the entry's
// own callback (null when none). A null name always loads.
bool LoadListAllows(const char* name, DownloadWriteFn* writer);
// Prints the warning for every entry a download did not meet.
void ReportLoadListNotFound(const char* program_file);
