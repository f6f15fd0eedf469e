/*
 * Splits command text into words and reads words as numbers or bytes. fe_parse_commands walks the
 * text once, gathering characters into a word and words into a command, which endWord and
 * endCommand close at separators. The number and byte readers share hex_digit, and nothing is kept
 * between calls.
 */
#include "fe_commands.h"

#include <cctype>

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool fe_parse_commands(const std::string& text, std::vector<FeCommand>* out, std::string* error) {
    out->clear();
    FeCommand current;
    std::string word;
    // Kept apart from word.empty() so that "" yields an empty word.
    bool inWord = false;
    int line = 1;
    auto endWord = [&] {
        if (inWord) current.words.push_back(word);
        word.clear();
        inWord = false;
    };
    auto endCommand = [&] {
        endWord();
        if (!current.words.empty()) out->push_back(current);
        current = FeCommand{};
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Set anew until the first word begins, so blank lines before a command do not count as
        // its start.
        if (!inWord && current.words.empty()) current.line = line;
        if (c == '"') {
            const int quoteLine = line;
            // A quote does not end the word around it: ab"c d"e is the single word abc de.
            inWord = true;
            for (++i;; ++i) {
                if (i >= text.size()) {
                    if (error) *error = "line " + std::to_string(quoteLine) + ": unclosed quote";
                    return false;
                }
                if (text[i] == '"') break;
                if (text[i] == '\n') ++line;
                if (text[i] == '\\' && i + 1 < text.size()) {
                    ++i;
                    word += text[i] == 'n' ? '\n' : text[i];
                } else {
                    word += text[i];
                }
            }
        } else if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        } else if (c == ';' || c == '\n') {
            endCommand();
            if (c == '\n') ++line;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            endWord();
        } else {
            inWord = true;
            word += c;
        }
    }
    // The last command needs no ';' or line end.
    endCommand();
    return true;
}

bool fe_parse_number(const std::string& word, uint64_t* out) {
    const bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    const size_t from = hex ? 2 : 0;
    // 16 hex digits fill 64 bits, so the shift below loses nothing; 20 is the digit count of
    // UINT64_MAX.
    if (word.size() <= from || word.size() - from > (hex ? 16u : 20u)) return false;
    uint64_t v = 0;
    for (size_t i = from; i < word.size(); ++i) {
        const int d = hex ? hex_digit(word[i]) : (std::isdigit(static_cast<unsigned char>(word[i])) ? word[i] - '0' : -1);
        if (d < 0) return false;
        // Tested before multiplying: with v at 1844674407370955161, a next digit of 5 gives
        // exactly UINT64_MAX, while 6 is refused.
        if (!hex && v > (UINT64_MAX - static_cast<uint64_t>(d)) / 10) return false;
        v = hex ? v << 4 | static_cast<uint64_t>(d) : v * 10 + static_cast<uint64_t>(d);
    }
    *out = v;
    return true;
}

bool fe_parse_hex_bytes(const std::string& text, std::vector<uint8_t>* out) {
    out->clear();
    size_t i = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') ? 2 : 0;
    int high = -1;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == ':' || c == '-') {
            // A separator may not split a pair: "0 1" fails.
            if (high >= 0) return false;
            continue;
        }
        const int d = hex_digit(c);
        if (d < 0) return false;
        if (high < 0) {
            high = d;
        } else {
            out->push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    // Text without any digits, such as "0x" alone, is false too.
    return high < 0 && !out->empty();
}
