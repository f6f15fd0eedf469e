// The router's messages about this plug-in as a process: launching a
// plug-in, forwarded logging, log dumps, shutdown, and the replies to the
// plug-in level requests.
#include "services/servicerouter_proxy/ServiceRouter_Proxy.h"

#include <cstdint>

#include "services/servicerouter_proxy/ForwardingSTPLog.h"
#include "shared/genout.h"
#include "shared/gen_fsops.h"
#include "shared/os/os_io.h"
#include "shared/qmklog/orvel.h"

namespace {

ServiceRouter_Proxy::ShutdownNowHook g_shutdown_now_hook = nullptr;

const char* nonempty(const char* s) { return s && *s ? s : nullptr; }

}  // namespace

void ServiceRouter_Proxy::msg_RequestLogDump(const char* reason, bool trace, const char* trace_filename,
                                             const char* history_dir, uint64_t history_buf_size) {
    if (trace) writeTraceDump(reason, trace_filename);
    if (const char* dir = nonempty(history_dir)) {
        // The router names the directory; the logs hold this user's data,
        // so they go only into a directory of this user that no one else
        // may write to (where nobody can plant links to other files).
        uint32_t mode = 0;
        if (gen_dir_owned_by(dir, os_geteuid(), true, &mode) == 0 && (mode & 022) == 0) {
            ORVEL_DumpAllRNEFiles(dir);
        } else {
            gen_warning("Log dump refused: %s is not a directory owned by this user.\n", dir);
        }
    }
    if (history_buf_size != UINT64_MAX) {
        if (history_buf_size > UINT32_MAX) {
            gen_warning("Log size %llu is too large; the log size is unchanged.\n",
                        static_cast<unsigned long long>(history_buf_size));
        } else {
            ORVEL_SetLogSize(static_cast<uint32_t>(history_buf_size));
        }
    }
}

void ServiceRouter_Proxy::msg_PluginIdForServiceReplyEvent(uint32_t cookie, const char* service_name,
                                                           uint32_t plugin_id, bool found) {
    // Kept only for a request that waits for it.
    if (!isAwaitedPluginCookie(cookie)) return;
    PluginIdReply& reply = pluginIdReplies_[cookie];
    reply.serviceName = service_name ? service_name : "";
    reply.pluginId = static_cast<int32_t>(plugin_id);
    reply.found = found;
}

void ServiceRouter_Proxy::msg_PluginConnectedEvent(uint32_t cookie, uint32_t pluginID, const char* errors) {
    if (!isAwaitedPluginCookie(cookie)) return;
    PluginConnectedReply& reply = pluginConnectedReplies_[cookie];
    reply.pluginId = static_cast<int32_t>(pluginID);
    reply.errors = errors ? errors : "";
}

void ServiceRouter_Proxy::msg_StartPlugin(ServiceRouterStringList args, uint32_t cookie, const char* working_dir,
                                          ServiceRouterStringList envs) {
    startPlugin(args, cookie, working_dir, envs);
}

void ServiceRouter_Proxy::msg_StartLogging(bool log_full_message) {
    // The connections that used the previous log go back to their own; it
    // is freed once no delivery can be writing to it. The forwarding log
    // never becomes the link's own.
    auto* log = new ForwardingSTPLog(this);
    log->setGrowable(log_full_message);
    replaceProxyLog(log, false);
}

void ServiceRouter_Proxy::setShutdownNowHook(ShutdownNowHook hook) { g_shutdown_now_hook = hook; }

void ServiceRouter_Proxy::msg_ShutdownNowEvent(const char*) {
    // The program's hook ends its main loop, which then shuts down in order
    // (the target daemon, the front end, this link); only without one does
    // the process end here.
    if (g_shutdown_now_hook) {
        g_shutdown_now_hook();
        return;
    }
    gen_exit(0);
}
