/*
 * Keeps the caller's call table and answers start and stop without running anything: both report
 * through the message entry, then start fails and stop succeeds.
 */
#include "probe/qipc_proxy.h"

namespace {

const qipc_proxy_calls* g_calls = nullptr;

void say_not_running() {
    // Says nothing before start-up or without a message entry.
    if (g_calls && g_calls->message) g_calls->message(QIPC_PROXY_NOT_RUNNING);
}

}  // namespace

void qipc_proxy_startup(const qipc_proxy_calls* calls) { g_calls = calls; }

int32_t qipc_proxy_start(uint32_t, uint64_t, const char*, uint32_t, uint32_t) {
    // No worker thread to hand the request to.
    say_not_running();
    return 1;
}

int32_t qipc_proxy_stop(uint32_t, const char*) {
    say_not_running();
    return 0;
}
