// The back end's side of the probe run-mode proxy: the download hook that
// stops the loading core's proxy before a program is written, the loader
// hook that starts the proxy after a program with a ".qipctarget" section
// was downloaded, and the calls through which the proxy reads and writes
// target memory over the daemon link and shows its messages.
//
// The proxy's calls run on its worker thread (the placeholder write of a
// start on the main thread); each daemon exchange takes the link lock, and
// messages reach the front end through the main thread's flush. The
// proxy's accesses use neither voffset nor the cores' memory-space
// mapping: they go to the daemon space that the hook's translation gave.
#pragma once

#include <cstdint>

struct dbprocess;

// How long the main thread waits for a stopped proxy's worker to be done
// with the target.
inline constexpr int32_t kSimbridgeProxyStopMs = 2000;

// Starts the proxy's thread and installs the download and loader hooks;
// at start-up, on the main thread.
void simbridge_proxy_startup();

// The loader's ".qipctarget" hook: address is the section's (not 0).
void on_qipc_target_symbol(dbprocess* process, uint64_t address);

void cadi_proxy_message(const char* text);
int32_t cadi_proxy_mem_read(uint32_t core, uint64_t address, void* buffer, uint32_t bytes);
int32_t cadi_proxy_mem_write(uint32_t core, uint64_t address, const void* data, uint32_t bytes);
// Bit 63 of the address selects daemon space 1 whatever the proxy's space.
int32_t cadi_proxy_livemem_write(uint32_t core, uint64_t address, uint32_t value);
