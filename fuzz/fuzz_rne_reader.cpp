// The ".rne" log reader on arbitrary bytes. The first byte chooses the
// input's form: odd, the bytes are a whole image; even, the next eight
// bytes give the write and wrap-end offsets (32-bit little-endian) and
// the rest is the record area behind a well-formed header, so that the
// record walk gets most of the attention. Whatever is read must stay
// within the image and its limits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/qmklog/orvel_block.h"
#include "shared/qmklog/rne_reader.h"

namespace {

std::vector<uint8_t> image_from(const uint8_t* data, size_t size) {
    if (size > 0 && (data[0] & 1)) return std::vector<uint8_t>(data + 1, data + size);
    if (size < 9) return {};
    uint32_t write = 0;
    uint32_t wrap_end = 0;
    std::memcpy(&write, data + 1, 4);
    std::memcpy(&wrap_end, data + 5, 4);
    ORVEL_LogBlock block{};
    block.ident[0] = 0x12;
    block.ident[1] = 2;
    block.ident[2] = 0x44;
    const uint64_t start = 0x10000;
    std::memcpy(&block.start, &start, 8);
    const uint64_t write_at = start + write;
    std::memcpy(&block.write, &write_at, 8);
    const uint64_t wrap_at = wrap_end ? start + wrap_end : 0;
    std::memcpy(&block.wrap_end, &wrap_at, 8);
    std::vector<uint8_t> image(sizeof block + size - 9);
    std::memcpy(image.data(), &block, sizeof block);
    std::memcpy(image.data() + sizeof block, data + 9, size - 9);
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> image = image_from(data, size);
    RNEImage out;
    std::string error;
    if (rne_read(image.data(), image.size(), &out, &error) != 0) {
        if (error.empty()) std::abort();
        return 0;
    }
    if (out.area_size != image.size() - ORVEL_BLOCK_SIZE || out.write_offset > out.area_size ||
        out.wrap_end_offset > out.area_size) {
        std::abort();
    }
    for (const RNERecord& r : out.records) {
        if (r.offset >= out.area_size || r.name.size() > 255 || r.text.size() > 16383) std::abort();
        if (ORVEL_KindOf(r.code) == ORVEL_RecordKind::Invalid) std::abort();
    }
    return 0;
}
