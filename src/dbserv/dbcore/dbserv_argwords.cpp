// The word arrays of the command-line parse: argument files and words of
// the form "-name=value".
#include <cstring>
#include <vector>

#include "dbserv/dbcore/dbserv_cmdline.h"
#include "shared/gen_memory.h"
#include "shared/gen_owned.h"
#include "shared/gen_process.h"
#include "shared/gen_string.h"
#include "shared/gen_textfile.h"
#include "shared/genout.h"

ArgumentFileSettings g_argument_file_settings = {false, 0, 0, false};

namespace {

constexpr char kEndOfFile = 0x1a;

// Texts whose words were handed out: argument files and split words. They
// stay for the life of the process (a handler or the server may keep a
// word); the list itself is never destroyed, so that they stay reachable.
std::vector<char*>& kept_texts() {
    static auto* texts = new std::vector<char*>;
    return *texts;
}

void keep_text(char* text) { kept_texts().push_back(text); }

bool is_line_end(char c) { return c == '\r' || c == '\n' || c == kEndOfFile; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_separator(char c, const ArgumentFileSettings& settings) {
    return is_line_end(c) || (settings.blank_splitting && is_blank(c));
}

char* line_end_from(char* p, const char* end) {
    while (p < end && !is_line_end(*p)) ++p;
    return p;
}

// Blanks (with trimming), comment lines and line ends before the first
// word.
char* skip_prefix(char* p, const char* end, const ArgumentFileSettings& settings) {
    for (;;) {
        char* start = p;
        if (settings.blank_trimming) {
            while (p < end && is_blank(*p)) ++p;
        }
        if (settings.comment && p < end && *p == settings.comment) p = line_end_from(p, end);
        while (p < end && is_line_end(*p)) ++p;
        if (p == start) return p;
    }
}

int count_candidates(const char* p, const char* end, const ArgumentFileSettings& settings) {
    int count = 0;
    bool in_word = false;
    for (; p < end; ++p) {
        bool separator = is_separator(*p, settings);
        if (!separator && !in_word) ++count;
        in_word = !separator;
    }
    return count;
}

// A new array for n words and the final null.
char** word_array(int n) { return static_cast<char**>(gen_calloc_hook(static_cast<uint64_t>(n) + 1, sizeof(char*))); }

// Appends the words of the argument file at path; the file's text is kept
// when it holds any.
void append_file_words(const char* path, std::vector<char*>& out) {
    int size = gen_file_size(path);
    if (size < 0) gen_fatal(1, "Cannot open file '%s'\n", path);
    GenOwnedPtr<char[]> file_text(static_cast<char*>(gen_calloc_hook(static_cast<uint64_t>(size) + 3, 1)));
    char* text = file_text.get();
    int64_t got = gen_read_file_bytes(path, text, static_cast<uint64_t>(size));
    text[got > 0 ? got : 0] = '\0';
    char* end = text + std::strlen(text);
    char* start = skip_prefix(text, end, g_argument_file_settings);
    if (count_candidates(start, end, g_argument_file_settings) == 0) return;
    // The words point into the text: it stays for the program's lifetime.
    keep_text(file_text.release());
    CutArgumentFileWords(start, g_argument_file_settings, out);
}

}  // namespace

void CutArgumentFileWords(char* text, const ArgumentFileSettings& settings, std::vector<char*>& words) {
    char* end = text + std::strlen(text);
    char* p = skip_prefix(text, end, settings);
    while (p < end) {
        if (is_separator(*p, settings)) {
            ++p;
            continue;
        }
        char* line_end = line_end_from(p, end);
        // A line that begins and ends with the quote is one word, blanks
        // and all.
        if (settings.quote && *p == settings.quote && line_end - p >= 2 && line_end[-1] == settings.quote) {
            line_end[-1] = '\0';
            words.push_back(p + 1);
            p = line_end;
            continue;
        }
        if (settings.comment && *p == settings.comment) {
            p = line_end;
            continue;
        }
        if (settings.blank_trimming) {
            while (p < end && is_blank(*p)) ++p;
        }
        char* word = p;
        while (p < end && !is_separator(*p, settings)) ++p;
        char* stop = p;
        if (settings.blank_trimming) {
            while (stop > word && is_blank(stop[-1])) --stop;
        }
        if (p < end) ++p;
        // Only blanks trimmed away: no word.
        if (stop == word) continue;
        *stop = '\0';
        words.push_back(word);
    }
}

char** SplitOptionValues(int& count, char** words) {
    int splits = 0;
    for (int i = 0; i < count; ++i) {
        if (words[i] && words[i][0] == '-' && std::strchr(words[i], '=')) ++splits;
    }
    char** out = word_array(count + splits);
    int n = 0;
    for (int i = 0; i < count; ++i) {
        char* word = words[i];
        char* equals = word && word[0] == '-' ? std::strchr(word, '=') : nullptr;
        if (!equals) {
            out[n++] = word;
            continue;
        }
        // Cut in a copy: the caller's word stays whole, so that the same
        // words parse the same way again.
        char* copy = gen_strdup(word);
        keep_text(copy);
        char* cut = copy + (equals - word);
        *cut = '\0';
        out[n++] = copy;
        out[n++] = cut + 1;
    }
    count = n;
    return out;
}

char** ExpandAtFiles(int& count, char** words) {
    std::vector<char*> out;
    for (int i = 0; i < count; ++i) {
        char* word = words[i];
        if (!word) continue;
        if (std::strcmp(word, "-freeform_atfile") == 0) {
            g_argument_file_settings = {true, '#', '"', true};
        } else if (std::strcmp(word, "-no_freeform_atfile") == 0) {
            g_argument_file_settings = {false, 0, 0, false};
        } else if (word[0] == '@') {
            append_file_words(word + 1, out);
        } else {
            out.push_back(word);
        }
    }
    count = static_cast<int>(out.size());
    char** result = word_array(count);
    if (count > 0) std::memcpy(result, out.data(), out.size() * sizeof(char*));
    return result;
}

void ReleaseArgumentTexts() {
    for (char* text : kept_texts()) gen_free_hook(text);
    kept_texts().clear();
}
