// Trace configuration items as the trace server may send them: a list
// built from the input the way the protocol reader builds one (exact
// allocation, any texts, null or empty, choice integers that need not
// match the choices, types outside the known ones), then a run of item
// operations chosen by the input: value reads (numbers, choices), sets,
// copies, comparisons and the mapping to and from a record structure.
// A copy must never differ from its source.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbserv/trace/TraceConfigItems.h"
#include "dbserv/trace/TraceConfigItems_struct.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"
#include "shared/genout.h"

namespace {

// Takes the place of the message handler for the run: it drops each message and answers 0.
int32_t quiet(uint32_t, const char*, va_list) { return 0; }

// A forward-only cursor over the input. Past the end, byte() keeps answering 0, so callers can
// build items and operations from a short input without checking what is left.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return pos_ < size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // Uses three bytes, so the result never exceeds 0xFFFFFF.
    uint32_t word() { return byte() | static_cast<uint32_t>(byte()) << 8 | static_cast<uint32_t>(byte()) << 16; }
    // Up to a NUL or 48 bytes; byte 0xFF alone stands for a null text.
    std::string text(bool* is_null) {
        // The null marker counts only as the first byte; a later 0xFF is ordinary text. At the end
        // of the input the result is an empty text, not a null one.
        std::string out;
        *is_null = pos_ < size_ && data_[pos_] == 0xFF;
        if (*is_null) {
            ++pos_;
            return out;
        }
        while (pos_ < size_ && data_[pos_] != 0 && out.size() < 48) out.push_back(static_cast<char>(data_[pos_++]));
        // The terminator is consumed too, even right after 48 bytes. A longer text is cut there,
        // and its remaining bytes feed the next read.
        if (pos_ < size_ && data_[pos_] == 0) ++pos_;
        return out;
    }
    // The copy is made by gen_strdup because the item or list that receives it takes ownership; a
    // null text stays null.
    char* owned_text() {
        bool is_null = false;
        std::string t = text(&is_null);
        return is_null ? nullptr : gen_strdup(t.c_str());
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A text kept for one call; c_str() is null for a null text.
struct Text {
    explicit Text(Input& in) : value(in.text(&is_null)) {}
    const char* c_str() const { return is_null ? nullptr : value.c_str(); }
    // Must stay declared before value: members are initialised in this order, and reading value
    // sets is_null. The other way round, the false here would overwrite a null just read.
    bool is_null = false;
    std::string value;
};

const char* const kChoices[] = {"A", "B", "C"};
// Runs parallel to kChoices, so "B" goes with 7.
const uint32_t kChoiceInts[] = {5, 7, 9};

struct Record {
    uint8_t flag;
    uint16_t half;
    uint32_t word;
    uint64_t wide;
    uint8_t choice;
};

// Each offset must name the Record member whose width follows it, as the struct mapping works from
// these numbers. D and E both use choice, but only D has integers for its choices.
const TraceConfigItemDescriptor kDescriptors[] = {
    {"A", "a", TRACE_CONFIG_BOOL, 1, offsetof(Record, flag), 1, 1, 0, nullptr, nullptr, nullptr, 0},
    {"B", "b", TRACE_CONFIG_NUM, 1, offsetof(Record, half), 2, 3, 0, nullptr, nullptr, "A", 0},
    {"C", "c", TRACE_CONFIG_NUM, 2, offsetof(Record, word), 4, 0, 0, nullptr, nullptr, nullptr, 0},
    {"Buffer Size", nullptr, TRACE_CONFIG_NUM, 1, offsetof(Record, wide), 8, 0, 0, nullptr, nullptr, nullptr, 0},
    {"D", nullptr, TRACE_CONFIG_CHOICE, 1, offsetof(Record, choice), 1, 2, 3, kChoices, kChoiceInts, nullptr, 1},
    {"E", nullptr, TRACE_CONFIG_CHOICE, 2, offsetof(Record, choice), 1, 0, 3, kChoices, nullptr, nullptr, 0},
    {"F", nullptr, TRACE_CONFIG_STRING, 1, 0, 0, 0, 0, nullptr, nullptr, nullptr, 0},
    {"G", nullptr, TRACE_CONFIG_NO_VALUE, 1, 0, 1, 0, 0, nullptr, nullptr, nullptr, 0},
};
// The closing 8 is the number of entries in kDescriptors and must change with it.
const TraceConfigDescriptorTable kTable = {"gui", "tree", "help", kDescriptors, 8};

// One item as the protocol reader leaves it.
void read_item(Input& in, TraceConfigItem* item) {
    item->type = in.byte() % 6;
    uint8_t flags = in.byte();
    item->hidden = flags & 1;
    item->temporary = flags & 2;
    item->disabled = flags & 4;
    item->name = in.owned_text();
    item->value = in.owned_text();
    // When the flag bit is clear no bytes are consumed, so the flags also decide how the rest of
    // the input is divided up.
    item->default_value = (flags & 8) ? in.owned_text() : nullptr;
    item->requires_name = (flags & 16) ? in.owned_text() : nullptr;
    item->requires_value = (flags & 16) ? in.owned_text() : nullptr;
    item->num_choices = in.byte() % 5;
    // A count of zero leaves the pointer untouched, which relies on the caller passing a zeroed
    // item.
    if (item->num_choices) {
        item->choices = static_cast<char**>(gen_calloc_hook(item->num_choices, sizeof(char*)));
        for (uint32_t i = 0; i < item->num_choices; ++i) item->choices[i] = in.owned_text();
    }
    // Drawn separately from num_choices, so an item may have four choices and one integer, or
    // integers and no choices. Code that indexes one array by the other's count would run past its
    // end.
    item->num_choice_ints = in.byte() % 6;
    if (item->num_choice_ints) {
        item->choice_ints = static_cast<uint32_t*>(gen_calloc_hook(item->num_choice_ints, sizeof(uint32_t)));
        for (uint32_t i = 0; i < item->num_choice_ints; ++i) item->choice_ints[i] = in.byte() % 12;
    }
}

// Runs after every operation. A null diff means the lists agree, and the counts are compared as
// well. The copy needs no init call of its own, since initCopy sets it up, but it must be
// destroyed.
void check_copy(const TraceConfigItems* list) {
    TraceConfigItems copy;
    TraceConfigItems_initCopy(&copy, list);
    TraceConfigItems* d = TraceConfigItems_diff(list, &copy, false);
    if (d || TraceConfigItems_count(&copy) != TraceConfigItems_count(list)) abort();
    traceconfigitems_destroy(&copy);
}

// One byte holds the operation (op % 24), the flag (bit 7) and core (bit 5). For example, 149
// gives 149 % 24 = 5, a setNum with flag true and core 0. The name is read before the switch, so
// it uses up input even in cases that ignore it.
void run_op(Input& in, TraceConfigItems* list, TraceConfigItems* other) {
    uint8_t op = in.byte();
    bool flag = op & 0x80;
    int32_t core = (op >> 5) & 1;
    Text name(in);
    switch (op % 24) {
    case 0: TraceConfigItems_getBool(list, name.c_str()); break;
    case 1: TraceConfigItems_getNum(list, name.c_str()); break;
    case 2: TraceConfigItems_getString(list, name.c_str()); break;
    case 3: TraceConfigItems_getChoiceInt(list, name.c_str()); break;
    case 4: TraceConfigItems_setBool(list, name.c_str(), flag, flag); break;
    case 5: TraceConfigItems_setNum(list, name.c_str(), in.word(), flag); break;
    // The temporary Text lives until the call has returned, so its c_str() stays valid for the
    // setter.
    case 6: TraceConfigItems_setString(list, name.c_str(), Text(in).c_str(), flag); break;
    case 7: TraceConfigItems_setChoice(list, name.c_str(), Text(in).c_str(), in.byte() % 4, kChoices,
                                       flag ? kChoiceInts : nullptr); break;
    case 8: TraceConfigItems_setChoiceInt(list, name.c_str(), in.byte() % 12); break;
    // The count runs from 0 to 3 and so never exceeds the three entries of kChoices.
    case 9: TraceConfigItems_replaceChoices(list, name.c_str(), in.byte() % 4, kChoices, Text(in).c_str(),
                                            flag ? kChoiceInts : nullptr); break;
    case 10: TraceConfigItems_replaceChoicesMasked(list, name.c_str(), 3, kChoices, Text(in).c_str(),
                                                   flag ? kChoiceInts : nullptr, in.byte()); break;
    case 11: TraceConfigItems_removeItem(list, name.c_str()); break;
    case 12: TraceConfigItems_addItem(list, in.byte() % 6, name.c_str(), Text(in).c_str(), flag); break;
    case 13: {
        const TraceConfigItem* item = TraceConfigItems_findItem(list, name.c_str());
        if (item) {
            TraceConfigItems_requirementMet(list, item);
            // The item being copied comes from the very list that receives the copy.
            TraceConfigItems_addItemCopy(list, item);
        }
        break;
    }
    // The second list starts out empty and is used only here and in cases 15 and 16.
    case 14: TraceConfigItems_merge(other, list); break;
    case 15: {
        TraceConfigItems_equal(list, other);
        // The diff result belongs to the caller and goes straight to the free call, null included.
        TraceConfigItems_free(TraceConfigItems_diff(other, list, flag));
        break;
    }
    case 16: TraceConfigItems_assign(other, list); break;
    case 17: {
        Record r;
        std::memset(&r, in.byte(), sizeof r);
        // Op bytes reaching this case are 17 plus a multiple of 24, so their low three bits are
        // always 001: ToStruct gets 2 and FromStruct gets 1.
        TraceConfigItems_ToStruct(list, 1 + (op & 1), &r, &kTable);
        TraceConfigItems_FromStruct(list, 1 + (op >> 1 & 1), &r, &kTable);
        break;
    }
    case 18: {
        Record r;
        // Filling byte by byte gives every member an arbitrary value, and the padding too; once
        // the input runs out, the rest is zero.
        for (size_t i = 0; i < sizeof r; ++i) reinterpret_cast<uint8_t*>(&r)[i] = in.byte();
        TraceConfigItems_FromStruct(list, 1 + (op & 1), &r, &kTable);
        break;
    }
    case 19: TraceConfigItems_Populate(list, &kTable); break;
    case 20: gen_free_hook(TraceConfigItems_parseNumber(name.c_str())); break;
    case 21: TraceConfigItems_getNumCore(list, name.c_str(), core); TraceConfigItems_getChoiceIntCore(list, name.c_str(), core); break;
    case 22: TraceConfigItems_setNumCore(list, name.c_str(), core, in.word(), flag); break;
    default: TraceConfigItems_setDisabledVisibility(list, name.c_str(), flag); TraceConfigItems_hasVisibleItem(list); break;
    }
}

}  // namespace

// The input is used in order: an item count, the items, the list's label, then operations until 64
// have run or the input ends. An empty input gives an empty list and no operations, and both lists
// are still destroyed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    gen_message_hook = quiet;
    Input in(data, size);
    TraceConfigItems list;
    traceconfigitems_init(&list);
    uint32_t count = in.byte() % 8;
    if (count) {
        // The memory must come zeroed, because read_item leaves the choice pointers unset when
        // their counts are zero.
        list.items = static_cast<TraceConfigItem*>(gen_calloc_hook(count, sizeof *list.items));
        list.num = count;
        for (uint32_t i = 0; i < count; ++i) read_item(in, &list.items[i]);
    }
    list.gui_label = in.owned_text();
    TraceConfigItems other;
    traceconfigitems_init(&other);
    for (int ops = 0; ops < 64 && in.more(); ++ops) {
        run_op(in, &list, &other);
        check_copy(&list);
    }
    traceconfigitems_destroy(&other);
    traceconfigitems_destroy(&list);
    return 0;
}
