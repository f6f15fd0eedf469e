// Checked address ranges: address ranges that the debugger must not touch.
// Every memory and block request of the server asks here first and
// refuses an access that touches a range. The ranges are managed by the
// script commands setrange, delrange, delrangeall, listrange and
// checkrange, and freed when the server shuts down.
//
// One process-wide list owned by this module, in ascending order of start;
// no two ranges share a start, but ranges may overlap. Main thread only.
#pragma once

#include <cstdint>

struct CheckedRange {
    uint64_t start;
    uint64_t last_offset;  // length - 1: the range covers start .. start + last_offset
    CheckedRange* next;
};

// The range that starts at start, or null.
CheckedRange* FindCheckedRange(uint64_t start);
// 1 on success, 0 for a length of 0. A range that starts below 4 GiB ends
// at 0xFFFFFFFF at the latest, any range at the end of the address space.
// A range with the same start gets the new length.
int32_t AddCheckedRange(uint64_t start, uint32_t length);
// 1 when a range started there and was freed, else 0.
int32_t DeleteCheckedRange(uint64_t start);
// Free every range; 1.
int32_t FreeCheckedRangeList();
int32_t FreeCheckedRanges();
int32_t HaveCheckedRanges();
// The first range of the list (walk on by next), or null.
const CheckedRange* GetCheckedRanges();
// 1 when a range covers the address.
int32_t IsAddressChecked(uint64_t address);
// 1 when address .. address + length - 1 touches a range (a length of 0
// counts as 1).
int32_t IsRangeChecked(uint64_t address, uint32_t length);
// The five commands, help group "server"; 1.
int32_t RegisterCheckedRangeCommands();
