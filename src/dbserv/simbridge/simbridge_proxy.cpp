#include "dbserv/simbridge/simbridge_proxy.h"

#include <atomic>

#include "dbserv/dbcore/dbrequest.h"
#include "dbserv/dbcore/dbserv_messages.h"
#include "dbserv/download/download.h"
#include "dbserv/download/download_services.h"
#include "dbserv/download/elf_loader.h"
#include "dbserv/simbridge/cadi_client.h"
#include "dbserv/simbridge/cadi_link.h"
#include "dbserv/simbridge/dbcpu_simbridge.h"
#include "dbserv/simbridge/simbridge_settings.h"
#include "qipc-target-proxy/qipc_target_proxy_host.h"
#include "shared/gen_memory.h"
#include "shared/gen_number.h"
#include "shared/gen_string.h"

namespace {

// The hook sets the space on the main thread while the worker may still
// run the previous start and read it: both sides access it atomically.
std::atomic_ref<uint8_t> proxy_space() { return std::atomic_ref<uint8_t>(g_simbridge.proxy_space); }

constexpr qipc_proxy_calls kProxyCalls = {cadi_proxy_message, cadi_proxy_mem_read, cadi_proxy_mem_write,
                                          cadi_proxy_livemem_write};

// A download replaces the program whose agent the core's proxy serves: the
// proxy stops, and its worker is done with the target (its sockets closed),
// before the download writes anything. The new program's own section, if
// it has one, starts a proxy afresh once it is loaded.
bool stop_proxy_before_download(dbprocess* process, const char*) {
    // Without any proxy there is nothing to stop (nor a probe error to record).
    if (qipc_proxy_idle()) return true;
    auto* core = process ? dynamic_cast<dbcpu_simbridge*>(FindCoreByPid(process->pid)) : nullptr;
    if (core && qipc_proxy_stop(core->cadi_core_index, "program load") == 0) {
        qipc_proxy_wait_idle(kSimbridgeProxyStopMs);
    }
    return true;
}

}  // namespace

void simbridge_proxy_startup() {
    qipc_proxy_startup(&kProxyCalls);
    elf_loader_hooks().qipctarget = on_qipc_target_symbol;
    static bool hooked = false;
    if (!hooked) hooked = AppendDownloadHook(stop_proxy_before_download, nullptr) != 0;
}

void on_qipc_target_symbol(dbprocess* process, uint64_t address) {
    auto* core = process ? dynamic_cast<dbcpu_simbridge*>(FindCoreByPid(process->pid)) : nullptr;
    uint8_t space = 0;
    uint64_t translated = 0;
    if (!core || cadi_translate_address(core->cadi_core_index, 1, 0, address, &space, &translated) != 0) {
        dbserv_print_message("Failed to translate .qipctarget address.");
        return;
    }
    proxy_space().store(space, std::memory_order_relaxed);
    qipc_proxy_start(core->cadi_core_index, translated, "localhost", 1, g_simbridge.zeblo_port);
}

void cadi_proxy_message(const char* text) {
    if (char* copy = gen_strdup(text ? text : "")) cadi_queue_message(copy);
}

int32_t cadi_proxy_mem_read(uint32_t core, uint64_t address, void* buffer, uint32_t bytes) {
    return static_cast<int32_t>(
        cadi_mem_read(core, proxy_space().load(std::memory_order_relaxed), address, bytes, 1, buffer));
}

int32_t cadi_proxy_mem_write(uint32_t core, uint64_t address, const void* data, uint32_t bytes) {
    return static_cast<int32_t>(
        cadi_mem_write(core, proxy_space().load(std::memory_order_relaxed), address, bytes, 1, data));
}

int32_t cadi_proxy_livemem_write(uint32_t core, uint64_t address, uint32_t value) {
    uint8_t bytes[4];
    gen_store_le32(bytes, value);
    const uint32_t space = (address >> 63) != 0 ? 1u : proxy_space().load(std::memory_order_relaxed);
    return static_cast<int32_t>(cadi_mem_write(core, space, address, 1, 4, bytes));
}
