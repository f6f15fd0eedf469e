/*
 * Guards the handler interface that the host link implements. The static_asserts fix exact
 * parameter lists, so a changed type stops the build. The test then expands the DBServ1_HANDLERS
 * list into a table of names and purity and compares it with the receive table at run time.
 */
#include "protocols/DBServ1_target_Impl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using Handlers = DBServ1_target_Impl;

// The "{}" fields take the custom type the front end sends: addresses,
// 64-bit words and memory values where they stand, TCS_IDs elsewhere; the
// twin structure of ReadBlock is its own type, passed after the replies.
static_assert(std::is_same_v<decltype(&Handlers::msg_ReadMemory),
                             void (Handlers::*)(uint32_t, TCS_ID, uint32_t, gadr_t, MVALUE, uint32_t*, char**, MVALUE*,
                                                READ_MEMORY_INFO)>);
static_assert(std::is_same_v<decltype(&Handlers::msg_ReadBlock),
                             void (Handlers::*)(uint32_t, TCS_ID, uint32_t, gadr_t, uint32_t, uint8_t, uint32_t*,
                                                char**, U8_ARRAY*, READ_BLOCK_INFO)>);
static_assert(std::is_same_v<decltype(&Handlers::msg_ControlTracepoint),
                             void (Handlers::*)(uint32_t, TCS_ID, uint32_t, U64_WORDS, uint32_t, uint32_t, uint32_t*)>);
static_assert(std::is_same_v<decltype(&Handlers::msg_GetRemoteSymbol),
                             void (Handlers::*)(const char*, uint32_t*, gadr_t*)>);
static_assert(std::is_same_v<decltype(&Handlers::msg_BackRunWhile),
                             void (Handlers::*)(TCS_ID, uint32_t, uint32_t, ADDRESS_RANGE*, uint8_t, uint8_t,
                                                uint32_t*)>);
// The entity array arrives by non-const reference, unlike READ_MEMORY_INFO above, which is passed
// by value.
static_assert(std::is_same_v<decltype(&Handlers::msg_GetConnectionErrors),
                             void (Handlers::*)(TCS_ENTITY_ARRAY&, uint32_t*, char**)>);
static_assert(std::is_same_v<decltype(&Handlers::msg_CheckStatus),
                             void (Handlers::*)(uint32_t, TCS_ID, uint32_t*, TCS_XTRA*, U32_ARRAY*)>);
static_assert(std::is_same_v<decltype(&Handlers::msg_AbortCommand), void (Handlers::*)()>);

struct Declared {
    const char* name;
    bool pure;
};
// Uses only the name and the pure flag of each entry; the types and named arguments are dropped.
#define DBS_LIST_HANDLER(name, pure, types, named) {#name, pure != 0},
const Declared kDeclared[] = {DBServ1_HANDLERS(DBS_LIST_HANDLER)};
#undef DBS_LIST_HANDLER

// The host link must implement the pure handlers.
static_assert(std::is_abstract_v<DBServ1_target_Impl>);

TEST(DBServ1HandlersTest, OneHandlerPerReceivedMessageInDeclarationOrder) {
    // Must hold before the indexing below, since the last entry is reached through
    // DBServ1_RECEIVE_COUNT.
    ASSERT_EQ(sizeof kDeclared / sizeof kDeclared[0], static_cast<size_t>(DBServ1_RECEIVE_COUNT));
    std::vector<std::string> pure;
    for (const Declared& d : kDeclared) {
        if (d.pure) pure.push_back(d.name);
    }
    // Making a handler pure, or giving a pure one a default body, changes this total, and with it
    // what a host must override.
    EXPECT_EQ(pure.size(), 29u);
    EXPECT_STREQ(kDeclared[0].name, "GetConnectionErrors");
    EXPECT_TRUE(kDeclared[0].pure);
    EXPECT_STREQ(kDeclared[1].name, "GetServerInfo");
    EXPECT_FALSE(kDeclared[1].pure);
    EXPECT_STREQ(kDeclared[DBServ1_RECEIVE_COUNT - 1].name, "UserVisibleHalt");
    // Every received message has its handler.
    for (int i = 0; i < DBServ1_RECEIVE_COUNT; ++i) {
        // The search accepts a name at any position, so order is checked only by the entries
        // compared above: first, second and last. As both tables have the same length, finding
        // every distinct received name also means that no handler is left without a message.
        bool found = false;
        for (const Declared& d : kDeclared) found = found || std::strcmp(d.name, DBServ1_receive_table[i].name) == 0;
        EXPECT_TRUE(found) << DBServ1_receive_table[i].name;
    }
}

}  // namespace
