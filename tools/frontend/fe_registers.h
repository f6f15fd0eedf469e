// The registers of one core as fe-sim knows them from the server's
// register list: each register's name, its number and second number, its
// size, and the names users give it (the list's aliases, the usual ARM
// names). The server reads and writes registers by number, 32 bits at a
// time: a register wider than 4 bytes is named by several numbers, one per
// 32-bit word, which wordNumbers gives in the order of the value's words.
//
// Used on fe-sim's command thread only; values are plain copies.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A register's second number when the server gives none.
constexpr uint32_t kFeNoSecondNumber = 0xffffffffu;

struct FeRegister {
    std::string name;   // as the server lists it
    std::string shown;  // as users name it: "x0" for an AArch64 core's "r0"
    uint32_t number = 0;
    // The number of the word at byte offset 4, when the server names the
    // second word by a number of its own.
    uint32_t number2 = kFeNoSecondNumber;
    uint32_t size = 4;  // bytes
};

// A register's value: 32-bit words, the least significant first.
using FeRegisterValue = std::vector<uint32_t>;

class FeCoreRegisters {
public:
    void add(const FeRegister& reg) { list_.push_back(reg); }
    // An alias of the server's list: name stands for the register realName.
    void addAlias(const std::string& name, const std::string& realName);
    void setBigEndian(bool big) { bigEndian_ = big; }
    // Gives each register the name users know it by; call once the list
    // and the aliases are in.
    void nameAsUsersDo();

    bool empty() const { return list_.empty(); }
    const std::vector<FeRegister>& list() const { return list_; }
    // Whether the numbers of a wide register depend on the core's byte order.
    bool needsByteOrder() const;
    // A register by its name, the name users know it by, an alias of the
    // server's list, or the usual other name of the same register ("pc" for
    // "r15"), case ignored; null when there is none.
    const FeRegister* find(const std::string& name) const;
    // The register numbers of the value's words, the least significant first.
    std::vector<uint32_t> wordNumbers(const FeRegister& reg) const;

private:
    const FeRegister* listed(const std::string& name) const;

    std::vector<FeRegister> list_;
    std::map<std::string, std::string> aliases_;  // by lower-case alias name
    bool bigEndian_ = false;
};

// A register value in decimal or with "0x" in hexadecimal, of any width up
// to 1024 bits; false for anything else.
bool fe_parse_register_value(const std::string& word, FeRegisterValue* out);
// The number of significant bits of a value (0 for zero).
uint32_t fe_register_value_bits(const FeRegisterValue& value);
// "0x" and the value in hexadecimal, with two digits for each byte of the
// register (more only when the value holds more).
std::string fe_format_register_value(const FeRegisterValue& value, uint32_t size);
