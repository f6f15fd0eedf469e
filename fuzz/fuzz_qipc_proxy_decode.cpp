// What the probe run-mode proxy decodes from the target and its peers: the
// agent's descriptor (first 256 bytes, zero-filled when shorter), a ZEBLO
// message from the agent (the rest), and the descriptor's interrupt text
// as the livemem command (without a back end, so nothing is written).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qipc-target-proxy/qipc_target_proxy.h"
#include "qipc-target-proxy/qipc_target_proxy_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t descriptor[QIPC_DESCRIPTOR_BYTES] = {};
    size_t head = size < sizeof descriptor ? size : sizeof descriptor;
    std::memcpy(descriptor, data, head);
    qipc_descriptor_check(descriptor);
    qipc_descriptor_valid(descriptor);

    // The rest as one message, in its own allocation so that a read past
    // it shows.
    std::vector<uint8_t> message(data + head, data + size);
    qipc_zeblo_wrapper wrapper{};
    if (qipc_zeblo_decode(message.empty() ? nullptr : message.data(), static_cast<uint32_t>(message.size()), &wrapper)) {
        volatile uint8_t sum = 0;
        for (uint32_t i = 0; i < wrapper.length; ++i) sum = sum + message[QIPC_ZEBLO_WRAPPER_BYTES + i];
    }

    std::string text(reinterpret_cast<const char*>(descriptor + QIPC_DESC_INTERRUPT),
                     strnlen(reinterpret_cast<const char*>(descriptor + QIPC_DESC_INTERRUPT),
                             QIPC_DESCRIPTOR_INTERRUPT_BYTES));
    char* list[2] = {text.data(), nullptr};
    qipc_livemem_command(0, list);
    return 0;
}
