/*
 * Answers symbol queries from a table in memory and renders parsed results as short strings, so
 * that a test can compare a whole structure with one literal. The renderers build on each other:
 * globals and machines call tree for their conditions, and tree calls itself for operands and
 * range_text for inline resources. Printed texts gather in one static list, which a test has to
 * clear before each translation it wants to judge alone.
 */
#include "utdl_fakes.h"

#include <cstring>

#include "shared/gen_memory.h"
#include "shared/gen_string.h"

namespace {

// Asks for one element more than needed, so an empty list still requests a non-zero size.
uint32_t* words_of(const std::vector<uint32_t>& words) {
    auto* out = static_cast<uint32_t*>(gen_calloc_hook(words.size() + 1, sizeof(uint32_t)));
    for (size_t i = 0; i < words.size(); ++i) out[i] = words[i];
    return out;
}

}  // namespace

QUERY_VALUE FakeSymbols::lookupSymbol(const QUERY_VALUE& request) {
    std::string name = request.numStr > 0 && request.sArgs[0] ? request.sArgs[0] : "";
    // Recorded before any decision, so deferred and failed queries are listed too. An entry has
    // three parts: type 14 for "buf" with option 0 gives "14:buf:0".
    queries.push_back(std::to_string(request.type) + ":" + name + ":" + std::to_string(request.opt));
    QUERY_VALUE reply;
    query_value_init(&reply);
    // While the flag is set, types 14 and 15 are put off every time, even for unknown names. The
    // caller gets an answer only by asking again with another type.
    if (defer_first && (request.type == 14 || request.type == 15)) {
        reply.type = 0;
        reply.opt = 3;
        return reply;
    }
    auto it = symbols.find(name);
    if (it == symbols.end()) {
        reply.type = 0;
        reply.opt = missing_option;
        return reply;
    }
    // Types 15 and 8 both want the exit address, which then takes the place of the end as the
    // second value.
    bool exit_query = request.type == 15 || request.type == 8;
    uint64_t first = it->second.start;
    uint64_t second = exit_query ? it->second.exit : it->second.end;
    std::vector<uint32_t> out = words;
    // Preset words win over both layouts. The wide layout puts the low half first, so 0x1000 to
    // 0x1040 becomes {0x1000, 0, 0x1040, 0}; the narrow one drops the upper 32 bits.
    if (out.empty() && wide) {
        out = {static_cast<uint32_t>(first), static_cast<uint32_t>(first >> 32), static_cast<uint32_t>(second),
               static_cast<uint32_t>(second >> 32)};
    } else if (out.empty()) {
        out = {static_cast<uint32_t>(first), static_cast<uint32_t>(second)};
    }
    reply.type = 1;
    reply.numInt = static_cast<uint32_t>(out.size());
    reply.iArgs = words_of(out);
    reply.numStr = 1;
    reply.sArgs = static_cast<char**>(gen_calloc_hook(1, sizeof(char*)));
    reply.sArgs[0] = gen_strdup(("full::" + name).c_str());
    return reply;
}

std::vector<std::string>& Printed::messages() {
    static std::vector<std::string> texts;
    return texts;
}

void Printed::print(const char* text) { messages().push_back(text); }

std::string config_error(const std::string& text) { return "Trace Configuration Error: '" + text + "'"; }

std::string range_text(const UtdlRange* range) {
    if (!range) return "none";
    auto value = [](const UtdlValue& v) {
        std::string out = std::to_string(v.number);
        if (!v.text.empty()) out += "\"" + v.text + "\"";
        return out;
    };
    switch (range->kind) {
    case UTDL_RANGE_SINGLE:
        return value(range->start);
    case UTDL_RANGE_START_END:
        return value(range->start) + "-" + value(range->end);
    case UTDL_RANGE_START_SIZE:
        // Shows the end as stored, not the size as written: "16 + 8" reads "16+(=24)".
        return value(range->start) + "+(=" + value(range->end) + ")";
    default:
        return "sym[" + value(range->start) + "," + value(range->end) + "]";
    }
}

// Recurses into operands and counted conditions, so very deep conditions should be checked with
// utdl_condition_text instead.
std::string tree(const UtdlCondition* node) {
    if (!node) return "null";
    std::string neg = node->negated ? "!" : "";
    switch (node->type) {
    case UTDL_NODE_BINARY:
        return neg + "[" + tree(node->left) + (node->op == UTDL_OP_OR ? " | " : " & ") + tree(node->right) + "]";
    case UTDL_NODE_UNARY:
        return neg + "~" + tree(node->left);
    case UTDL_NODE_COUNT:
        return neg + "count{" + tree(node->count->condition) + "}" + utdl_comparison_text(node->count->op) +
               std::to_string(node->count->threshold);
    case UTDL_NODE_SYMBOL:
        // A name marks a defined symbol and hides its kind and range; only unnamed, inline
        // resources show those.
        if (!node->name.empty()) return neg + node->name;
        return neg + "$" + std::to_string(node->symbol->kind) + ":" + range_text(node->symbol->range);
    case UTDL_NODE_STATE:
        return neg + "state(" + node->state->machine->name + ")" + (node->state_equal ? "==" : "!=") +
               node->state->name;
    default:
        return neg + "<" + node->key + ">";
    }
}

std::string globals() {
    UtdlGlobalCondition* list = nullptr;
    int32_t count = utdl_get_global_conditions(&list);
    std::string out;
    for (int32_t i = 0; i < count; ++i) {
        if (i) out += "; ";
        out += std::string(list[i].name) + "=" + tree(list[i].condition);
    }
    return out;
}

std::string machines() {
    std::string out;
    for (const auto& machine : utdl_state_machines()) {
        if (!out.empty()) out += "; ";
        out += machine->name + "{";
        bool first_state = true;
        for (const auto& state : machine->states) {
            if (!first_state) out += "|";
            first_state = false;
            out += state->name + ":";
            // Restarts for each state, so commas separate transitions within a state and bars
            // separate the states.
            bool first = true;
            for (const UtdlTransition& t : state->transitions) {
                if (!first) out += ",";
                first = false;
                out += "->" + t.target->name + " when " + tree(t.condition);
            }
        }
        out += "}";
    }
    return out;
}
