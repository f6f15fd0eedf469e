// Reading ".rne" log images: a control block followed by the record
// area, as written by ORVEL_WriteRNEFile or found in a mapped log file.
//
// The image comes from a file, so nothing in it is trusted: every length
// and pointer difference is checked against the image, and a record that
// does not fit ends the walk (the oldest records of a wrapped ring are
// partly overwritten). Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct RNERecord {
    uint32_t code = 0;
    uint32_t time = 0;   // low half of the counter; 0 for code 3
    std::string name;    // channel or scope name, up to its NUL
    std::string text;    // text or message, up to its NUL
    bool has_text = false;
    uint64_t value = 0;  // the value's bits, a return address, or the high half (code 3)
    int32_t depth = 0;   // scope records
    uint64_t offset = 0; // of the record's first word in the record area
};

struct RNEImage {
    uint32_t thread_id = 0;
    uint8_t call_records = 0;
    uint8_t being_written = 0;
    int64_t reference_wall_ns = 0;
    int64_t dump_wall_ns = 0;
    uint64_t reference_counter = 0;
    uint64_t dump_counter = 0;
    std::string executable;
    uint64_t area_size = 0;        // bytes of record area in the image
    uint64_t write_offset = 0;     // where the next record would begin
    uint64_t wrap_end_offset = 0;  // 0 while the ring never wrapped
    std::vector<RNERecord> records;  // newest first
    bool damaged = false;  // a record before the write pointer could not be read
};

// 0 and *out filled, or -1 with *error set when data is not a log image.
int rne_read(const uint8_t* data, size_t size, RNEImage* out, std::string* error);
