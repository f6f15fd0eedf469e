#include "fe_registers.h"

#include <algorithm>
#include <cctype>

namespace {

// At most 1024 bits in a value that a user types.
constexpr size_t kMostValueWords = 32;
// An alias may name another alias; a loop of them ends here.
constexpr int kMostAliasHops = 8;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The number N of a name "<letter>N" (r0, x30), or -1.
int numbered(const std::string& name, char letter) {
    if (name.size() < 2 || name.size() > 3 || std::tolower(static_cast<unsigned char>(name[0])) != letter) return -1;
    int n = 0;
    for (size_t i = 1; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

// The usual names of registers that a server may list under their other
// name, when its list has no alias for them.
struct UsualName {
    const char* usual;
    const char* listed;
    bool aarch64;  // the name of a 64-bit core, else of a 32-bit one
};
constexpr UsualName kUsualNames[] = {
    {"pc", "r15", false}, {"sp", "r13", false}, {"lr", "r14", false}, {"fp", "r11", false},
    {"ip", "r12", false}, {"lr", "x30", true},  {"lr", "r30", true},  {"fp", "x29", true},
    {"fp", "r29", true},
};

// value = value * factor + add, in place; false when it outgrows the words.
bool multiply_add(FeRegisterValue* value, uint32_t factor, uint32_t add) {
    uint64_t carry = add;
    for (uint32_t& w : *value) {
        const uint64_t v = static_cast<uint64_t>(w) * factor + carry;
        w = static_cast<uint32_t>(v);
        carry = v >> 32;
    }
    if (carry == 0) return true;
    if (value->size() == kMostValueWords) return false;
    value->push_back(static_cast<uint32_t>(carry));
    return true;
}

}  // namespace

void FeCoreRegisters::addAlias(const std::string& name, const std::string& realName) {
    if (!name.empty() && !realName.empty()) aliases_.emplace(lower(name), realName);
}

const FeRegister* FeCoreRegisters::listed(const std::string& name) const {
    const std::string wanted = lower(name);
    for (const FeRegister& r : list_) {
        if (lower(r.name) == wanted || lower(r.shown) == wanted) return &r;
    }
    return nullptr;
}

void FeCoreRegisters::nameAsUsersDo() {
    // An AArch64 core's general registers (the 64-bit r0 to r30) are x0
    // to x30 to its users, whatever the list calls them.
    for (FeRegister& r : list_) {
        r.shown = r.name;
        const int n = numbered(r.name, 'r');
        if (n >= 0 && n <= 30 && r.size > 4 && !listed("x" + std::to_string(n))) {
            r.shown = "x" + std::to_string(n);
        }
    }
}

bool FeCoreRegisters::needsByteOrder() const {
    return std::any_of(list_.begin(), list_.end(),
                       [](const FeRegister& r) { return r.size > 4 && r.number2 == kFeNoSecondNumber; });
}

const FeRegister* FeCoreRegisters::find(const std::string& name) const {
    if (const FeRegister* r = listed(name)) return r;
    std::string at = name;
    for (int hop = 0; hop < kMostAliasHops; ++hop) {
        const auto it = aliases_.find(lower(at));
        if (it == aliases_.end()) break;
        at = it->second;
        if (const FeRegister* r = listed(at)) return r;
    }
    const FeRegister* first = listed("r0");
    const bool aarch64 = first && first->size > 4;
    for (const UsualName& u : kUsualNames) {
        if (u.aarch64 != aarch64) continue;
        const FeRegister* r = nullptr;
        if (lower(name) == u.usual) r = listed(u.listed);
        if (lower(name) == u.listed) r = listed(u.usual);
        if (r) return r;
    }
    return nullptr;
}

std::vector<uint32_t> FeCoreRegisters::wordNumbers(const FeRegister& reg) const {
    if (reg.size <= 4) return {reg.number};
    // A second number names the word at byte offset 4, whatever the order.
    if (reg.number2 != kFeNoSecondNumber) return {reg.number, reg.number2};
    // Otherwise the numbers from the register's own count its words from
    // its lowest byte: the least significant word on a little-endian core,
    // the most significant on a big-endian one.
    const uint32_t words = (reg.size + 3) / 4;
    std::vector<uint32_t> numbers(words);
    for (uint32_t i = 0; i < words; ++i) numbers[i] = reg.number + (bigEndian_ ? words - 1 - i : i);
    return numbers;
}

bool fe_parse_register_value(const std::string& word, FeRegisterValue* out) {
    const bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    const size_t from = hex ? 2 : 0;
    if (word.size() <= from) return false;
    FeRegisterValue value{0};
    for (size_t i = from; i < word.size(); ++i) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(word[i])));
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0 || !multiply_add(&value, hex ? 16 : 10, static_cast<uint32_t>(digit))) return false;
    }
    *out = std::move(value);
    return true;
}

uint32_t fe_register_value_bits(const FeRegisterValue& value) {
    for (size_t i = value.size(); i-- > 0;) {
        if (!value[i]) continue;
        uint32_t bits = 32;
        while (!(value[i] >> (bits - 1))) --bits;
        return static_cast<uint32_t>(32 * i) + bits;
    }
    return 0;
}

std::string fe_format_register_value(const FeRegisterValue& value, uint32_t size) {
    static const char kDigits[] = "0123456789abcdef";
    const uint32_t needed = (fe_register_value_bits(value) + 3) / 4;
    const uint32_t digits = std::max({needed, 2 * size, 1u});
    std::string text = "0x";
    for (uint32_t d = digits; d-- > 0;) {
        const size_t word = d / 8;
        const uint32_t v = word < value.size() ? value[word] >> (4 * (d % 8)) & 0xf : 0;
        text += kDigits[v];
    }
    return text;
}
