// Records the library messages (code and text) that the code under test
// emits, instead of printing them, for the lifetime of the object. Test
// thread only.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/gen_format.h"
#include "shared/genout.h"

class MessageRecorder {
public:
    struct Message {
        uint32_t code;
        std::string text;
    };

    MessageRecorder() : saved_(gen_message_hook) {
        current_ = this;
        gen_message_hook = record;
    }
    ~MessageRecorder() {
        gen_message_hook = saved_;
        current_ = nullptr;
    }
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    const std::vector<Message>& messages() const { return messages_; }
    void clear() { messages_.clear(); }
    // The texts of one code, in order.
    std::vector<std::string> texts(uint32_t code) const {
        std::vector<std::string> out;
        for (const Message& m : messages_) {
            if (m.code == code) out.push_back(m.text);
        }
        return out;
    }
    std::vector<std::string> warnings() const { return texts(GEN_MSG_WARNING); }
    std::vector<std::string> errors() const { return texts(GEN_MSG_ERROR); }

private:
    static int32_t record(uint32_t code, const char* format, va_list args) {
        char buffer[1024];
        gen_vsnprintf(buffer, sizeof buffer, format, args);
        current_->messages_.push_back({code, buffer});
        return 0;
    }

    static inline MessageRecorder* current_ = nullptr;
    gen_message_fn saved_;
    std::vector<Message> messages_;
};
