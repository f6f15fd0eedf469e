// The JSON parser on arbitrary bytes. Whatever parses must be written and
// parsed back to the same text: the compact form of the second tree equals
// that of the first.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/json/json_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    JsonText errors;
    JsonValue* tree = json_parse(text.c_str(), &errors);
    if (!tree) {
        if (errors.length == 0 || std::strncmp(errors.c_str(), "Error: ", 7) != 0) std::abort();
        return 0;
    }
    if (errors.length != 0) std::abort();
    JsonText compact;
    json_write_compact(&compact, tree);
    JsonText pretty;
    json_write_pretty(&pretty, tree, 2, 0);
    for (const JsonText* written : {&compact, &pretty}) {
        JsonValue* back = json_parse(written->c_str(), &errors);
        if (!back) std::abort();
        JsonText again;
        json_write_compact(&again, back);
        if (std::strcmp(again.c_str(), compact.c_str()) != 0) std::abort();
        json_free(back);
    }
    json_free(tree);
    return 0;
}
