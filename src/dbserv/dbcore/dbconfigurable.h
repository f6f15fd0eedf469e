// Configuration items and dbconfigurable, the base through which the
// server and each core own named settings.
//
// A dbconfig_item is a named setting of a kind (1 on/off, 2 free text,
// 3 choice) with a default text, its current value texts and, for a
// choice, the allowed texts. A dbconfigurable keeps its items in a list
// (newest first) and a 1023-bucket table, and deletes them with itself.
// Main thread only.
#pragma once

#include <cstdint>

#include "dbserv/dbcore/dberr.h"
#include "dbserv/dbcore/dbhash_item.h"

class dbconfig_item : public dbhash_item {
public:
    // No values, no choices; default_text is copied (may be null).
    dbconfig_item(const char* name, int32_t kind, const char* default_text, int32_t first_attribute,
                  int32_t second_attribute);
    ~dbconfig_item() override;

    uint32_t value_count = 0;
    char** values = nullptr;  // the first one is what the accessors read
    char* default_text = nullptr;
    int32_t kind = 0;
    int32_t first_attribute = 0;
    int32_t second_attribute = 0;
    uint32_t choice_count = 0;
    char** choices = nullptr;
};

enum : int32_t {
    DBCONFIG_ON_OFF = 1,
    DBCONFIG_TEXT = 2,
    DBCONFIG_CHOICE = 3,
};

// Appends a copy of text to the item's choices.
void dbconfig_item_add_choice(dbconfig_item* item, const char* text);
// Appends a copy of text to the item's value texts.
void dbconfig_item_add_value(dbconfig_item* item, const char* text);

class dbconfigurable {
public:
    dbconfigurable();
    virtual ~dbconfigurable();
    dbconfigurable(const dbconfigurable&) = delete;
    dbconfigurable& operator=(const dbconfigurable&) = delete;

    virtual dberr read_config() = 0;
    virtual dberr apply_config() = 0;

    // Takes ownership of item: into the table and at the head of the list.
    void add_config_item(dbconfig_item* item);
    dbconfig_item* find_config_item(const char* name) const;
    // The first value text of the named item; null when there is no such
    // item or it has no values.
    const char* get_config_string(const char* name) const;
    // The first value text read as an integer (0x.. hexadecimal, 0..
    // octal, else decimal), truncated to 32 bits; -1 when there is no
    // such item, no value, or no digit.
    int32_t get_config_int(const char* name) const;

    dbconfig_item* config_items = nullptr;  // newest first
    dbhash_table config_table;
};
