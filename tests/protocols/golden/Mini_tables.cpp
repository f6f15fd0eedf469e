// generated, do not edit: made by tools/protogen/protogen.py from Mini.tables
#include "protocols/Mini_tables.h"

const ProtocolMessageEntry Mini_receive_table[3] = {
    {"Echo", "text:%str% | text:%str% ", 0, 0x1},
    {"Fetch", "id:{} list:{count:%u4% data:*(count)[{}] } | res:{a:%u4% b:%str% } bytes:%ar%(6, %u1%) ", 1, 0x1},
    {"Ping", "", 2, 0x2},
};

const ProtocolMessageEntry Mini_send_table[1] = {
    {"Note", "| n:{num:%u4% vals:%dar%(num, %u8%) s:{??union??} } ", 0, 0x12},
};

const char* const Mini_fields[14] = {
    "Zeta",
    "a",
    "b",
    "bytes",
    "count",
    "data",
    "id",
    "list",
    "n",
    "num",
    "res",
    "s",
    "text",
    "vals",
};
