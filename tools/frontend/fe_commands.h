// The command language of fe-sim: commands separated by ';' or line ends,
// words separated by blanks, double quotes around a word that holds blanks
// or ';' (with \" \\ and \n inside), '#' to the end of the line a comment.
// The same parser reads --script files, -c texts and typed lines; it only
// splits, the session gives the words their meaning.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FeCommand {
    int line = 0;  // 1-based line of the text where the command begins
    std::vector<std::string> words;
};

// Splits text into commands (empty ones dropped); false with the reason
// and its line in *error for an unclosed quote.
bool fe_parse_commands(const std::string& text, std::vector<FeCommand>* out, std::string* error);

// A number in decimal or with "0x" in hexadecimal, all of the word, at most
// 64 bits; false otherwise.
bool fe_parse_number(const std::string& word, uint64_t* out);

// Bytes written as hexadecimal digit pairs, optionally with a "0x" in front
// and blanks, ':' or '-' between pairs ("01ff", "01 ff", "0x01ff"); false
// for an odd digit count or another character.
bool fe_parse_hex_bytes(const std::string& text, std::vector<uint8_t>* out);
