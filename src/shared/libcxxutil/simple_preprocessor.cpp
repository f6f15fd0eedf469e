/*
 * Runs one directive line at a time and answers the evaluator's questions about names and
 * functions. processDirective finds the directive in a table and passes its argument to a handler,
 * which changes the own macros, the stack of open conditionals or the pending include. Expressions
 * go to evaluateIntegerExpression, which is given this same object as its client for lookupValue
 * and callFunction. Macro names in expressions, ifdef and path references resolve through
 * lookupMacro, so they agree on which definition wins. The include flags last only until the next
 * processDirective call.
 */
#include "shared/libcxxutil/simple_preprocessor.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "shared/gen_installdir.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_owned.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/libcxxutil/cfg_scan.h"
#include "shared/os/os_file.h"

namespace {

// A path expansion stops (leaving the rest of the references as they are)
// after this many macro replacements or when the text would grow beyond
// this size: a macro whose value refers to itself must not expand without
// end.
constexpr int kPathExpansionBudget = 256;
constexpr size_t kMaxPathExpansion = 64 * 1024;

bool contains(const char* text, const char* part) { return strstr(text, part) != nullptr; }

// Directive names and what they do; the conditionals and include
// directives run while skipping too.
enum class Directive { Include, IncludeMany, If, Ifdef, Elif, Else, Endif, Define, Eval, Undef, Info, Warning, Error };

struct DirectiveRow {
    const char* name;
    Directive directive;
};

// Names are matched whole and with case. An alias needs only a row here; a new Directive also
// needs a case in processDirective.
const DirectiveRow directive_table[] = {
    {"include", Directive::Include}, {"include_many", Directive::IncludeMany},
    {"if", Directive::If},           {"ifdef", Directive::Ifdef},
    {"elif", Directive::Elif},       {"elsif", Directive::Elif},
    {"elseif", Directive::Elif},     {"else", Directive::Else},
    {"endif", Directive::Endif},     {"define", Directive::Define},
    {"eval", Directive::Eval},       {"undef", Directive::Undef},
    {"info", Directive::Info},       {"echo", Directive::Info},
    {"warning", Directive::Warning}, {"error", Directive::Error},
};

// Conditionals have to run inside a dropped branch, or an inner endif would close the outer
// conditional. An include there still raises the request flags, so a caller that wants to drop it
// has to ask isSkipping itself.
bool runsWhileSkipping(Directive d) {
    switch (d) {
    case Directive::Include: case Directive::IncludeMany: case Directive::If: case Directive::Ifdef:
    case Directive::Elif: case Directive::Else: case Directive::Endif:
        return true;
    default:
        return false;
    }
}

// Functions of the evaluator.
enum class Function { Defined, DefinedToVal, Env, EvalCmd, FileExists, IsTrue, NotEmpty, StrEq, StrPrefix };

struct FunctionRow {
    const char* name;
    Function function;
    int arguments;  // exact count; -2 for "at least two"
};

const FunctionRow function_table[] = {
    {"defined", Function::Defined, 1},           {"definedtoval", Function::DefinedToVal, 2},
    {"defined_to_val", Function::DefinedToVal, 2}, {"env", Function::Env, 1},
    {"eval_cmd", Function::EvalCmd, 1},          {"fileexists", Function::FileExists, 1},
    {"file_exists", Function::FileExists, 1},    {"istrue", Function::IsTrue, 1},
    {"is_true", Function::IsTrue, 1},            {"notempty", Function::NotEmpty, 1},
    {"streq", Function::StrEq, -2},              {"strpref", Function::StrPrefix, -2},
    {"strprefix", Function::StrPrefix, -2},
};

// The working directory, for include names relative to it ("" when it
// cannot be read).
const char* working_dir() {
    static char buffer[4097];
    if (!os_getcwd(buffer, sizeof buffer)) buffer[0] = '\0';
    return buffer;
}

uint64_t numberOf(const char* text) { return text && *text ? gen_strtoull(text, nullptr, 0) : 0; }

}  // namespace

// Takes over text: without a match the same pointer comes back, otherwise text is freed, so
// callers must go on with the result only. An empty pattern is turned away because strstr would
// match it again and again without moving on. Replacing "aa" by "b" in "aaa" gives "ba".
char* pp_replace_all(char* text, const char* pattern, const char* replacement) {
    if (!text || !pattern || !replacement || !*pattern) return text;
    if (!strstr(text, pattern)) return text;
    std::string out;
    size_t n = strlen(pattern);
    const char* p = text;
    while (const char* hit = strstr(p, pattern)) {
        out.append(p, static_cast<size_t>(hit - p));
        out.append(replacement);
        p = hit + n;
    }
    out.append(p);
    gen_free_hook(text);
    return gen_strdup(out.c_str());
}

simple_preprocessor* simple_preprocessor::create(char directiveChar, MacroTable* shared, ConfigHostHooks* hooks) {
    return new simple_preprocessor(directiveChar, shared, hooks);
}

simple_preprocessor::simple_preprocessor(char directiveChar, MacroTable* shared, ConfigHostHooks* hooks)
    : directiveChar(directiveChar),
      evaluatorClient(this),
      hooks(hooks),
      ownMacros(MacroTable::create()),
      sharedMacros(shared) {}

// Only the innermost open conditional is reported, even when several are left.
simple_preprocessor::~simple_preprocessor() {
    if (conditions) {
        gen_error("unclosed if or ifdef, opened on line:\n\t\"%s\".", conditions->directive.c_str());
    }
    while (conditions) {
        PreprocessorCondition* c = conditions;
        conditions = c->enclosing;
        delete c;
    }
    if (includeName) gen_free_hook(includeName);
    MacroTable::destroy(ownMacros);
}

void simple_preprocessor::defineMacro(const char* name, const char* value) { ownMacros->set(name, value, 0); }

// The first source that knows the name wins, so an own macro hides a shared one. Once the host
// says a name is defined, its answer is final: a null from getValue is returned without the error.
const char* simple_preprocessor::lookupMacro(const char* name, bool report) {
    const char* v = name ? ownMacros->lookup(name) : nullptr;
    if (!v && name && sharedMacros) v = sharedMacros->lookup(name);
    if (!v && name && hooks && hooks->isDefined && hooks->isDefined(hooks->userData, name)) {
        return hooks->getValue ? hooks->getValue(hooks->userData, name) : nullptr;
    }
    if (!v && report) gen_error("macro not defined(%s) ...", name ? name : "");
    return v;
}

const char* simple_preprocessor::lookupMacro(const SharedString& name, bool report) {
    return lookupMacro(name.c_str(), report);
}

const char* simple_preprocessor::lookupValue(const char* name, bool quiet) { return lookupMacro(name, !quiet); }

// The innermost entry is enough, since setCondition already folds the state of the enclosing ones
// into active.
bool simple_preprocessor::isSkipping() { return conditions && !conditions->active; }

// Tells whether the value of an elif can no longer matter, because an outer branch is dropped or
// an earlier branch was true. Undefined macros in its expression are then not reported.
bool simple_preprocessor::elifQuiet() {
    if (!conditions) return false;
    if (conditions->enclosing && !conditions->enclosing->active) return true;
    return conditions->taken;
}

namespace {

// taken never goes back to false, which keeps later branches out. For "if 0, elif 1, else" the
// calls get false, true, false: the elif sets active and taken, and the else then finds taken set
// and turns active off.
void setCondition(PreprocessorCondition* c, bool v) {
    c->value = v;
    c->active = v && (!c->enclosing || c->enclosing->active);
    c->taken = c->taken || v;
}

}  // namespace

// Runs in dropped branches too, so that each endif finds its own entry. The link to the enclosing
// entry is made before setCondition, which reads it.
void simple_preprocessor::pushCondition(bool v, const char* line) {
    PreprocessorCondition* c = new PreprocessorCondition;
    c->enclosing = conditions;
    c->directive = SharedString(line);
    conditions = c;
    setCondition(c, v);
}

void simple_preprocessor::doElif(bool v) {
    if (!conditions) {
        gen_error("unexpected directive: elif");
        return;
    }
    setCondition(conditions, v && !conditions->taken);
}

void simple_preprocessor::doElse() {
    if (!conditions || conditions->elseSeen) {
        gen_error("unexpected directive: else");
        return;
    }
    setCondition(conditions, !conditions->taken);
    conditions->elseSeen = true;
}

void simple_preprocessor::doEndif() {
    if (!conditions) {
        gen_error("unexpected directive: endif");
        return;
    }
    PreprocessorCondition* c = conditions;
    conditions = c->enclosing;
    delete c;
}

// The name is a new string that the callers put in a GenOwned. Leftover text is reported, but
// undef and ifdef still carry on with the name.
char* simple_preprocessor::directiveName(const char* argument, bool checkRest, const char** rest) {
    const char* end = nullptr;
    char* name = cfg_copy_ident(cfg_skip_blanks(argument), &end);
    if (checkRest) {
        const char* after = cfg_skip_blanks(end);
        if (*after) gen_error("Unexpected token(s): %s\n", after);
    }
    if (rest) *rest = end;
    return name;
}

void simple_preprocessor::doDefine(const char* argument) {
    const char* rest = nullptr;
    GenOwned name(directiveName(argument, false, &rest));
    defineMacro(name.get(), cfg_skip_blanks(rest));
}

// The expression is worked out before the macro is set, so it may use the old value of the same
// name. The result is stored as hexadecimal text: "N 10 + 6" defines N as "0x10".
void simple_preprocessor::doEval(const char* argument) {
    const char* rest = nullptr;
    GenOwned name(directiveName(argument, false, &rest));
    uint64_t v = evaluateIntegerExpression(evaluatorClient, cfg_skip_blanks(rest), false);
    char text[24];
    snprintf(text, sizeof text, "0x%" PRIx64, v);
    defineMacro(name.get(), text);
}

// Removes the own definition only; a shared or host macro of that name becomes visible again.
void simple_preprocessor::doUndef(const char* argument) {
    ownMacros->remove(GenOwned(directiveName(argument, true, nullptr)).get());
}

// Tests that there is a value, not what it holds, so a macro with an empty value counts as
// defined.
bool simple_preprocessor::doIfdef(const char* argument) {
    return lookupMacro(GenOwned(directiveName(argument, true, nullptr)).get(), false) != nullptr;
}

// Angle brackets are tried only when there is no double quote at all, so an unclosed quote is an
// error, as is an empty name. On failure the flags stay cleared while includeName keeps the
// earlier name.
bool simple_preprocessor::doInclude(const char* line, const char* argument, bool many) {
    const char* open = strchr(argument, '"');
    const char* close = open ? strchr(open + 1, '"') : nullptr;
    if (!open) {
        open = strchr(argument, '<');
        close = open ? strchr(open + 1, '>') : nullptr;
    }
    if (!open || !close || close == open + 1) {
        gen_error("illegal directive: \"%s\"", line);
        return false;
    }
    gen_replace_owned(&includeName,
                      expandPathMacros(GenOwned(gen_strndup(open + 1, static_cast<uint64_t>(close - open - 1))).get()));
    includeRequestedFlag = true;
    includeManyFlag = many;
    return true;
}

// line must start with the directive character itself, without blanks before it. False means an
// unknown directive or a malformed include; errors in other directives are reported and still give
// true.
bool simple_preprocessor::processDirective(const char* line) {
    // Cleared before the checks, so a rejected line cannot leave an earlier include request
    // standing.
    includeRequestedFlag = false;
    includeManyFlag = false;
    if (!line || *line != directiveChar) {
        gen_error("illegal directive: \"%s\"", line ? line : "");
        return false;
    }
    const char* nameEnd = nullptr;
    GenOwned name(cfg_copy_ident(cfg_skip_blanks(line + 1), &nameEnd));
    const DirectiveRow* row = nullptr;
    for (const DirectiveRow& r : directive_table) {
        if (strcmp(r.name, name.get()) == 0) row = &r;
    }
    name.reset();
    if (!row) {
        gen_error("illegal directive: \"%s\"", line);
        return false;
    }
    std::string argument(nameEnd, static_cast<size_t>(cfg_trimmed_end(nameEnd) - nameEnd));
    if (!runsWhileSkipping(row->directive) && isSkipping()) return true;
    const char* arg = argument.c_str();
    switch (row->directive) {
    case Directive::Include: return doInclude(line, arg, false);
    case Directive::IncludeMany: return doInclude(line, arg, true);
    case Directive::If: {
        // Asked before the push, so isSkipping describes the surrounding branch. In a dropped one
        // the value does not matter, as setCondition keeps the new entry inactive.
        uint64_t v = evaluateIntegerExpression(evaluatorClient, arg, isSkipping());
        pushCondition(v != 0, line);
        break;
    }
    case Directive::Ifdef: {
        bool v = doIfdef(arg);
        pushCondition(v, line);
        break;
    }
    case Directive::Elif: doElif(evaluateIntegerExpression(evaluatorClient, arg, elifQuiet()) != 0); break;
    case Directive::Else: doElse(); break;
    case Directive::Endif: doEndif(); break;
    case Directive::Define:
        // arg points into argument, so the length is worked out first and c_str() is taken again
        // after the resize.
        argument.resize(static_cast<size_t>(cfg_comment_start(arg) - arg));
        doDefine(argument.c_str());
        break;
    case Directive::Eval:
        argument.resize(static_cast<size_t>(cfg_comment_start(arg) - arg));
        doEval(argument.c_str());
        break;
    case Directive::Undef: doUndef(arg); break;
    case Directive::Info: gen_info("%s", arg); break;
    case Directive::Warning: gen_warning("%s", arg); break;
    case Directive::Error: gen_error("%s", arg); break;
    }
    return true;
}

// An unknown name or a wrong argument count is reported even when quiet is set, and the call
// counts as 0. Here quiet only silences the lookup of the first argument of the string
// comparisons.
uint64_t simple_preprocessor::callFunction(const char* name, int argc, char** argv, bool quiet) {
    const FunctionRow* row = nullptr;
    for (const FunctionRow& r : function_table) {
        if (name && strcmp(r.name, name) == 0) row = &r;
    }
    if (!row) {
        gen_error("unknown function: %s", name ? name : "");
        return 0;
    }
    if (row->arguments > 0 && argc != row->arguments) {
        gen_error("too many arguments %s", name);
        return 0;
    }
    if (row->arguments < 0 && argc < -row->arguments) {
        gen_error("too few arguments %s", name);
        return 0;
    }
    switch (row->function) {
    case Function::Defined: return lookupMacro(argv[0], false) ? 1 : 0;
    case Function::DefinedToVal: {
        const char* v = lookupMacro(argv[0], false);
        return v && gen_strtoull(v, nullptr, 0) == gen_strtoull(argv[1], nullptr, 0) ? 1 : 0;
    }
    case Function::Env: {
        const char* v = hooks && hooks->getValue ? hooks->getValue(hooks->userData, argv[0]) : nullptr;
        return numberOf(v);
    }
    case Function::EvalCmd: {
        GenOwned v(hooks && hooks->evalCmd ? hooks->evalCmd(hooks->userData, argv[0]) : nullptr);
        return numberOf(v.get());
    }
    case Function::FileExists: {
        return gen_access(GenOwned(expandPathMacros(argv[0])).get(), 4) == 0 ? 1 : 0;
    }
    case Function::IsTrue: {
        const char* v = lookupMacro(argv[0], false);
        return v && gen_strtoull(v, nullptr, 0) != 0 ? 1 : 0;
    }
    case Function::NotEmpty: {
        const char* v = lookupMacro(argv[0], false);
        return v && *v ? 1 : 0;
    }
    case Function::StrEq:
    case Function::StrPrefix: {
        // The first argument has to be a macro name. Each later one is tried as a macro name and
        // then taken as plain text, and one match is enough: with A set to "x" and no macros named
        // y or x, streq(A, y, x) gives 1.
        const char* v = lookupMacro(argv[0], !quiet);
        if (!v) return 0;
        for (int i = 1; i < argc; ++i) {
            const char* other = lookupMacro(argv[i], false);
            if (!other) other = argv[i];
            bool hit = row->function == Function::StrEq ? strcmp(v, other) == 0 : gen_strprefix(v, other) != 0;
            if (hit) return 1;
        }
        return 0;
    }
    }
    return 0;
}

// The budget is shared with the nested calls for macro values, so it limits the whole expansion,
// not one level. When it runs out the text is still returned, and in either case the caller frees
// it.
char* simple_preprocessor::expandPathMacros(const char* text) {
    int budget = kPathExpansionBudget;
    char* out = expandPathMacrosBounded(text, &budget);
    if (budget <= 0) gen_error("macro expansion too large in \"%s\"", text);
    return out;
}

// Works in two passes: directory references that have fallbacks are replaced first, then the
// remaining ${NAME} references through lookupMacro. pp_replace_all takes t over each time, hence
// the assignments back to it.
char* simple_preprocessor::expandPathMacrosBounded(const char* text, int* budget) {
    char* t = gen_strdup(text ? text : "");
    if (contains(t, "_DIR")) {
        const char* d = lookupMacro("__DIR__", false);
        if (!d) d = working_dir();
        const char* o = lookupMacro("__OS_DIR__", false);
        t = pp_replace_all(t, "${__DIR__}", d);
        t = pp_replace_all(t, "${__OS_DIR__}", o ? o : "");
        if (contains(t, "_KORVA")) {
            const char* target = lookupMacro("__KORVA_TARGET_DIR__", false);
            if (!target) target = gen_gettargetdir();
            t = pp_replace_all(t, "${__KORVA_TARGET_DIR__}", target);
            t = pp_replace_all(t, "${__KORVA_DEFAULTS_DIR__}",
                               "MACRO_KORVA_DEFAULTS_DIR_WAS_USED_THIS_IS_BAD_DO_NOT_USE_THIS");
            const char* marker = "KORVA_DIR_WAS_USED_THIS_IS_BAD_DO_NOT_USE_THIS";
            // The braced forms go first. The bare "_KORVA_DIR" also occurs inside
            // "${__KORVA_DIR__}" and would otherwise replace only its middle, leaving the braces
            // behind.
            t = pp_replace_all(t, "${__KORVA_DIR__}", marker);
            t = pp_replace_all(t, "${_KORVA_DIR}", marker);
            t = pp_replace_all(t, "_KORVA_DIR", marker);
        } else if (contains(t, "_TOOLS")) {
            const char* s = lookupMacro("__TOOLS_DEFAULTS_DIR__", false);
            if (!s) s = gen_getsitedefaultconfigdir(2);
            const char* u = lookupMacro("__TOOLS_DIR__", false);
            if (!u) u = gen_getinstalldir(2);
            t = pp_replace_all(t, "${__TOOLS_DEFAULTS_DIR__}", s);
            t = pp_replace_all(t, "${__TOOLS_DIR__}", u);
        }
        const char* target = lookupMacro("__TARGET_DIR__", false);
        t = pp_replace_all(t, "${__TARGET_DIR__}", target ? target : "");
    }
    size_t i = 0;
    while (t[i]) {
        const char* p = t + i;
        const char* close = p[0] == '$' && p[1] == '{' ? strchr(p + 2, '}') : nullptr;
        if (!close || *budget <= 0) {
            ++i;
            continue;
        }
        std::string name(p + 2, static_cast<size_t>(close - p - 2));
        const char* value = lookupMacro(name.c_str(), false);
        // An unknown reference stays as it is, and the scan moves on by one character so that a
        // reference nested inside it is still found.
        if (!value) {
            ++i;
            continue;
        }
        --*budget;
        // With A defined as "x${A}", each nested call uses up one replacement until the budget of
        // 256 is 0. No level then substitutes anything, so "${A}" comes back unchanged and
        // expandPathMacros reports it.
        char* expanded = expandPathMacrosBounded(value, budget);
        std::string reference(p, static_cast<size_t>(close + 1 - p));
        char* next = nullptr;
        if (*budget > 0 && !strstr(expanded, reference.c_str())) {
            // Works on a copy, since pp_replace_all frees its input and t has to survive when the
            // result is too long. The budget is then set to 0, which stops the outer calls as
            // well.
            next = pp_replace_all(gen_strdup(t), reference.c_str(), expanded);
            if (strlen(next) > kMaxPathExpansion) {
                gen_free_and_clear(&next);
                *budget = 0;
            }
        }
        gen_free_hook(expanded);
        if (!next) {
            // A reference to itself, or an expansion beyond the bounds:
            // left as it is.
            ++i;
            continue;
        }
        gen_free_hook(t);
        t = next;
        // Starts over because a replacement can complete a name further left: with A set to "B",
        // "${X${A}}" becomes "${XB}", which begins before the place just replaced.
        i = 0;
    }
    return t;
}
