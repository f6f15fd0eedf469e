// UTDL texts from the trace server: scanned and parsed into the trigger
// results, with a front end that knows some C symbols, then every global
// condition's display text, the state reset and the symbol names, and the
// trace constrainer over every global condition.
//
// Input: the text up to the first NUL. The fake front end knows a C symbol
// whose name has an even length, answering two or four words by the
// name's first character.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbserv/trace/TraceConstrainer.h"
#include "dbserv/trace/utdl.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"

namespace {

class FuzzSymbols : public SymbolTableAccessor {
public:
    QUERY_VALUE lookupSymbol(const QUERY_VALUE& request) override {
        QUERY_VALUE reply;
        query_value_init(&reply);
        const char* name = request.numStr > 0 ? request.sArgs[0] : "";
        size_t length = std::strlen(name);
        if (length % 2 != 0) return reply;
        bool wide = length > 0 && (name[0] & 1);
        reply.type = 1;
        reply.numInt = wide ? 4 : 2;
        reply.iArgs = static_cast<uint32_t*>(gen_calloc_hook(reply.numInt, sizeof(uint32_t)));
        for (uint32_t i = 0; i < reply.numInt; ++i) reply.iArgs[i] = static_cast<uint32_t>(length * (i + 1));
        return reply;
    }
};

void quiet(const char*) {}

int32_t apply_all(UtdlSession*, UtdlGlobalCondition* conditions, int32_t count) {
    size_t total = 0;
    for (int32_t i = 0; i < count; ++i) total += utdl_condition_text(conditions[i].condition).size();
    return total > 0 ? 1 : 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::strlen(text.c_str()));
    FuzzSymbols front_end;
    UtdlSession session(1);
    session.utdl_hooks.apply = apply_all;
    utdl_translate(&front_end, &session, text.c_str(), quiet, utdl_reset_states);
    utdl_reset_states();
    for (const char* name : utdl_collect_symbol_names()) {
        if (!utdl_find_symbol(name)) std::abort();
    }
    for (const auto& machine : utdl_state_machines()) {
        for (const auto& state : machine->states) {
            for (const UtdlTransition& t : state->transitions) (void)utdl_condition_text(t.condition);
        }
    }
    UtdlGlobalCondition* conditions = nullptr;
    int32_t count = utdl_get_global_conditions(&conditions);
    TraceConstrainer constrainer(nullptr);
    constrainer.addConstraint("data", UTDL_KIND_WRITE, nullptr);
    constrainer.addConstraint("trigger", UTDL_KIND_READ, nullptr);
    UtdlCondition* both = constrainer.newConstraintNode(UTDL_NODE_BINARY);
    both->op = UTDL_OP_EITHER;
    both->left = constrainer.newConstraintNode(UTDL_NODE_PLACEHOLDER);
    both->left->key = "trigger";
    both->right = constrainer.newConstraintNode(UTDL_NODE_STATE);
    constrainer.addConstraintTree("both", both, nullptr);
    for (int32_t i = 0; i < count; ++i) {
        conditions[i].condition = constrainer.normalise(conditions[i].condition);
        int32_t result = constrainer.evaluate(conditions[i].condition);
        if (result < TRACE_MATCHED || result > TRACE_MATCH_ERROR) std::abort();
        (void)utdl_condition_text(conditions[i].condition);
    }
    return 0;
}
