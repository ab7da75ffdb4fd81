#include "sim/model/dma_access.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zsim {

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

bool DmaAccess::read(uint64_t physical, std::span<uint8_t> destination, std::string_view rule) {
    if (!memory_.dma_read(physical, destination.data(), destination.size())) {
        return refuse(sink_, rule, [&] {
            return "read of " + std::to_string(destination.size()) + " bytes at " + hex(physical);
        });
    }
    return true;
}

bool DmaAccess::write(uint64_t physical, std::span<const uint8_t> source, std::string_view rule) {
    if (!memory_.dma_write(physical, source.data(), source.size())) {
        return refuse(sink_, rule, [&] {
            return "write of " + std::to_string(source.size()) + " bytes at " + hex(physical);
        });
    }
    return true;
}

namespace {

// Bytes of the longest list a by-reference header can name, in either width.
constexpr size_t kByReferenceListBytes = std::max(size_t(fmt::kByReferenceMax32) * fmt::kSgElement32Size,
                                                  size_t(fmt::kByReferenceMax64) * fmt::kSgElement64Size);

}  // namespace

// The rule: every byte zero.
bool zero_scan::plain(const uint8_t* p, size_t length) {
    for (size_t at = 0; at < length; ++at)
        if (p[at] != 0) return false;
    return true;
}

// Four unaligned chunks of 16 bytes at a time, ORed together, for the long
// zero tail of an inline area. (The chunk type is spelled out in each
// function: a template argument would lose its alignment of 1.)
bool zero_scan::chunks16(const uint8_t* p, size_t length) {
    typedef uint64_t Chunk __attribute__((vector_size(16), aligned(1), may_alias));
    Chunk any = {};
    size_t at = 0;
    for (; at + 4 * sizeof(Chunk) <= length; at += 4 * sizeof(Chunk)) {
        const Chunk* c = reinterpret_cast<const Chunk*>(p + at);
        any |= c[0] | c[1] | c[2] | c[3];
    }
    for (; at + sizeof(Chunk) <= length; at += sizeof(Chunk)) any |= *reinterpret_cast<const Chunk*>(p + at);
    if (at < length && length >= sizeof(Chunk)) {
        any |= *reinterpret_cast<const Chunk*>(p + length - sizeof(Chunk));  // the last bytes, overlapping
        at = length;
    }
    uint64_t rest = 0;
    for (size_t i = 0; i < sizeof(Chunk) / sizeof(uint64_t); ++i) rest |= any[i];
    return rest == 0 && plain(p + at, length - at);
}

// The same with 32-byte chunks, for processors that have them. Chosen at run
// time (not by the loader: an ifunc resolver runs before a sanitizer's
// runtime is ready). Blocks of four chunks, the last block overlapping the
// one before it rather than leaving a tail for a loop of its own; two
// accumulators, and one test of all their bits at the end. Fewer bytes than
// a chunk go to the plain loop.
__attribute__((target("avx2"))) bool zero_scan::chunks32(const uint8_t* p, size_t length) {
    typedef uint64_t Chunk __attribute__((vector_size(32), aligned(1), may_alias));
    constexpr size_t kBlock = 4 * sizeof(Chunk);
    if (length < sizeof(Chunk)) return plain(p, length);
    Chunk a = *reinterpret_cast<const Chunk*>(p + length - sizeof(Chunk));  // the last bytes
    Chunk b = {};
    if (length >= kBlock) {
        const auto take_block = [&](const uint8_t* at) {
            const Chunk* c = reinterpret_cast<const Chunk*>(at);
            a |= c[0];
            b |= c[1];
            a |= c[2];
            b |= c[3];
        };
        const uint8_t* const last = p + length - kBlock;
        for (const uint8_t* at = p; at < last; at += kBlock) take_block(at);
        take_block(last);
    } else {
        for (size_t at = 0; at + sizeof(Chunk) <= length; at += sizeof(Chunk))
            a |= *reinterpret_cast<const Chunk*>(p + at);
    }
    const __m256i bits = reinterpret_cast<__m256i>(a | b);
    return _mm256_testz_si256(bits, bits) != 0;
}

namespace {

// Bytes [from, 512) of a fetched SCSI frame, `from` past the SG header, all
// zero: the tail after an inline list. Chunks aligned to the frame, whose
// size is a multiple of two of them; the chunk holding `from` is masked to
// its bytes from there on (kKeepFrom: 32 bytes read from 32 - n on keep
// bytes n..31).
alignas(64) constexpr uint8_t kKeepFrom[64] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace

__attribute__((target("avx2"))) bool zero_scan::frame_tail32(const uint8_t* frame, size_t from) {
    typedef uint64_t Chunk __attribute__((vector_size(32), aligned(1), may_alias));
    constexpr size_t kChunk = sizeof(Chunk);
    constexpr size_t kEnd = fmt::kScsiFrameSize;
    static_assert(kEnd % (2 * kChunk) == 0 && fmt::kScsiSgArea >= kChunk, "the frame is whole chunk pairs");
    // A list of up to three wide elements (or five narrow ones) ends in one of
    // the first four chunks: from there on (the first pair from the third
    // chunk, or the fourth chunk and the pairs from the fifth) the loop has a
    // fixed count.
    constexpr size_t kFixedFrom = 4;
    static_assert(fmt::kScsiSgArea + 4 * fmt::kSgElement64Size <= kFixedFrom * kChunk &&
                      (kEnd / kChunk - kFixedFrom) % 2 == 0,
                  "three wide elements and the terminator end within the first four chunks");
    const Chunk* const chunks = reinterpret_cast<const Chunk*>(frame);
    const size_t first = from / kChunk;
    Chunk a = chunks[first] & *reinterpret_cast<const Chunk*>(kKeepFrom + kChunk - (from - first * kChunk));
    Chunk b = {};
    static_assert(fmt::kScsiSgArea / kChunk == 1, "the tail starts in the second chunk or later");
    if (first == 1) {
        for (size_t i = 2; i < kEnd / kChunk; i += 2) {
            a |= chunks[i];
            b |= chunks[i + 1];
        }
    } else if (first < kFixedFrom) {
        if (first == 2) b |= chunks[3];
        for (size_t i = kFixedFrom; i < kEnd / kChunk; i += 2) {
            a |= chunks[i];
            b |= chunks[i + 1];
        }
    } else {
        for (size_t i = first + 1; i < kEnd / kChunk; ++i) a |= chunks[i];
    }
    const __m256i bits = reinterpret_cast<__m256i>(a | b);
    return _mm256_testz_si256(bits, bits) != 0;
}

namespace {

// Chosen once, when the program starts: the plain loop with the fast paths
// off, else the widest chunks the processor has.
enum class ZeroScan { Plain, Chunks16, Chunks32 };
const ZeroScan kZeroScan = [] {
    if (!FastPaths()) return ZeroScan::Plain;
    return zero_scan::has_chunks32() ? ZeroScan::Chunks32 : ZeroScan::Chunks16;
}();

}  // namespace

bool zero_scan::has_chunks32() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

bool all_zero(const uint8_t* p, size_t length) {
    switch (kZeroScan) {
        case ZeroScan::Chunks32:
            return zero_scan::chunks32(p, length);
        case ZeroScan::Chunks16:
            return zero_scan::chunks16(p, length);
        case ZeroScan::Plain:
            break;
    }
    return zero_scan::plain(p, length);
}

bool frame_tail_zero(const uint8_t* frame, size_t from) {
    if (from >= fmt::kScsiFrameSize) return true;
    if (kZeroScan == ZeroScan::Chunks32) return zero_scan::frame_tail32(frame, from);
    return all_zero(frame + from, fmt::kScsiFrameSize - from);
}

bool DmaAccess::parse_by_reference(const SgListSource& list, SgElementList& out) {
    const size_t width = list.sg64 ? fmt::kSgElement64Size : fmt::kSgElement32Size;
    const uint32_t max = list.sg64 ? fmt::kByReferenceMax64 : fmt::kByReferenceMax32;
    if (list.count == 0) {
        return refuse(sink_, "empty by-reference list", [&] { return "list at " + hex(list.list_address); });
    }
    if (list.count > max) {
        return refuse(sink_, "element count exceeds list", [&] {
            return "count " + std::to_string(list.count) + ", room for " + std::to_string(max) + " elements";
        });
    }
    std::array<uint8_t, kByReferenceListBytes> bytes;
    const std::span<uint8_t> fetched(bytes.data(), size_t(list.count) * width);  // within bytes: count <= max
    if (!read(list.list_address, fetched, "list address is not DMA memory")) return false;
    out.clear();
    for (uint32_t i = 0; i < list.count; ++i) {
        const uint8_t* p = &fetched[size_t(i) * width];
        out.push_back(sg::decode_element(list.sg64 ? sg::read_element<true>(p) : sg::read_element<false>(p)));
    }
    return true;
}

// The words of a breach that sg::flags_agree found: the reserved bits and
// the header flag first, then the width, then the direction.
bool DmaAccess::check_element(const SgListSource& list, const SgElement& element, uint32_t index) {
    const char* what = "reserved or header bits set";
    if ((element.flags & (fmt::kSgReservedBits | fmt::kSgListByReference)) == 0) {
        if (bool(element.flags & fmt::kSgAddress64) != list.sg64)
            what = list.sg64 ? "64-bit element without SG_ADDRESS64" : "32-bit element with SG_ADDRESS64";
        else if (bool(element.flags & fmt::kSgDataOut) != list.data_out)
            what = list.data_out ? "SG_DATA_OUT missing on a host-to-device transfer"
                                 : "SG_DATA_OUT on a transfer that is not host-to-device";
    }
    return refuse(sink_, "element flags disagree with frame", [&] {
        return "element " + std::to_string(index) + ": " + what + " (flags " + hex(element.flags) + ")";
    });
}

// An inline list kept in list.inline_area: its first inline_used bytes
// count, the rest reads as zero.
bool DmaAccess::elements(const SgListSource& list, uint32_t data_length, SgElementList& out) {
    if (list.by_reference) return parse_by_reference(list, out) && check_elements(list, data_length, out);
    const uint8_t* area = list.inline_area.data();
    const size_t size = std::min(list.inline_used, list.inline_area.size());
    const auto tail_zero = [area, size](size_t end) { return all_zero(area + end, size - end); };
    const PhysicalMemory::CachedRuns runs = memory_.cached_runs();
    size_t used = 0;
    return list.sg64 ? walk_inline<true>(list, area, size, data_length, out, &used, runs, tail_zero)
                     : walk_inline<false>(list, area, size, data_length, out, &used, runs, tail_zero);
}

bool DmaAccess::refuse_list_tail(size_t count, size_t end) {
    return refuse(sink_, "bytes after the list are not zero", [&] {
        return "inline list of " + std::to_string(count) + " elements, frame offset " +
               hex(fmt::kScsiSgArea + end) + " on";
    });
}

bool DmaAccess::check_elements(const SgListSource& list, uint32_t data_length, SgElementList& out) {
    const uint32_t expected = sg::expected_flags(list.sg64, list.data_out);
    uint64_t total = 0;
    for (uint32_t i = 0; i < out.size(); ++i) {
        if (!sg::flags_agree(out[i].flags, expected)) return check_element(list, out[i], i);
        total += out[i].length;
    }
    if (total != data_length) {
        return refuse(sink_, "element lengths do not add up to DataLength", [&] {
            return "elements hold " + std::to_string(total) + " bytes, DataLength " +
                   std::to_string(data_length);
        });
    }
    const PhysicalMemory::CachedRuns runs = memory_.cached_runs();
    for (uint32_t i = 0; i < out.size(); ++i) {
        SgElement& e = out.room()[i];
        if (!locate(runs, e)) {
            return refuse(sink_, "element address is not DMA memory", [&] {
                return "element " + std::to_string(i) + ": " + std::to_string(e.length) + " bytes at " +
                       hex(e.address);
            });
        }
    }
    return true;
}

const SgElementList* DmaAccess::walk_unchecked_list(const SgListSource& list, uint32_t data_length) {
    return elements(list, data_length, scratch_) ? &scratch_ : nullptr;
}

SgTransfer DmaAccess::to_host(const SgListSource& list, uint32_t data_length, std::span<const uint8_t> data) {
    const SgElementList* list_elements = walk_list(list, data_length);
    if (!list_elements) return {};
    SgTransfer result{true, 0};
    size_t remaining = std::min<size_t>(data.size(), data_length);
    for (const SgElement& e : *list_elements) {
        if (remaining == 0) break;
        size_t piece = std::min<size_t>(remaining, e.length);
        if (e.host != nullptr) {
            std::memcpy(e.host, data.data() + result.bytes, piece);  // found with the list
        } else {
            memory_.dma_write(e.address, data.data() + result.bytes, piece);  // checked with the list
        }
        result.bytes += uint32_t(piece);
        remaining -= piece;
    }
    return result;
}

SgTransfer DmaAccess::from_host(const SgListSource& list, uint32_t data_length, std::span<uint8_t> data) {
    const SgElementList* list_elements = walk_list(list, data_length);
    if (!list_elements) return {};
    SgTransfer result{true, 0};
    size_t remaining = std::min<size_t>(data.size(), data_length);
    for (const SgElement& e : *list_elements) {
        if (remaining == 0) break;
        size_t piece = std::min<size_t>(remaining, e.length);
        if (e.host != nullptr) {
            std::memcpy(data.data() + result.bytes, e.host, piece);  // found with the list
        } else {
            memory_.dma_read(e.address, data.data() + result.bytes, piece);
        }
        result.bytes += uint32_t(piece);
        remaining -= piece;
    }
    return result;
}

}  // namespace zsim
