// The proxy's host side: starts and stops the probe run-mode proxy from
// the main thread and runs it on one worker thread.
//
// A start becomes a request (qipc_proxy_args) that waits in the pending
// slot until the worker takes it; the worker runs one request at a time
// (current) and keeps the last one (finished) until it takes the next.
// The three slots are guarded by the proxy mutex; a semaphore wakes the
// worker. A start while a proxy runs stops that one ("user request"); a
// second start before the worker took the first replaces it.
//
// The back end that hosts the proxy gives it target memory access and a
// way to show messages through qipc_proxy_calls. The calls run on the
// worker thread (the placeholder write of a start on the calling thread),
// take the back end's link lock themselves and answer 0 for success;
// messages are queued by the back end for its main thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "qipc-target-proxy/qipc_target_proxy.h"

struct qipc_proxy_calls {
    // One error or information text (the callee copies it).
    void (*message)(const char* text);
    int32_t (*mem_read)(uint32_t core, uint64_t address, void* buffer, uint32_t bytes);
    int32_t (*mem_write)(uint32_t core, uint64_t address, const void* data, uint32_t bytes);
    // The interrupt command "livemem <address>=<value>".
    int32_t (*livemem_write)(uint32_t core, uint64_t address, uint32_t value);
};

// What qipc_proxy_stop records when no proxy runs and no start is pending.
inline constexpr const char* QIPC_PROXY_NOT_RUNNING = "Probe Run Mode Proxy not running";

// One start request; allocated zero-filled and owned by the host side.
struct qipc_proxy_args {
    uint32_t flags;  // bit 0: write a placeholder descriptor first
    uint32_t core;
    int32_t host_error;  // first failed read, write or command; 0 none
    char* stop_reason;   // set before stop_requested
    pb_value* descriptor_address;
    char* host_name;
    uint32_t zeblo_port;
    std::atomic<uint8_t> stop_requested;
    qipc_proxy_control control;
};

// Creates the mutex, the semaphore and the worker thread on the first
// call; every call installs calls (which must stay valid). 0, or 1 when
// the thread cannot be started.
int32_t qipc_proxy_startup(const qipc_proxy_calls* calls);
// Main thread: starts the proxy of a core on the agent descriptor at
// address, its ZEBLO stream forwarded on zeblo_port (0: 2222) and
// announced as host. Flag bit 0: first write a placeholder descriptor.
// 0, or 4 when the request cannot be built.
int32_t qipc_proxy_start(uint32_t core, uint64_t address, const char* host, uint32_t flags, uint32_t zeblo_port);
// Stops the running or pending proxy of a core, giving the reason; 0, or
// 1 (recorded in the probe error record) when there is none.
int32_t qipc_proxy_stop(uint32_t core, const char* reason);

// The UsageScope port of later starts (21484 until set; 0 picks a free
// port).
void qipc_proxy_set_usagescope_port(uint16_t port);
// The ports the running proxy's ZEBLO and UsageScope sockets are bound to
// (0: not open, or no proxy runs).
void qipc_proxy_bound_ports(uint32_t* zeblo, uint32_t* usagescope);
// The state of the running proxy (0 when none runs).
uint32_t qipc_proxy_running_state();
// True when no request is pending or running.
bool qipc_proxy_idle();
// Waits until qipc_proxy_idle or timeout_ms have passed; answers it.
bool qipc_proxy_wait_idle(int32_t timeout_ms);

// Request building blocks.
int32_t qipc_proxy_args_new(uint32_t core, uint64_t address, const char* host, uint32_t flags, uint32_t port,
                            qipc_proxy_args** out);
int32_t qipc_proxy_args_init(qipc_proxy_args* args);
void qipc_proxy_args_free(qipc_proxy_args* args);
void qipc_proxy_run(qipc_proxy_args* args);

// The interrupt command: "livemem ADDRESS" then one separator and VALUE
// (C number syntax: 0x hexadecimal, leading 0 octal, else decimal; VALUE
// 0 when absent) writes the 32-bit value at the address. Only the first
// command of the list is used. 0, or 1 for a refused command or a failed
// write.
int32_t qipc_livemem_command(uint32_t core, char** commands);
