// Test doubles for UTDL translation: a front end that knows a few C
// symbols and records every query, a printer that keeps the messages, and
// a reader of the parsed results in a compact form that shows grouping.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "dbserv/trace/utdl.h"

// One symbol the fake front end knows: its extent, and its exit address
// for the exit query.
struct FakeCSymbol {
    uint64_t start;
    uint64_t end;
    uint64_t exit;
};

class FakeSymbols : public SymbolTableAccessor {
public:
    QUERY_VALUE lookupSymbol(const QUERY_VALUE& request) override;

    std::map<std::string, FakeCSymbol> symbols;
    // Answer every first query with type 0 and option 3 (ask again).
    bool defer_first = false;
    // Answer in four words (64-bit start and end).
    bool wide = false;
    // The option of a "not found" answer.
    uint32_t missing_option = 0;
    // Overrides the answer's words when not empty.
    std::vector<uint32_t> words;
    // "type:name" per query, in order.
    std::vector<std::string> queries;
};

// Collects printed texts; install with utdl_translate's printer argument.
struct Printed {
    static std::vector<std::string>& messages();
    static void print(const char* text);
};

// "Trace Configuration Error: '<text>'".
std::string config_error(const std::string& text);

// The structure of a condition: binary nodes in brackets "[a & b]",
// "~x", "count{x}>3", "state(m)==s", a defined symbol by name, an inline
// resource as "$<kind>:<range>"; a placeholder as "<key>".
std::string tree(const UtdlCondition* node);
// A range as "16", "16-32", "16+8(=24)", "sym[16,32]" with texts in quotes.
std::string range_text(const UtdlRange* range);
// Every global condition as "name=tree", joined with "; ".
std::string globals();
// Every machine as "m{s0:->s1 when <tree>,->s2 when <tree>|s1:}", joined with "; ".
std::string machines();
