// The preprocessor of the configuration language and its integer
// expression evaluator.
//
// A line whose first character after blanks is the directive character
// ('%' for the configuration reader) is handed here: the preprocessor keeps
// the macros that directives define, the stack of open conditionals (which
// tells the reader to drop lines) and the include request that the reader
// then carries out. Conditions are unsigned 64-bit expressions; two-operand
// operators group from the right ("10 - 3 - 2" is 9). Errors are reported
// through gen_error and never stop processing. One preprocessor belongs to
// one reader, on the reader's thread.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/MacroTable.h"
#include "shared/libcxxutil/SharedString.h"

class ut_simple_preprocessor_interface {
public:
    virtual ~ut_simple_preprocessor_interface() = default;
    virtual void defineMacro(const char* name, const char* value) = 0;
    // True when the line was a directive this preprocessor knows.
    virtual bool processDirective(const char* line) = 0;
    // True inside a false branch: ordinary lines are dropped.
    virtual bool isSkipping() = 0;
    // The last directive asked for a file to be read (include_many when
    // includeMany is true); includeFileName is its expanded name, valid
    // until the next include directive.
    virtual bool includeRequested() = 0;
    virtual bool includeMany() = 0;
    virtual const char* includeFileName() = 0;
    virtual const char* lookupMacro(const char* name, bool report) = 0;
    virtual const char* lookupMacro(const SharedString& name, bool report) = 0;
    virtual MacroTable* macroTable() = 0;
};

// The evaluator's view of its host.
class ut_simple_integer_evaluator_client_interface {
public:
    virtual const char* lookupValue(const char* name, bool quiet) = 0;
    virtual uint64_t callFunction(const char* name, int argc, char** argv, bool quiet) = 0;

protected:
    ~ut_simple_integer_evaluator_client_interface() = default;
};

// One open %if or %ifdef.
struct PreprocessorCondition {
    bool value = false;     // this branch's condition
    bool active = false;    // this branch and every enclosing one are true
    bool taken = false;     // some branch of this conditional was true
    bool elseSeen = false;
    PreprocessorCondition* enclosing = nullptr;
    SharedString directive;  // the %if / %ifdef line
};

class simple_preprocessor : public ut_simple_preprocessor_interface,
                            public ut_simple_integer_evaluator_client_interface {
public:
    // shared (the caller's macros) and hooks are not owned; either may be
    // NULL.
    static simple_preprocessor* create(char directiveChar, MacroTable* shared, ConfigHostHooks* hooks);
    simple_preprocessor(char directiveChar, MacroTable* shared, ConfigHostHooks* hooks);
    // Reports a conditional still open.
    ~simple_preprocessor() override;

    void defineMacro(const char* name, const char* value) override;
    bool processDirective(const char* line) override;
    bool isSkipping() override;
    bool includeRequested() override { return includeRequestedFlag; }
    bool includeMany() override { return includeManyFlag; }
    const char* includeFileName() override { return includeName; }
    // Own macros, then the shared ones, then the host's; with report set a
    // miss is the error "macro not defined(NAME) ...".
    const char* lookupMacro(const char* name, bool report) override;
    const char* lookupMacro(const SharedString& name, bool report) override;
    MacroTable* macroTable() override { return ownMacros; }

    const char* lookupValue(const char* name, bool quiet) override;
    uint64_t callFunction(const char* name, int argc, char** argv, bool quiet) override;

    // The directory macros of an include name or a fileexists argument
    // replaced; a new text.
    char* expandPathMacros(const char* text);

private:
    void pushCondition(bool v, const char* line);
    void doElif(bool v);
    void doElse();
    void doEndif();
    bool elifQuiet();
    void doDefine(const char* argument);
    void doEval(const char* argument);
    void doUndef(const char* argument);
    bool doIfdef(const char* argument);
    bool doInclude(const char* line, const char* argument, bool many);
    // The name after blanks at argument; with checkRest, text after it is
    // the error "Unexpected token(s): ...". *rest receives the text after
    // the name.
    char* directiveName(const char* argument, bool checkRest, const char** rest);
    char* expandPathMacrosBounded(const char* text, int* budget);

    char directiveChar;
    bool includeRequestedFlag = false;
    bool includeManyFlag = false;
    char* includeName = nullptr;
    PreprocessorCondition* conditions = nullptr;
    ut_simple_integer_evaluator_client_interface* evaluatorClient;
    ConfigHostHooks* hooks;
    MacroTable* ownMacros;
    MacroTable* sharedMacros;
};

// The unsigned 64-bit value of an expression; with quiet set, macro names
// count as 0 without a lookup and nothing is reported for them. A parse
// error is reported and gives 0.
uint64_t evaluateIntegerExpression(ut_simple_integer_evaluator_client_interface* client, const char* text,
                                   bool quiet);

// Every occurrence of pattern in text (owned, released here) replaced,
// left to right, without searching a replacement again; the new text. Any
// NULL argument gives text back unchanged.
char* pp_replace_all(char* text, const char* pattern, const char* replacement);
