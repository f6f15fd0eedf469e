// Values that plug-ins publish: answering for this program's resolvers,
// the values of other plug-ins (cached within limits), and paths resolved
// against a plug-in's working directory.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "services/servicerouter_proxy/ServiceConnection.h"
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"
#include "shared/gen_memory.h"
#include "shared/gen_path.h"
#include "shared/gen_progenv.h"
#include "shared/gen_string.h"

namespace {

bool is_url(const char* path) {
    const char* colon = std::strchr(path, ':');
    return colon && std::strncmp(colon, "://", 3) == 0;
}

}  // namespace

// ---- Values published by plug-ins ----

void ServiceRouter_Proxy::addResolver(NameValueResolver* resolver) {
    // New resolvers go to the front, which decides who answers when two share a name (see the loop
    // in msg_ForwardedRequestValueOfNameOnPlugin). Only the pointer is kept, so the resolver must
    // stay alive while it is in the list.
    if (resolver) resolvers_.insert(resolvers_.begin(), resolver);
}

void ServiceRouter_Proxy::msg_ForwardedRequestValueOfNameOnPlugin(uint32_t requesting_plugin_id,
                                                                  uint32_t my_plugin_id, const char* name) {
    const char* value = nullptr;
    // The loop does not stop at a match, so the last match in the list supplies the value. As
    // addResolver inserts at the front, that is the one added earliest: after adding A and then B
    // under one name, A's value is sent.
    for (NameValueResolver* r : resolvers_) {
        const char* own = r->name();
        if (name && own && std::strcmp(own, name) == 0) value = r->value(name);
    }
    // Sent even when no resolver matched, with a null value, so that the requester gets an answer.
    ValueOfNameOnPluginResponseEvent(requesting_plugin_id, my_plugin_id, name, value, false, nullptr, nullptr);
}

// Values nobody asked for are cached as well, and a null value is stored as an empty string. A
// later request can then be answered without a message.
void ServiceRouter_Proxy::msg_ValueOfNameOnPluginEvent(uint32_t plugin_id, const char* name, const char* value) {
    if (!name) return;
    const std::pair<int32_t, std::string> key{static_cast<int32_t>(plugin_id), name};
    cacheValue(key.first, name, value ? value : "");
    // Only a request that waits takes a reply.
    if (awaitedValues_.count(key) != 0) valueReplies_[key] = value ? value : "";
}

// valueCache_, valueCacheOrder_ and valueCacheBytes_ must change together: each key is in the map
// once and in the order list once, and the byte total is the sum over the entries. An entry counts
// its name and value without terminators, so "cwd" with "/tmp" adds 3 + 4 = 7.
void ServiceRouter_Proxy::cacheValue(int32_t pluginId, const char* name, const char* value) {
    std::pair<int32_t, std::string> key{pluginId, name};
    const size_t bytes = key.second.size() + std::strlen(value);
    auto it = valueCache_.find(key);
    // The old entry goes before the size check, so a new value too large to cache does not leave
    // the outdated one behind. A replaced value also moves to the newest end of the order.
    if (it != valueCache_.end()) {
        valueCacheBytes_ -= key.second.size() + it->second.size();
        valueCache_.erase(it);
        valueCacheOrder_.erase(std::find(valueCacheOrder_.begin(), valueCacheOrder_.end(), key));
    }
    // Too large to cache at all: a waiting request still gets its reply.
    if (bytes > kMaxCachedValueBytes) return;
    // Drops the entries stored longest ago; reading a value does not renew its place. The loop
    // must end, because an empty cache has a byte total of 0 and the new entry alone is within the
    // limit.
    while (!valueCacheOrder_.empty() &&
           (valueCache_.size() >= kMaxCachedValues || valueCacheBytes_ + bytes > kMaxCachedValueBytes)) {
        // The key is in the map because both containers change together. Its size is subtracted
        // first, as the erase invalidates the iterator.
        auto oldest = valueCache_.find(valueCacheOrder_.front());
        valueCacheBytes_ -= oldest->first.second.size() + oldest->second.size();
        valueCache_.erase(oldest);
        valueCacheOrder_.erase(valueCacheOrder_.begin());
    }
    valueCache_.emplace(key, value);
    valueCacheOrder_.push_back(std::move(key));
    valueCacheBytes_ += bytes;
}

ServiceRouter_Proxy::StoreSizes ServiceRouter_Proxy::storeSizes() const {
    return StoreSizes{replies_.size(),
                      valueCache_.size(),
                      valueCacheBytes_,
                      valueReplies_.size(),
                      spareRNs_.size(),
                      pluginIdReplies_.size() + pluginConnectedReplies_.size(),
                      retiredLogs_.size()};
}

// Answers from the cache if it can, otherwise asks and waits. The result is a new string for the
// caller to free, or null when the name is null or no reply came.
char* ServiceRouter_Proxy::getValueOfNameOnPlugin(int32_t pluginId, const char* name, RetryHandler* retry) {
    if (!name) return nullptr;
    const std::pair<int32_t, std::string> key{pluginId, name};
    auto cached = valueCache_.find(key);
    if (cached != valueCache_.end()) return gen_strdup(cached->second.c_str());
    // Counted before the send, because msg_ValueOfNameOnPluginEvent keeps a reply only for a key
    // that is awaited. It is a count and not a flag, since several requests for the same key can
    // overlap.
    ++awaitedValues_[key];
    STPStatus status;
    RequestValueOfNameOnPlugin(static_cast<uint32_t>(pluginId), name, false, retry, &status);
    if (status.ok()) waitForRouter([&] { return valueReplies_.count(key) != 0; }, retry);
    if (--awaitedValues_[key] == 0) awaitedValues_.erase(key);
    // Read from valueReplies_ and not from the cache, since a large value may never have been
    // cached or may already have been dropped.
    auto reply = valueReplies_.find(key);
    if (reply == valueReplies_.end()) return nullptr;
    char* value = gen_strdup(reply->second.c_str());
    // Another request waiting for the same value takes it too.
    if (awaitedValues_.count(key) == 0) valueReplies_.erase(reply);
    return value;
}

char* ServiceRouter_Proxy::getPluginWorkingDir(int32_t pluginId, RetryHandler* retry) {
    return getValueOfNameOnPlugin(pluginId, "cwd", retry);
}

// A URL is copied unchanged, and a relative path is joined to the plug-in's working directory.
// Absolute paths, plug-in id -1 and a directory that could not be learned all fall through to
// gen_full_path, which knows nothing of the plug-in.
char* ServiceRouter_Proxy::resolvePluginPath(int32_t pluginId, const char* path, RetryHandler* retry) {
    if (!path) return nullptr;
    if (is_url(path)) return gen_strdup(path);
    if (path[0] != '/' && pluginId != -1) {
        if (char* dir = getPluginWorkingDir(pluginId, retry)) {
            char* joined = gen_path_join_abs(dir, path);
            gen_free(dir);
            if (joined) gen_path_normalize_all(joined);
            return joined;
        }
    }
    return gen_full_path(path);
}

char* ServiceRouter_Proxy::resolveConnectionPath(STPSpecClass* endpoint, const char* path, RetryHandler* retry) {
    if (!path) return nullptr;
    if (!is_url(path)) {
        // Established connections are searched before pending ones, and a connection whose peer id
        // is still -1 is passed over. If none fits, the path is returned as a copy, still relative
        // if it was so.
        for (auto* list : {&established_, &pending_}) {
            for (ServiceConnection* r : *list) {
                if (r->endpoint == endpoint && r->peerPluginId != -1) {
                    return resolvePluginPath(r->peerPluginId, path, retry);
                }
            }
        }
    }
    return gen_strdup(path);
}
