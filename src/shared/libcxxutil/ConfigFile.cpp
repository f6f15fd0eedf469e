// The configuration file object, its macros and its writer; the parser is
// in ConfigFileParse.cpp.
#include "shared/gen_owned.h"
#include "shared/libcxxutil/ConfigFile.h"

#include <cstring>
#include <string>

#include "shared/gen_escape.h"
#include "shared/gen_format.h"
#include "shared/gen_installdir.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/libcxxutil/cfg_scan.h"

// The node name is empty, so the root adds no component to dotted paths. The title is copied,
// while hooks is kept as the caller's pointer and must outlive the file unless ownsHooks hands it
// over.
ConfigFile::ConfigFile(const char* title, ConfigHostHooks* hooks, bool ownsHooks)
    : ConfigNode(""), title(gen_strdup(title ? title : "")), macros(MacroTable::create()), hooks(hooks),
      ownsHooks(ownsHooks) {
    flags |= kFileRoot;
    macros->set("_KORVA_DIR", gen_getinstalldir(4), 0);
    macros->set("__KORVA_DIR__", gen_getinstalldir(4), 0);
    macros->set("__KORVA_DEFAULTS_DIR__", gen_getsitedefaultconfigdir(4), 0);
    macros->set("__KORVA_TARGET_DIR__", gen_gettargetdir(), 0);
    macros->set("__TOOLS_DIR__", gen_getinstalldir(2), 0);
    macros->set("__TARGET_DIR__", gen_gettargetdir(), 0);
    macros->set("__TOOLS_DEFAULTS_DIR__", gen_getsitedefaultconfigdir(2), 0);
    macros->set("__KORVA_HOST__", gen_gethostplatform(), 0);
    // On other installations this macro stays undefined rather than being set to "0", so
    // macroValue gives NULL for it.
    if (gen_install_dev_tree()) macros->set("__KORVA_WIN32_DEV_HOST__", "1", 0);
}

// This body runs before the ConfigNode destructor releases the attributes and children, so by then
// the hooks and the macro table are already gone.
ConfigFile::~ConfigFile() {
    if (ownsHooks && hooks) hooks->destroy(0);
    gen_free_hook(title);
    MacroTable::destroy(macros);
}

void ConfigFile::defineMacro(const char* name, const char* value) { macros->set(name, value, 0); }

// The split is at the first '=', so "A=b=c" defines A as "b=c" and "A=" defines A as the empty
// string. Without '=' the macro is set with a NULL value.
void ConfigFile::defineMacroAssignment(const char* text) {
    if (!text) return;
    const char* eq = strchr(text, '=');
    if (!eq) {
        macros->set(text, nullptr, 0);
        return;
    }
    std::string name(text, static_cast<size_t>(eq - text));
    macros->set(name.c_str(), eq + 1, 0);
}

void ConfigFile::defineMacroInt(const char* name, int value) {
    // The longest int, "-2147483648", takes 12 bytes with its terminator.
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    macros->set(name, text, 0);
}

void ConfigFile::defineMacrosFromNode(const ConfigNode* node) {
    if (!node) return;
    for (ConfigAttribute* a = node->firstAttribute(); a; a = node->nextAttribute(a)) {
        macros->set(a->name, attributeString(a), 0);
    }
}

void ConfigFile::copyMacros(const ConfigFile* other) {
    if (other) macros->copyAll(other->macros);
}

// A NULL name counts as not defined and never reaches the table.
const char* ConfigFile::macroValue(const char* name, bool report) const {
    const char* v = name ? macros->lookup(name) : nullptr;
    if (!v && report) gen_error("macro not defined(%s) ...", name ? name : "");
    return v;
}

// Both branches return an allocated string, so callers can free the result without knowing whether
// quoting took place; writeNode does so through GenOwned.
char* ConfigFile::quoteName(const char* name) {
    for (const char* p = name; *p; ++p) {
        if (!gen_isalnum(static_cast<unsigned char>(*p)) && *p != '_') return gen_quote_string(name);
    }
    return gen_strdup(name);
}

bool ConfigFile::writeFile(const char* path) {
    FILE* stream = hooks && hooks->openFile ? hooks->openFile(hooks->userData, path, "wt") : gen_fopen(path, "wt");
    if (!stream) return false;
    // The result of write can be ignored here because the stream's error state is read again on
    // the next line.
    write(stream);
    bool failed = ferror(stream) != 0;
    // fclose flushes what is still buffered, so a full disk may show up only here. The error state
    // had to be read first, since the stream is gone afterwards.
    if (fclose(stream) != 0) failed = true;
    if (failed) {
        gen_error("failed when writing %s", path);
        return false;
    }
    return true;
}

bool ConfigFile::write(FILE* stream) {
    // The NULL prefix marks the top node, which the nested form writes without a surrounding "name
    // { }".
    writeNode(this, stream, nullptr, flatForm);
    return ferror(stream) == 0;
}

namespace {

// Takes quoted.
void write_quoted(FILE* stream, char* quoted) {
    GenOwned owned(quoted);
    fputs(quoted ? quoted : "\"\"", stream);
}

}  // namespace

// The meaning of prefix depends on the form: in the flat form it is the dotted path of the parent,
// in the nested form the indentation. In both, NULL means the top node and "" a child directly
// below an unnamed or top one. The hook runs first for every node, as the method recurses.
void ConfigFile::writeNode(const ConfigNode* node, FILE* stream, const char* prefix, bool flat) {
    if (hooks && hooks->beforeWriteNode) hooks->beforeWriteNode(hooks->userData, stream, prefix, flat);
    if (flat) {
        // For a root named "", its child a and a's child b, the paths are "", "a" and "a.b", so an
        // attribute x of b is written as "a.b.x=".
        std::string path = !prefix ? node->name : *prefix ? std::string(prefix) + "." + node->name : node->name;
        for (ConfigAttribute* a = node->firstAttribute(); a; a = node->nextAttribute(a)) {
            if (path.empty()) {
                fprintf(stream, "%s=", a->name);
            } else {
                fprintf(stream, "%s.%s=", path.c_str(), a->name);
            }
            switch (a->kind) {
            case CFG_KIND_STR: write_quoted(stream, gen_quote_string(a->value.text)); fputc('\n', stream); break;
            case CFG_KIND_INT32: fprintf(stream, "%d\n", a->value.int32); break;
            // The cast keeps the bit pattern that %llx expects, so -1 is written as
            // 0xffffffffffffffff.
            case CFG_KIND_INT64: gen_fprintf(stream, "0x%llx\n", static_cast<unsigned long long>(a->value.int64)); break;
            default: fputs("...\n", stream); break;
            }
        }
        // Passing false includes nodes flagged as hidden, so they are written like the others.
        for (ConfigNode* c = node->firstChild(false); c; c = c->nextSibling(false)) {
            writeNode(c, stream, path.c_str(), true);
        }
        return;
    }
    std::string indent;
    if (prefix) {
        // The temporary GenOwned lives until the end of the full expression, so the quoted name is
        // still valid while fprintf reads it.
        fprintf(stream, "%s%s {\n", prefix, GenOwned(quoteName(node->name)).get());
        // With a NULL prefix indent stays empty: top attributes start at column 0, and the
        // children get "" as prefix, which is not NULL and so gives them braces.
        indent = std::string(prefix) + "    ";
    }
    for (ConfigAttribute* a = node->firstAttribute(); a; a = node->nextAttribute(a)) {
        fprintf(stream, "%s%s = ", indent.c_str(), GenOwned(quoteName(a->name)).get());
        switch (a->kind) {
        case CFG_KIND_STR:
            write_quoted(stream, cfg_quote(a->value.text));
            fputc('\n', stream);
            break;
        case CFG_KIND_INT32: fprintf(stream, "%d\n", a->value.int32); break;
        case CFG_KIND_STR_LIST:
        case CFG_KIND_INT32_LIST:
            fputs("{ ", stream);
            for (ConfigListElement* e = a->value.list; e; e = e->next) {
                if (e != a->value.list) fputs(", ", stream);
                if (a->kind == CFG_KIND_STR_LIST) {
                    write_quoted(stream, cfg_quote(e->text));
                } else {
                    fprintf(stream, "%d", e->number);
                }
            }
            fputs(" }\n", stream);
            break;
        case CFG_KIND_INT64: gen_fprintf(stream, "0x%llx\n", static_cast<unsigned long long>(a->value.int64)); break;
        default: fputs("...\n", stream); break;
        }
    }
    for (ConfigNode* c = node->firstChild(false); c; c = c->nextSibling(false)) writeNode(c, stream, indent.c_str(), false);
    if (prefix) fprintf(stream, "%s}\n", prefix);
}
