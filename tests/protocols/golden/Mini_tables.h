// generated, do not edit: made by tools/protogen/protogen.py from Mini.tables
// The Mini protocol tables: message ids are table positions, field ids
// dictionary positions, every table in ascending byte order of its names.
#pragma once

#include "protocols/protocol_tables.h"

inline constexpr const char* Mini_INTERFACE_NAME = "Mini";
inline constexpr const char* Mini_ROLE = "target";
inline constexpr const char* Mini_BANNER = "Mini: test \\\\ banner";
inline constexpr int Mini_RECEIVE_COUNT = 3;
inline constexpr int Mini_SEND_COUNT = 1;
inline constexpr int Mini_FIELD_COUNT = 14;

extern const ProtocolMessageEntry Mini_receive_table[3];
extern const ProtocolMessageEntry Mini_send_table[1];
extern const char* const Mini_fields[14];

// Received-message ids.
enum Mini_receive_id : int {
    Mini_R_Echo = 0,
    Mini_R_Fetch = 1,
    Mini_R_Ping = 2,
};

// Sent-message ids (the local ones; the peer's come from negotiation).
enum Mini_send_id : int {
    Mini_S_Note = 0,
};

// Static field ids.
enum Mini_field_id : int {
    Mini_F_Zeta = 0,
    Mini_F_a = 1,
    Mini_F_b = 2,
    Mini_F_bytes = 3,
    Mini_F_count = 4,
    Mini_F_data = 5,
    Mini_F_id = 6,
    Mini_F_list = 7,
    Mini_F_n = 8,
    Mini_F_num = 9,
    Mini_F_res = 10,
    Mini_F_s = 11,
    Mini_F_text = 12,
    Mini_F_vals = 13,
};
