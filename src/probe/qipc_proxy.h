// The probe run-mode proxy: a worker thread that talks to the target
// agent of a downloaded program and forwards its channel to a ZEBLO port.
//
// The back end that hosts the proxy gives it target memory access and a
// way to show messages through qipc_proxy_calls; everything else of the
// proxy is its own. The calls run on the proxy's worker thread (the
// placeholder write of a start on the calling thread) and answer 0 for
// success.
//
// Until the worker exists this is the proxy's whole interface: it accepts
// the set-up, never runs, and says so when asked to start or stop.
#pragma once

#include <cstdint>

struct qipc_proxy_calls {
    // One error or information text (the callee copies it).
    void (*message)(const char* text);
    int32_t (*mem_read)(uint32_t core, uint64_t address, void* buffer, uint32_t bytes);
    int32_t (*mem_write)(uint32_t core, uint64_t address, const void* data, uint32_t bytes);
    // The command "livemem <address>=<value>".
    int32_t (*livemem_write)(uint32_t core, uint64_t address, uint32_t value);
};

// What qipc_proxy_stop says when no proxy runs and no start is pending.
inline constexpr const char* QIPC_PROXY_NOT_RUNNING = "Probe Run Mode Proxy not running";

// Once at start-up, on the main thread; calls must stay valid.
void qipc_proxy_startup(const qipc_proxy_calls* calls);
// Starts the proxy of a core on the agent descriptor at address, its
// channel forwarded for host on zeblo_port (0: the proxy's default).
// Flag bit 0: first write a placeholder descriptor. 0, or non-zero when
// the start cannot be made.
int32_t qipc_proxy_start(uint32_t core, uint64_t address, const char* host, uint32_t flags, uint32_t zeblo_port);
// Stops the proxy of a core, giving the reason; 0 or the result of the
// message.
int32_t qipc_proxy_stop(uint32_t core, const char* reason);
