// Trace configuration items of one core: the item of core n is named
// "<name> (Core <n>)"; getters and setters fall back to the plain name
// when the list has no such item.
#include "dbserv/trace/TraceConfigItems.h"

#include "shared/gen_format.h"
#include "shared/gen_memory.h"

namespace {

// The per-core name of an item while it is used; owns the text.
class CoreName {
public:
    // The text comes from gen_strprintf through TraceConfigItems_coreName and belongs to this
    // object, so the destructor has to release it with gen_free_hook and not with free or delete.
    CoreName(const char* name, int32_t core) : text_(TraceConfigItems_coreName(name, core)) {}
    ~CoreName() { gen_free_hook(text_); }
    // A copy would hold the same pointer, and the second destructor would release the text again.
    // Holding a CoreName makes UsedName uncopyable too, which it needs because its name_ may point
    // into its own core_.
    CoreName(const CoreName&) = delete;
    CoreName& operator=(const CoreName&) = delete;
    const char* get() const { return text_; }

private:
    char* text_;
};

// The per-core name when the list has that item, else the plain one.
class UsedName {
public:
    // Starts from the plain name and switches to the per-core one only if the list holds an item
    // of that name. For name "Size" and core 3 it looks up "Size (Core 3)"; if that is absent, get
    // answers the caller's "Size" pointer itself. The choice is made once, here, so adding or
    // removing items later does not change it.
    UsedName(const TraceConfigItems* list, const char* name, int32_t core) : core_(name, core), name_(name) {
        if (TraceConfigItems_findItem(list, core_.get())) name_ = core_.get();
    }
    // Borrowed either from core_ or from the caller's name, so it may be used only while both this
    // object and that name live.
    const char* get() const { return name_; }

private:
    // Must stay a member, not a local of the constructor, because name_ can point to its text for
    // as long as the object is in use.
    CoreName core_;
    const char* name_;
};

}  // namespace

// The number is printed signed and without padding: core 12 gives "(Core 12)" and core -1 gives
// "(Core -1)". Adders and lookups both build the name here, so a change of format reaches them
// together, but literal names written elsewhere would no longer match.
char* TraceConfigItems_coreName(const char* name, int32_t core) {
    return gen_strprintf("%s (Core %d)", name, core);
}

// With unit "Core" this yields the same text as TraceConfigItems_coreName; with "Unit" and 2,
// "Size" becomes "Size (Unit 2)". The getters and setters below look only for the "Core" form, so
// an item of another unit has to be addressed by its full name.
char* TraceConfigItems_unitName(const char* name, const char* unit, int32_t number) {
    return gen_strprintf("%s (%s %d)", name, unit, number);
}

// The adders use CoreName, not UsedName: with the fallback, the first per-core item could never be
// created, as its name would resolve to the plain one. The temporary lives until the end of the
// full expression, so its text is valid throughout the call, and the list keeps its own copy.
TraceConfigItem* TraceConfigItems_addItemCore(TraceConfigItems* list, uint32_t type, const char* name,
                                              int32_t core, const char* value, bool hidden) {
    return TraceConfigItems_addItem(list, type, CoreName(name, core).get(), value, hidden);
}

TraceConfigItem* TraceConfigItems_addBoolCore(TraceConfigItems* list, const char* name, int32_t core, bool flag,
                                              bool hidden) {
    return TraceConfigItems_addBool(list, CoreName(name, core).get(), flag, hidden);
}

TraceConfigItem* TraceConfigItems_addStringCore(TraceConfigItems* list, const char* name, int32_t core,
                                                const char* text, bool hidden) {
    return TraceConfigItems_addString(list, CoreName(name, core).get(), text, hidden);
}

TraceConfigItem* TraceConfigItems_addNumCore(TraceConfigItems* list, const char* name, int32_t core,
                                             uint64_t value, bool hidden) {
    return TraceConfigItems_addNum(list, CoreName(name, core).get(), value, hidden);
}

// Each core's item gets its own copy of the choices, so replacing the choices of one core later
// leaves those of the other cores as they are.
TraceConfigItem* TraceConfigItems_addChoiceCore(TraceConfigItems* list, const char* name, int32_t core,
                                                uint32_t count, const char* const* choices, const char* value,
                                                const uint32_t* choice_ints) {
    return TraceConfigItems_addChoice(list, CoreName(name, core).get(), count, choices, value, choice_ints);
}

// The per-core item wins by name alone. If it exists with another type, the answer is 0 with a
// warning, and the plain item is not tried.
int TraceConfigItems_getBoolCore(const TraceConfigItems* list, const char* name, int32_t core) {
    return TraceConfigItems_getBool(list, UsedName(list, name, core).get());
}

uint64_t TraceConfigItems_getNumCore(const TraceConfigItems* list, const char* name, int32_t core) {
    return TraceConfigItems_getNum(list, UsedName(list, name, core).get());
}

// The answered text belongs to the list's item, not to the temporary name, so it outlives the
// UsedName released at the end of this statement.
const char* TraceConfigItems_getStringCore(const TraceConfigItems* list, const char* name, int32_t core) {
    return TraceConfigItems_getString(list, UsedName(list, name, core).get());
}

uint32_t TraceConfigItems_getChoiceIntCore(const TraceConfigItems* list, const char* name, int32_t core) {
    return TraceConfigItems_getChoiceInt(list, UsedName(list, name, core).get());
}

// With only "X" in the list, setting core 2 changes "X" itself, and thus what every core without
// an item of its own reads. With neither item present, the setter creates the plain "X", not "X
// (Core 2)". To give a core a separate value, add its item first with the matching adder.
TraceConfigItem* TraceConfigItems_setBoolCore(TraceConfigItems* list, const char* name, int32_t core, bool flag,
                                              bool hidden) {
    return TraceConfigItems_setBool(list, UsedName(list, name, core).get(), flag, hidden);
}

TraceConfigItem* TraceConfigItems_setNumCore(TraceConfigItems* list, const char* name, int32_t core,
                                             uint64_t value, bool hidden) {
    return TraceConfigItems_setNum(list, UsedName(list, name, core).get(), value, hidden);
}

TraceConfigItem* TraceConfigItems_setStringCore(TraceConfigItems* list, const char* name, int32_t core,
                                                const char* text, bool hidden) {
    return TraceConfigItems_setString(list, UsedName(list, name, core).get(), text, hidden);
}

// When neither name exists and count is non-zero, the new Choice gets the plain name; choices and
// choice_ints matter only in that case.
TraceConfigItem* TraceConfigItems_setChoiceCore(TraceConfigItems* list, const char* name, int32_t core,
                                                const char* value, uint32_t count, const char* const* choices,
                                                const uint32_t* choice_ints) {
    return TraceConfigItems_setChoice(list, UsedName(list, name, core).get(), value, count, choices, choice_ints);
}

int TraceConfigItems_setChoiceIntCore(TraceConfigItems* list, const char* name, int32_t core, uint32_t integer) {
    return TraceConfigItems_setChoiceInt(list, UsedName(list, name, core).get(), integer);
}

// Without an item for this core, the choices of the plain item are replaced, which affects all
// cores that share it.
TraceConfigItem* TraceConfigItems_replaceChoicesCore(TraceConfigItems* list, const char* name, int32_t core,
                                                     uint32_t count, const char* const* choices,
                                                     const char* value, const uint32_t* choice_ints) {
    return TraceConfigItems_replaceChoices(list, UsedName(list, name, core).get(), count, choices, value,
                                           choice_ints);
}

// The mask's bits refer to positions in the choices passed in, not to those the item holds now:
// mask 0x5 keeps positions 0 and 2 of the given array.
TraceConfigItem* TraceConfigItems_replaceChoicesMaskedCore(TraceConfigItems* list, const char* name, int32_t core,
                                                           uint32_t count, const char* const* choices,
                                                           const char* value, const uint32_t* choice_ints,
                                                           uint64_t mask) {
    return TraceConfigItems_replaceChoicesMasked(list, UsedName(list, name, core).get(), count, choices, value,
                                                 choice_ints, mask);
}

// This and the attribute setters below resolve the name like the value setters but create nothing:
// when neither item exists, the call has no effect.
void TraceConfigItems_setHelpKeyCore(TraceConfigItems* list, const char* name, int32_t core, const char* help_key) {
    TraceConfigItems_setHelpKey(list, UsedName(list, name, core).get(), help_key);
}

void TraceConfigItems_setConfigNameCore(TraceConfigItems* list, const char* name, int32_t core,
                                        const char* config_name) {
    TraceConfigItems_setConfigName(list, UsedName(list, name, core).get(), config_name);
}

void TraceConfigItems_setParentCore(TraceConfigItems* list, const char* name, int32_t core, const char* parent) {
    TraceConfigItems_setParent(list, UsedName(list, name, core).get(), parent);
}

void TraceConfigItems_setScopeCore(TraceConfigItems* list, const char* name, int32_t core, uint32_t scope) {
    TraceConfigItems_setScope(list, UsedName(list, name, core).get(), scope);
}

// Falling back to the plain item hides it for every core that shares it, not just for this one.
void TraceConfigItems_setHiddenCore(TraceConfigItems* list, const char* name, int32_t core, bool hidden) {
    TraceConfigItems_setHidden(list, UsedName(list, name, core).get(), hidden);
}

void TraceConfigItems_setDisabledCore(TraceConfigItems* list, const char* name, int32_t core, bool disabled) {
    TraceConfigItems_setDisabled(list, UsedName(list, name, core).get(), disabled);
}

void TraceConfigItems_setTemporaryCore(TraceConfigItems* list, const char* name, int32_t core, bool temporary) {
    TraceConfigItems_setTemporary(list, UsedName(list, name, core).get(), temporary);
}
