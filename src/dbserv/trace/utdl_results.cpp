// The process-wide UTDL results: the symbol table, the named global
// conditions, the state machines, the count records, and the storage of
// every node, range and symbol copy the parser makes.
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <map>
#include <utility>

#include "dbserv/trace/utdl.h"
#include "dbserv/trace/utdl_results_internal.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"

namespace {

// One translation's results. The storage vectors own what the public
// structures only point to, so that freeing never walks a tree (a long
// chain of "&" makes a tree as deep as the text is long).
struct UtdlResults {
    // Ordered by byte comparison, as strcmp orders names.
    std::map<std::string, UtdlSymbol> symbols;
    // A deque leaves its existing strings in place when it grows. In a vector, growth would move
    // short strings and leave the c_str() pointers kept in globals dangling.
    std::deque<std::string> names;  // names of the global conditions (stable addresses)
    std::vector<UtdlGlobalCondition> globals;
    std::vector<std::unique_ptr<UtdlStateMachine>> machines;
    // Lists the records without owning them; utdl_new_count adds each to count_store as well,
    // which does the freeing.
    std::vector<UtdlCount*> counts;

    std::vector<std::unique_ptr<UtdlCondition>> nodes;
    std::vector<std::unique_ptr<UtdlRange>> ranges;
    std::vector<std::unique_ptr<UtdlSymbol>> symbol_copies;
    std::vector<std::unique_ptr<UtdlCount>> count_store;

    UtdlResults() {
        globals.reserve(2);
        machines.reserve(2);
        counts.reserve(2);
    }
};

// Built on first use and handed out by reference, so that a whole set can be swapped at once.
// Callers use it without a null test, so code that moves the set out has to put another in its
// place.
std::unique_ptr<UtdlResults>& current() {
    static std::unique_ptr<UtdlResults> results = std::make_unique<UtdlResults>();
    return results;
}

// Null means that nothing is saved, which is how utdl_restore_results knows to leave the current
// set alone.
std::unique_ptr<UtdlResults>& saved() {
    static std::unique_ptr<UtdlResults> results;
    return results;
}

UtdlStateMachine* find_or_add_machine(const std::string& name) {
    for (auto& machine : current()->machines) {
        if (machine->name == name) return machine.get();
    }
    auto machine = std::make_unique<UtdlStateMachine>();
    machine->name = name;
    machine->states.reserve(3);
    current()->machines.push_back(std::move(machine));
    return current()->machines.back().get();
}

void define_predefined(const char* name, uint32_t kind) {
    UtdlSymbol symbol;
    symbol.kind = kind;
    utdl_define_symbol(name, symbol);
}

}  // namespace

UtdlCondition* utdl_new_condition(int32_t type) {
    current()->nodes.push_back(std::make_unique<UtdlCondition>());
    UtdlCondition* node = current()->nodes.back().get();
    node->type = type;
    return node;
}

UtdlRange* utdl_new_range() {
    current()->ranges.push_back(std::make_unique<UtdlRange>());
    return current()->ranges.back().get();
}

UtdlSymbol* utdl_new_symbol(const UtdlSymbol& symbol) {
    current()->symbol_copies.push_back(std::make_unique<UtdlSymbol>(symbol));
    return current()->symbol_copies.back().get();
}

UtdlCount* utdl_new_count() {
    current()->count_store.push_back(std::make_unique<UtdlCount>());
    UtdlCount* count = current()->count_store.back().get();
    current()->counts.push_back(count);
    return count;
}

UtdlState* utdl_find_or_add_state(const std::string& machine_name, const std::string& state_name) {
    UtdlStateMachine* machine = find_or_add_machine(machine_name);
    for (auto& state : machine->states) {
        if (state->name == state_name) return state.get();
    }
    auto state = std::make_unique<UtdlState>();
    state->name = state_name;
    state->machine = machine;
    state->transitions.reserve(1);
    machine->states.push_back(std::move(state));
    // The state mentioned first is where the machine starts, and utdl_reset_states returns to the
    // same one.
    if (!machine->current) machine->current = machine->states.front().get();
    return machine->states.back().get();
}

void utdl_add_global_condition(const std::string& name, UtdlCondition* condition) {
    // The name is stored first because the entry keeps only a pointer to its characters.
    current()->names.push_back(name);
    current()->globals.push_back(UtdlGlobalCondition{current()->names.back().c_str(), condition});
}

// Replacing the set frees the former one, so pointers obtained from it become invalid. As "on" and
// "off" are defined at once, a later utdl_define_symbol of either name reports an error.
void utdl_reset_results() {
    current() = std::make_unique<UtdlResults>();
    define_predefined("on", UTDL_KIND_ON);
    define_predefined("off", UTDL_KIND_OFF);
}

// Returns the map's own copy of the name, which lives as long as the result set. On a duplicate
// the first definition stays and the answer is null. name must not be null, since a std::string is
// built from it.
const char* utdl_define_symbol(const char* name, const UtdlSymbol& symbol) {
    auto [it, added] = current()->symbols.try_emplace(name, symbol);
    if (!added) {
        utdl_report_error((std::string("Symbol ") + name + " already defined").c_str());
        return nullptr;
    }
    return it->first.c_str();
}

// The pointer leads into the map, so a change through it alters the stored definition.
UtdlSymbol* utdl_find_symbol(const char* name) {
    auto it = current()->symbols.find(name);
    return it == current()->symbols.end() ? nullptr : &it->second;
}

void utdl_reset_states() {
    for (auto& machine : current()->machines) {
        machine->current = machine->states.empty() ? nullptr : machine->states.front().get();
    }
    for (UtdlCount* count : current()->counts) count->cursor = 0;
}

// list receives the vector's own storage, so adding or removing a condition can invalidate it.
// list may be null when only the number is wanted.
int32_t utdl_get_global_conditions(UtdlGlobalCondition** list) {
    std::vector<UtdlGlobalCondition>& globals = current()->globals;
    if (list) *list = globals.empty() ? nullptr : globals.data();
    return static_cast<int32_t>(globals.size());
}

bool utdl_remove_global_condition(int32_t position) {
    std::vector<UtdlGlobalCondition>& globals = current()->globals;
    if (position < 0 || static_cast<size_t>(position) >= globals.size()) return false;
    // Later entries move down: once position 0 of three goes, the former 1 and 2 are 0 and 1. The
    // name and nodes stay in storage until the set is freed.
    globals.erase(globals.begin() + position);
    return true;
}

const std::vector<std::unique_ptr<UtdlStateMachine>>& utdl_state_machines() { return current()->machines; }

const std::vector<UtdlCount*>& utdl_count_records() { return current()->counts; }

std::vector<const char*> utdl_collect_symbol_names() {
    std::vector<const char*> names;
    names.reserve(4);
    for (const auto& [name, symbol] : current()->symbols) names.push_back(name.c_str());
    return names;
}

void utdl_print_symbol_names() {
    for (const char* name : utdl_collect_symbol_names()) std::printf("  %s\n", name);
    std::fflush(stdout);
}

// Only the owning pointer moves, so pointers into the saved set stay valid. There is room for one
// set: a second save without a restore frees the first. The new current set lacks "on" and "off"
// until utdl_reset_results runs.
void utdl_save_results() {
    saved() = std::move(current());
    current() = std::make_unique<UtdlResults>();
}

void utdl_restore_results() {
    if (!saved()) return;
    // Frees the current set and leaves saved() null, so a second restore does nothing.
    current() = std::move(saved());
}

const char* utdl_comparison_text(int32_t op) {
    // Indexed by the operator's number, so the order matters: 0 gives "<" and 5 gives "==".
    static const char* const texts[] = {"<", "<=", ">", ">=", "!=", "=="};
    return op >= 0 && op < 6 ? texts[op] : "?";
}

std::string utdl_condition_text(const UtdlCondition* root) {
    // Walks with an explicit stack, so that a deep tree (a long chain of
    // "&") needs no deep recursion. A step either opens a node (writes
    // what comes before its operands and pushes the rest) or writes what
    // comes after one of its operands.
    enum Step { Open, BetweenOperands, AfterCount, Close };
    struct Pending {
        const UtdlCondition* node;
        Step step;
    };
    std::string out;
    std::vector<Pending> pending;
    if (root) pending.push_back({root, Open});
    while (!pending.empty()) {
        // Copied and popped before anything is pushed, since a push may move the vector's
        // elements.
        auto [node, step] = pending.back();
        pending.pop_back();
        switch (step) {
        case BetweenOperands:
            out += node->op == UTDL_OP_OR ? " | " : " & ";
            continue;
        case AfterCount: {
            char tail[64];
            std::snprintf(tail, sizeof tail, ") %s %" PRId64, utdl_comparison_text(node->count->op),
                          static_cast<int64_t>(node->count->threshold));
            out += tail;
            continue;
        }
        case Close:
            out.append(node->parens, ')');
            continue;
        case Open:
            break;
        }
        // Parentheses go outside the negation: a negated symbol a with parens 1 becomes "(~a)". A
        // unary node is left out of the test because its own case writes the '~'.
        out.append(node->parens, '(');
        if (node->negated && node->type != UTDL_NODE_UNARY) out += '~';
        // Pushed before the operands, so it is popped after them.
        if (node->parens) pending.push_back({node, Close});
        // Operands are pushed in reverse order of writing.
        switch (node->type) {
        // For a & b the stack receives b, BetweenOperands and a, and popping them writes "a", " &
        // " and "b".
        case UTDL_NODE_BINARY:
            if (node->right) pending.push_back({node->right, Open});
            pending.push_back({node, BetweenOperands});
            if (node->left) pending.push_back({node->left, Open});
            break;
        case UTDL_NODE_UNARY:
            out += '~';
            if (node->left) pending.push_back({node->left, Open});
            break;
        case UTDL_NODE_COUNT:
            out += "count(";
            // Waits under the counted condition, so that a count of a with operator 3 and
            // threshold 5 reads "count(a) >= 5".
            pending.push_back({node, AfterCount});
            if (node->count->condition) pending.push_back({node->count->condition, Open});
            break;
        case UTDL_NODE_SYMBOL:
            out += node->name;
            break;
        case UTDL_NODE_STATE:
            out += "state(" + node->state->machine->name + ") " + (node->state_equal ? "== " : "!= ") +
                   node->state->name;
            break;
        case UTDL_NODE_PLACEHOLDER:
            out += node->key;
            break;
        default:
            break;
        }
    }
    return out;
}
