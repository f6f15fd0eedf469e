// Interpreter contexts: variables, aliases and the output routine.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "shared/dbscript/dbs_internal.h"
#include "shared/gen_format.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"

// Holds the state of an interpreter context, with variables and aliases in hash buckets of linked
// lists, and sends its text output. A variable name is folded, then hashed, then compared within
// its bucket; new entries go to the front. Formatted output passes through dbs_printf to
// dbs_write, which calls the output hook if one is set and otherwise writes to stdout. The two
// hooks are shared by all contexts, while output_arg belongs to one context and is handed to the
// hook.
dbs_output_fn dbs_output_hook = nullptr;
dbs_output_suppress_fn dbs_output_suppress_hook = nullptr;

namespace {

// Sum of the bytes as signed 8-bit numbers; the remainder is taken into
// 0..buckets-1 also when bytes 0x80 and above make the sum negative.
int32_t name_bucket(const char* name, int32_t buckets) {
    // The order of characters does not matter, so "ab" and "ba" share a bucket and lookups must
    // still compare names. A sum of -61 over 8 buckets leaves the remainder -5, which becomes 3.
    int32_t sum = 0;
    for (const char* p = name; *p; ++p) sum += static_cast<int8_t>(*p);
    int32_t bucket = sum % buckets;
    return bucket < 0 ? bucket + buckets : bucket;
}

}  // namespace

// Aliases are placed with this function too, so their bucket array is indexed by the command
// bucket count.
int32_t dbs_hash_name(const char* name) { return name_bucket(name, DBS_COMMAND_BUCKETS); }
int32_t dbs_hash_variable_name(const char* name) { return name_bucket(name, DBS_VARIABLE_BUCKETS); }

// Changes only ASCII capitals, in place, and does nothing while names are case sensitive.
void dbs_fold_name(char* name) {
    if (dbs_case_sensitive_names() || !name) return;
    for (char* p = name; *p; ++p) {
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    }
}

// A null name is treated as an empty one. The caller owns the copy.
char* dbs_folded_copy(const char* name) {
    char* copy = gen_strdup(name ? name : "");
    dbs_fold_name(copy);
    return copy;
}

dbs_context* dbs_context_create(void* output_arg) {
    // The zeroed memory is what makes every alias and variable bucket start out empty.
    auto* context = static_cast<dbs_context*>(gen_calloc_hook(1, sizeof(dbs_context)));
    context->output_arg = output_arg;
    return context;
}

// Accepts null. In both loops the head moves on before the entry is freed, because the next
// pointer lies inside that entry. output_arg is not released and stays with whoever created the
// context.
void dbs_context_destroy(dbs_context* context) {
    if (!context) return;
    dbs_discard_blocks(context);
    for (auto& head : context->aliases) {
        while (dbs_alias* alias = head) {
            head = alias->next;
            gen_free_hook(alias->name);
            gen_free_hook(alias->text);
            gen_free_hook(alias);
        }
    }
    for (auto& head : context->variables) {
        while (dbs_variable* variable = head) {
            head = variable->next;
            dbs_value_free(&variable->value);
            gen_free_hook(variable->name);
            gen_free_hook(variable);
        }
    }
    gen_free_hook(context);
}

// Folds the caller's buffer in place, so it must be writable; pass a copy if the original spelling
// matters. The bucket is reported on a miss as well, which lets find_or_create insert without
// hashing again.
dbs_variable* dbs_find_variable(dbs_context* context, char* name, int32_t* bucket) {
    dbs_fold_name(name);
    int32_t at = dbs_hash_variable_name(name);
    if (bucket) *bucket = at;
    for (dbs_variable* v = context->variables[at]; v; v = v->next) {
        if (std::strcmp(v->name, name) == 0) return v;
    }
    return nullptr;
}

namespace {

dbs_variable* find_or_create(dbs_context* context, const char* name) {
    GenOwned folded(dbs_folded_copy(name));
    int32_t bucket = 0;
    dbs_variable* variable = dbs_find_variable(context, folded.get(), &bucket);
    if (variable) return variable;
    variable = static_cast<dbs_variable*>(gen_calloc_hook(1, sizeof(dbs_variable)));
    // Ownership of the folded name moves to the variable. When the variable already exists, the
    // copy is released on return instead.
    variable->name = folded.release();
    variable->next = context->variables[bucket];
    context->variables[bucket] = variable;
    return variable;
}

}  // namespace

// Reading an unknown name creates it with a zeroed value, so it shows up in listvars from then on.
dbs_value dbs_get_variable(dbs_context* context, const char* name) {
    return find_or_create(context, name)->value;
}

// The value is stored as given, without duplicating anything here. What the variable holds is
// freed by a later set, by undef, or with the context.
void dbs_set_variable(dbs_context* context, const char* name, dbs_value value) {
    dbs_variable* variable = find_or_create(context, name);
    if (variable->value.held) dbs_value_free(&variable->value);
    variable->value = value;
}

// Redefining an alias replaces its text and keeps the entry, so a name occurs once in its bucket.
// Unlike variable names, alias names are not folded here: upper and lower case differ.
void dbs_define_alias(dbs_context* context, const char* name, const char* text) {
    if (dbs_alias* alias = dbs_find_alias(context, name)) {
        gen_strreplace(&alias->text, text);
        return;
    }
    auto* alias = static_cast<dbs_alias*>(gen_calloc_hook(1, sizeof(dbs_alias)));
    alias->name = gen_strdup(name);
    alias->text = gen_strdup(text);
    int32_t bucket = dbs_hash_name(name);
    alias->next = context->aliases[bucket];
    context->aliases[bucket] = alias;
}

dbs_alias* dbs_find_alias(dbs_context* context, const char* name) {
    for (dbs_alias* a = context->aliases[dbs_hash_name(name)]; a; a = a->next) {
        if (std::strcmp(a->name, name) == 0) return a;
    }
    return nullptr;
}

void dbs_write(void* output_arg, const char* text) {
    if (dbs_output_hook) {
        dbs_output_hook(output_arg, text);
        return;
    }
    std::fputs(text, stdout);
    // Flushed after each write so the text appears at once, even if stdout is buffered.
    std::fflush(stdout);
}

void dbs_printf(void* output_arg, const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    int length = gen_vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // The length excludes the closing NUL, so 255 characters still fit the buffer and 256 take the
    // allocated path.
    if (length < static_cast<int>(sizeof buffer)) {
        dbs_write(output_arg, buffer);
        return;
    }
    GenOwned whole(static_cast<char*>(gen_calloc_hook(1, static_cast<uint64_t>(length) + 1)));
    if (!whole) {
        // The marker is 12 characters and a NUL, so it fills bytes 243 to 255 and ends the cut
        // text properly.
        std::memcpy(buffer + 243, "<truncated>\n", 13);
        dbs_write(output_arg, buffer);
        return;
    }
    // The first formatting pass used up the argument list, so it has to be started again.
    va_start(args, format);
    gen_vsnprintf(whole.get(), static_cast<size_t>(length) + 1, format, args);
    va_end(args);
    dbs_write(output_arg, whole.get());
}
