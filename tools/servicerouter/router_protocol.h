// The router's side of the ServiceRouter interface, written out here from
// the wire vocabulary so that router-sim shares nothing with the plug-in
// endpoint it talks to: the messages the router receives (what it
// announces in negotiation, with their flags) and the messages it sends,
// each with its signature, and the field dictionary made of every name in
// them. Fields are read and written by name through the signature codec
// of the STP peer.
//
// Plain constant data, built once; any thread may read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stppeer/stp_peer_signature.h"

struct RouterMessage {
    std::string name;
    uint32_t flags = 0;
    std::string signature;
    Signature parsed;
};

struct RouterProtocol {
    // Received from plug-ins, in ascending byte order of their names; a
    // message's id is its position.
    std::vector<RouterMessage> received;
    // Sent to plug-ins, by name.
    std::vector<RouterMessage> sent;
    // Every field name of both lists, in ascending byte order.
    std::vector<std::string> fields;

    const RouterMessage* receivedByName(const std::string& name) const;
    const RouterMessage* sentByName(const std::string& name) const;
};

const RouterProtocol& router_protocol();

// What the router tells in its negotiation.
StpPeerVocabulary router_vocabulary();

// The router's own id on every plug-in link, and the plug-in endpoint's.
inline constexpr int32_t kRouterLinkId = 1;
inline constexpr int32_t kPluginLinkId = 2;
