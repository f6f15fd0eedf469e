// A ServiceRouter plugin endpoint on a loopback transport whose far end is
// an StpTestPeer speaking as the service router, with every wait bounded,
// and a plugin whose handlers describe what they were given.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "protocols/ServiceRouter_plugin_Impl.h"
#include "protocols/protocol_link.h"
#include "shared/gen_memory.h"
#include "shared/gen_string.h"

// Texts of handler arguments: integers in hex, texts quoted or null, lists
// with their count and elements.
inline std::string describe(uint32_t v) {
    // The # flag puts 0x before nonzero values only, so 0 reads "0" and 255 reads "0xff". The
    // longest text, "0xffffffff", takes 11 bytes with its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%#x", v);
    return text;
}
inline std::string describe(uint64_t v) {
    // 64 bits need at most 19 bytes: 0x, 16 digits and the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(v));
    return text;
}
inline std::string describe(bool v) { return v ? "true" : "false"; }
// The quotes keep an empty text ("") apart from a null one. A char* argument also lands here,
// since adding const ranks above the conversion to bool.
inline std::string describe(const char* s) { return s ? "\"" + std::string(s) + "\"" : "null"; }
// The count is written even when data is null, so a count without an array shows up: {3, null}
// gives [3:null]. Two elements, a and null, give [2: "a" null].
inline std::string describe(const ServiceRouterStringList& l) {
    std::string out = "[" + std::to_string(l.count) + (l.data ? ":" : ":null");
    for (uint32_t i = 0; l.data && i < l.count; ++i) out += " " + describe(l.data[i]);
    return out + "]";
}
// Same layout as the string list, with hex elements: 1 and 16 give [2: 0x1 0x10].
inline std::string describe(const ServiceRouterU32Array& a) {
    std::string out = "[" + std::to_string(a.count) + (a.data ? ":" : ":null");
    for (uint32_t i = 0; a.data && i < a.count; ++i) out += " " + describe(a.data[i]);
    return out + "]";
}

// A string list of copies of texts (null stays null); the caller destroys it.
inline ServiceRouterStringList sr_strings(std::initializer_list<const char*> texts) {
    ServiceRouterStringList l{static_cast<uint32_t>(texts.size()),
                              static_cast<char**>(gen_calloc_hook(texts.size(), sizeof(char*)))};
    uint32_t i = 0;
    // Each text is a separate allocation beside the pointer array, so string literals passed in
    // are never freed or changed through the list.
    for (const char* t : texts) l.data[i++] = t ? gen_strdup(t) : nullptr;
    return l;
}

// Every handler appends "Name(arguments)" to calls.
class RecordingPlugin : public ServiceRouter_plugin_Impl {
public:
    // The deduced argument types pick the describe overloads, so handlers pass their parameters
    // unchanged; a plain int would be ambiguous between the integer and bool overloads.
    template <class... A>
    void note(const char* name, A... args) {
        std::string text = std::string(name) + "(";
        // Empty before the first argument and a space afterwards; the comma fold runs left to
        // right, so (1, true, null) becomes "(0x1 true null)".
        const char* sep = "";
        ((text += sep + describe(args), sep = " "), ...);
        calls.push_back(text + ")");
    }

    void msg_RequestLogDump(const char* a, bool b, const char* c, const char* d, uint64_t e) override {
        note("RequestLogDump", a, b, c, d, e);
    }
    void msg_LocationEvent(const char* a, uint32_t b) override { note("LocationEvent", a, b); }
    void msg_PluginId(uint32_t a) override { note("PluginId", a); }
    void msg_ConnectionRequestedEvent(uint32_t a, uint32_t b, uint32_t c, uint32_t d, ServiceRouterStringList e, bool f,
                                      uint32_t g, const char* h) override {
        note("ConnectionRequestedEvent", a, b, c, d, e, f, g, h);
    }
    void msg_ConnectionDroppedEvent(uint32_t a, uint32_t b) override { note("ConnectionDroppedEvent", a, b); }
    void msg_ConnectionReplyEvent(const char* a, uint32_t b, bool c, bool d, bool e, uint32_t f, uint32_t g, uint32_t h,
                                  const char* i, uint32_t j, const char* k) override {
        note("ConnectionReplyEvent", a, b, c, d, e, f, g, h, i, j, k);
    }
    void msg_PluginIdForServiceReplyEvent(uint32_t a, const char* b, uint32_t c, bool d) override {
        note("PluginIdForServiceReplyEvent", a, b, c, d);
    }
    void msg_RNBlockReservedEvent(ServiceRouterU32Array a) override { note("RNBlockReservedEvent", a); }
    void msg_PluginConnectedEvent(uint32_t a, uint32_t b, const char* c) override {
        note("PluginConnectedEvent", a, b, c);
    }
    void msg_ForwardedRequestValueOfNameOnPlugin(uint32_t a, uint32_t b, const char* c) override {
        note("ForwardedRequestValueOfNameOnPlugin", a, b, c);
    }
    void msg_ValueOfNameOnPluginEvent(uint32_t a, const char* b, const char* c) override {
        note("ValueOfNameOnPluginEvent", a, b, c);
    }
    void msg_StartPlugin(ServiceRouterStringList a, uint32_t b, const char* c, ServiceRouterStringList d) override {
        note("StartPlugin", a, b, c, d);
    }
    void msg_StartLogging(bool a) override { note("StartLogging", a); }
    void msg_ShutdownNowEvent(const char* a) override { note("ShutdownNowEvent", a); }

    // In order of arrival. The entries are finished texts, so they stay readable after the
    // arguments' memory is gone.
    std::vector<std::string> calls;
};

// The null version stamp makes the peer report "router test peer". The table is the plugin's send
// table, because the peer must know the messages it receives.
inline constexpr ProtocolPeer kServiceRouterRouter = {
    "router", nullptr, ServiceRouter_fields, ServiceRouter_FIELD_COUNT, ServiceRouter_send_table,
    ServiceRouter_SEND_COUNT,
};

// Calling start without an endpoint creates a new RecordingPlugin.
class ServiceRouterLink : public ProtocolLink<RecordingPlugin, kServiceRouterRouter> {};
