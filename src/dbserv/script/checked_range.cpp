/*
 * Keeps a sorted, singly linked list of address ranges and answers whether an address or block
 * touches one of them. The script commands split their argument text into words, let the front end
 * evaluate these to 32-bit numbers, and then call the same public functions that other code uses.
 * AddCheckedRange is where the ascending order is made, and the lookups rely on it to stop early.
 * Ends are stored as inclusive offsets, so a range can reach the last address without its end
 * wrapping to 0. RegisterCheckedRangeCommands has to run before scripts can use the commands.
 */
#include "dbserv/script/checked_range.h"

#include <string>
#include <vector>

#include "dbserv/script/script_glue.h"
#include "dbserv/script/script_services.h"
#include "shared/gen_memory.h"

namespace {

// Head of the list and owner of its nodes, which come from gen_calloc_hook and go back through
// gen_free_hook.
CheckedRange* g_ranges = nullptr;

// Last covered address, inclusive. The sum cannot wrap, because AddCheckedRange cuts last_offset
// to fit.
uint64_t range_end(const CheckedRange* r) { return r->start + r->last_offset; }

// The blank-separated words of a command's arguments.
std::vector<std::string> words_of(const char* rest) {
    std::vector<std::string> words;
    for (const char* p = rest ? rest : ""; *p;) {
        while (*p == ' ' || *p == '\t') ++p;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t') ++p;
        // Trailing blanks leave p equal to start; the test keeps them from adding an empty word.
        if (p > start) words.emplace_back(start, p);
    }
    return words;
}

// Usage lines and unreadable numbers go through the server context; the
// command fails (refuse) or still succeeds (answer).
int32_t refuse(const char* text) {
    ScriptMessage(text);
    return 0;
}

int32_t answer(const char* text) {
    ScriptMessage(text);
    return 1;
}

// The front end evaluates addresses and lengths (32-bit results).
bool evaluate(const std::string& text, uint32_t* value) {
    return GetScriptServices().host_get_exp_val(text.c_str(), value) != 0;
}

int32_t cmd_setrange(const char* rest) {
    std::vector<std::string> words = words_of(rest);
    // Words beyond the second are ignored. An expression with blanks in it is split, so "1000 + 4"
    // would give "1000" as address and "+" as length.
    if (words.size() < 2) return refuse("Usage: setrange <addr> <length>\n");
    uint32_t address = 0;
    uint32_t length = 0;
    if (!evaluate(words[0], &address)) return refuse("Unable to parse address.\n");
    if (!evaluate(words[1], &length)) return refuse("Unable to parse length.\n");
    if (!AddCheckedRange(address, length)) {
        ScriptOutputf("Unable to set checked address range 0x%I64x to 0x%I64x.\n", static_cast<uint64_t>(address),
                      static_cast<uint64_t>(address) + length - 1);
        return 0;
    }
    // Printed from the stored range, since AddCheckedRange may have shortened it: address
    // 0xFFFFFFF0 with length 0x20 is reported as ending at 0xffffffff. The lookup finds a node
    // because the add has just succeeded.
    const CheckedRange* range = FindCheckedRange(address);
    ScriptOutputf("Checked address range 0x%I64x to 0x%I64x set.\n", range->start, range_end(range));
    return 1;
}

int32_t cmd_delrange(const char* rest) {
    std::vector<std::string> words = words_of(rest);
    if (words.empty()) return refuse("Usage: delrange <addr>\n");
    uint32_t address = 0;
    if (!evaluate(words[0], &address)) return refuse("Unable to parse address.\n");
    if (DeleteCheckedRange(address)) {
        ScriptOutputf("Checked address range from 0x%I64x deleted.\n", static_cast<uint64_t>(address));
        return 1;
    }
    ScriptOutputf("Unable to delete checked address range at 0x%I64x.\n", static_cast<uint64_t>(address));
    return 0;
}

int32_t cmd_delrangeall(const char*) {
    FreeCheckedRangeList();
    GetScriptServices().print_output("All checked address ranges deleted.\n");
    return 1;
}

int32_t cmd_listrange(const char*) {
    GetScriptServices().print_output(g_ranges ? "Checked address ranges set:\n" : "No checked address ranges set.\n");
    for (const CheckedRange* r = g_ranges; r; r = r->next) {
        // Turns the inclusive offset back into a length: a last_offset of 0xF prints as 0x10.
        uint64_t length = r->last_offset + 1;
        ScriptOutputf("Address = 0x%I64x length = 0x%I64x (%I64x) bytes\n", r->start, length, length);
    }
    return 1;
}

int32_t cmd_checkrange(const char* rest) {
    std::vector<std::string> words = words_of(rest);
    if (words.empty()) return refuse("Usage: checkrange <addr> [<length>]\n");
    uint32_t address = 0;
    // Unlike setrange and delrange, this command still counts as successful when a number cannot
    // be read.
    if (!evaluate(words[0], &address)) return answer("Unable to parse address");
    if (words.size() < 2) {
        ScriptOutputf(IsAddressChecked(address) ? "Address 0x%08x is checked.\n" : "Address 0x%08x is not checked.\n",
                      address);
        return 1;
    }
    uint32_t length = 0;
    if (!evaluate(words[1], &length)) return answer("Unable to parse length");
    ScriptOutputf(IsRangeChecked(address, length) ? "Address range 0x%08x to 0x%08x is checked.\n"
                                                   : "Address range 0x%08x to 0x%08x not is checked.\n",
                  address, address + length - 1);
    return 1;
}

const struct {
    const char* name;
    const char* description;
    const char* details;
    SimpleCommandHandler handler;
} kRangeCommands[] = {
    {"setrange", "setrange <addr> <length>\n", "Set a checked address range\n", cmd_setrange},
    {"delrange", "delrange <addr>\n", "Deletes a range starting at the given address\n", cmd_delrange},
    {"delrangeall", "delrangeall\n", "Deletes all checked address ranges\n", cmd_delrangeall},
    {"listrange", "listrange\n", "Lists all checked address ranges\n", cmd_listrange},
    {"checkrange", "checkrange <addr> [<length>]\n",
     "Tests if an address or range (if length is passed) is being checked\n", cmd_checkrange},
};

}  // namespace

// Stops at the first larger start, which is correct only while the list stays sorted.
CheckedRange* FindCheckedRange(uint64_t start) {
    for (CheckedRange* r = g_ranges; r && r->start <= start; r = r->next) {
        if (r->start == start) return r;
    }
    return nullptr;
}

// Cuts the length to fit, then updates the range with this start or links in a new one. For start
// 0xFFFFFFF0 and length 0x20, last is first 0x1F and then cut to 0xF.
int32_t AddCheckedRange(uint64_t start, uint32_t length) {
    if (length == 0) return 0;
    uint64_t last = length - 1u;
    // A range below 4 GiB stops at the top of the 32-bit space, and no
    // range runs past the end of the 64-bit space.
    if (start <= 0xFFFFFFFFull && start + last > 0xFFFFFFFFull) last = 0xFFFFFFFFull - start;
    // Compares with the space left above start, because start + last itself could wrap around.
    if (last > ~0ull - start) last = ~0ull - start;
    if (CheckedRange* existing = FindCheckedRange(start)) {
        existing->last_offset = last;
        return 1;
    }
    auto* range = static_cast<CheckedRange*>(gen_calloc_hook(1, sizeof(CheckedRange)));
    if (!range) return 0;
    range->start = start;
    range->last_offset = last;
    // Walks the links and not the nodes, so inserting before the head, in the middle or at the end
    // is the same two assignments.
    CheckedRange** at = &g_ranges;
    while (*at && (*at)->start < start) at = &(*at)->next;
    range->next = *at;
    *at = range;
    return 1;
}

int32_t DeleteCheckedRange(uint64_t start) {
    for (CheckedRange** at = &g_ranges; *at; at = &(*at)->next) {
        if ((*at)->start != start) continue;
        CheckedRange* gone = *at;
        *at = gone->next;
        gen_free_hook(gone);
        return 1;
    }
    return 0;
}

int32_t FreeCheckedRangeList() {
    while (CheckedRange* r = g_ranges) {
        // The head moves on before the node is freed, as r->next cannot be read afterwards.
        g_ranges = r->next;
        gen_free_hook(r);
    }
    return 1;
}

int32_t FreeCheckedRanges() { return FreeCheckedRangeList(); }

int32_t HaveCheckedRanges() { return g_ranges ? 1 : 0; }

const CheckedRange* GetCheckedRanges() { return g_ranges; }

int32_t IsAddressChecked(uint64_t address) {
    // A miss does not end the search, as ranges may overlap. With 0x100..0x10F and 0x108..0x127,
    // address 0x120 is found only in the second.
    for (const CheckedRange* r = g_ranges; r && r->start <= address; r = r->next) {
        if (address <= range_end(r)) return 1;
    }
    return 0;
}

int32_t IsRangeChecked(uint64_t address, uint32_t length) {
    uint64_t last = length ? length - 1u : 0;
    // Inclusive end of the block, held at the top of the 64-bit space if it would wrap.
    uint64_t block_end = last > ~0ull - address ? ~0ull : address + last;
    for (const CheckedRange* r = g_ranges; r; r = r->next) {
        if (r->start == address) return 1;
        // The first range beyond address decides, since later ones start no lower. For a range at
        // 0x1000, a block at 0xFF8 of length 8 ends at 0xFFF and misses it; length 9 touches it.
        if (r->start > address) return r->start <= block_end ? 1 : 0;
        if (range_end(r) >= address) return 1;
    }
    return 0;
}

int32_t RegisterCheckedRangeCommands() {
    for (const auto& c : kRangeCommands) RegisterSimpleCommand(c.name, c.description, c.details, "server", c.handler);
    return 1;
}
