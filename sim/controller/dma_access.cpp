#include "sim/controller/dma_access.h"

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

// True when the `length` bytes at `p` are all zero: four unaligned chunks at
// a time, ORed together, for the long zero tail of an inline area. (The
// chunk type is spelled out in each function: a template argument would lose
// its alignment of 1.)
bool all_zero_16(const uint8_t* p, size_t length) {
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
    for (; at < length; ++at) rest |= p[at];
    return rest == 0;
}

// Fewer than 32 bytes: words, then bytes.
bool all_zero_short(const uint8_t* p, size_t length) {
    uint64_t any = 0;
    size_t at = 0;
    for (; at + sizeof any <= length; at += sizeof any) {
        uint64_t word;
        std::memcpy(&word, p + at, sizeof word);
        any |= word;
    }
    for (; at < length; ++at) any |= p[at];
    return any == 0;
}

// The same with 32-byte chunks, for processors that have them. Chosen at run
// time (not by the loader: an ifunc resolver runs before a sanitizer's
// runtime is ready). Blocks of four chunks, the last block overlapping the
// one before it rather than leaving a tail for a loop of its own; two
// accumulators, and one test of all their bits at the end.
__attribute__((target("avx2"))) bool all_zero_32(const uint8_t* p, size_t length) {
    typedef uint64_t Chunk __attribute__((vector_size(32), aligned(1), may_alias));
    constexpr size_t kBlock = 4 * sizeof(Chunk);
    if (length < sizeof(Chunk)) return all_zero_short(p, length);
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

// Bytes [from, 512) of a fetched SCSI frame, `from` past the SG header, all
// zero: the tail after an inline list. Chunks aligned to the frame, whose
// size is a multiple of two of them; the chunk holding `from` is masked to
// its bytes from there on (kKeepFrom: 32 bytes read from 32 - n on keep
// bytes n..31). From the start of the third chunk on, the most common case
// (a list of one or two elements), the loop has a fixed count.
alignas(64) constexpr uint8_t kKeepFrom[64] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

__attribute__((target("avx2"))) bool frame_tail_zero_32(const uint8_t* frame, size_t from) {
    typedef uint64_t Chunk __attribute__((vector_size(32), aligned(1), may_alias));
    constexpr size_t kChunk = sizeof(Chunk);
    constexpr size_t kEnd = fmt::kScsiFrameSize;
    static_assert(kEnd % (2 * kChunk) == 0 && fmt::kScsiSgArea >= kChunk, "the frame is whole chunk pairs");
    const Chunk* const chunks = reinterpret_cast<const Chunk*>(frame);
    const size_t first = from / kChunk;
    Chunk a = chunks[first] & *reinterpret_cast<const Chunk*>(kKeepFrom + kChunk - (from - first * kChunk));
    Chunk b = {};
    if (first == 1) {
        for (size_t i = 2; i < kEnd / kChunk; i += 2) {
            a |= chunks[i];
            b |= chunks[i + 1];
        }
    } else {
        for (size_t i = first + 1; i < kEnd / kChunk; ++i) a |= chunks[i];
    }
    const __m256i bits = reinterpret_cast<__m256i>(a | b);
    return _mm256_testz_si256(bits, bits) != 0;
}

// Asked once, when the program starts.
const bool kWideChunks = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

bool all_zero(const uint8_t* p, size_t length) {
    return kWideChunks ? all_zero_32(p, length) : all_zero_16(p, length);
}

SgElement decode_element(const uint8_t* p, bool sg64) {
    uint32_t flags_length = fmt::load32(p + fmt::kSgElementFlagsLength);
    SgElement element;
    element.length = flags_length & fmt::kSgLengthMask;
    element.flags = flags_length & ~fmt::kSgLengthMask;
    element.address = fmt::load32(p + fmt::kSgElementAddressLow);
    if (sg64) element.address |= uint64_t(fmt::load32(p + fmt::kSgElementAddressHigh)) << 32;
    return element;
}

// An element slot of all zero bytes: the terminator. Its first eight bytes
// (FlagsLength and the low address) in one word, the high address of a wide
// element in another.
bool zero_element(const uint8_t* p, bool sg64) {
    uint64_t first = 0;
    std::memcpy(&first, p, sizeof first);
    uint32_t high = 0;
    if (sg64) std::memcpy(&high, p + fmt::kSgElementAddressHigh, sizeof high);
    return (first | high) == 0;
}

}  // namespace

bool frame_tail_zero(const uint8_t* frame, size_t from) {
    if (from >= fmt::kScsiFrameSize) return true;
    return kWideChunks ? frame_tail_zero_32(frame, from)
                       : all_zero_16(frame + from, fmt::kScsiFrameSize - from);
}

// `size` bytes of the area count; `*used` gets the bytes of the list and its
// terminator.
bool DmaAccess::parse_inline(const SgListSource& list, const uint8_t* area, size_t size, SgElementList& out,
                             size_t* used) {
    const size_t width = list.sg64 ? fmt::kSgElement64Size : fmt::kSgElement32Size;
    const uint32_t max = list.sg64 ? fmt::kInlineMax64 : fmt::kInlineMax32;
    out.clear();
    size_t end = size_t(max) * width;  // first byte after the list and its terminator
    for (uint32_t i = 0; i < max && size_t(i + 1) * width <= size; ++i) {
        const uint8_t* p = area + size_t(i) * width;
        if (zero_element(p, list.sg64)) {
            end = size_t(i + 1) * width;
            break;
        }
        out.push_back(decode_element(p, list.sg64));
    }
    end = std::min(end, size);
    *used = end;
    if (!all_zero(area + end, size - end)) {
        return refuse(sink_, "bytes after the list are not zero", [&] {
            return "inline list of " + std::to_string(out.size()) + " elements, frame offset " +
                   hex(fmt::kScsiSgArea + end) + " on";
        });
    }
    return true;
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
    for (uint32_t i = 0; i < list.count; ++i)
        out.push_back(decode_element(&fetched[size_t(i) * width], list.sg64));
    return true;
}

bool DmaAccess::check_element(const SgListSource& list, const SgElement& element, uint32_t index) {
    const char* what = nullptr;
    if (element.flags & (fmt::kSgReservedBits | fmt::kSgListByReference))
        what = "reserved or header bits set";
    else if (bool(element.flags & fmt::kSgAddress64) != list.sg64)
        what = list.sg64 ? "64-bit element without SG_ADDRESS64" : "32-bit element with SG_ADDRESS64";
    else if (bool(element.flags & fmt::kSgDataOut) != list.data_out)
        what = list.data_out ? "SG_DATA_OUT missing on a host-to-device transfer"
                             : "SG_DATA_OUT on a transfer that is not host-to-device";
    if (what == nullptr) return true;
    return refuse(sink_, "element flags disagree with frame", [&] {
        return "element " + std::to_string(index) + ": " + what + " (flags " + hex(element.flags) + ")";
    });
}

bool DmaAccess::elements(const SgListSource& list, uint32_t data_length, SgElementList& out) {
    size_t used = 0;
    if (list.by_reference) {
        if (!parse_by_reference(list, out)) return false;
    } else if (!parse_inline(list, list.inline_area.data(),
                             std::min(list.inline_used, list.inline_area.size()), out, &used)) {
        return false;
    }
    return check_elements(list, data_length, out);
}

// The checks of parse_inline and check_elements in one pass over the list:
// each element is decoded, its flags and its memory looked at, and its
// length added up as it is met; the reports come afterwards, in the order
// the two would make them (the zero tail, then the first element with bad
// flags, the total, the first element outside DMA memory).
bool DmaAccess::inline_elements(const SgListSource& list, const uint8_t* area, uint32_t data_length,
                                SgElementList& out, size_t* used) {
    const PhysicalMemory::CachedRuns runs = memory_.cached_runs();
    return list.sg64 ? inline_elements_of<true>(list, area, data_length, out, used, runs)
                     : inline_elements_of<false>(list, area, data_length, out, used, runs);
}

bool DmaAccess::refuse_list_tail(size_t count, size_t end) {
    return refuse(sink_, "bytes after the list are not zero", [&] {
        return "inline list of " + std::to_string(count) + " elements, frame offset " +
               hex(fmt::kScsiSgArea + end) + " on";
    });
}

bool DmaAccess::check_elements(const SgListSource& list, uint32_t data_length, const SgElementList& out) {
    // The flag bits an element must carry, of those check_element looks at.
    const uint32_t looked_at =
        fmt::kSgReservedBits | fmt::kSgListByReference | fmt::kSgAddress64 | fmt::kSgDataOut;
    const uint32_t expected = (list.sg64 ? fmt::kSgAddress64 : 0) | (list.data_out ? fmt::kSgDataOut : 0);
    uint64_t total = 0;
    for (uint32_t i = 0; i < out.size(); ++i) {
        if ((out[i].flags & looked_at) != expected && !check_element(list, out[i], i)) return false;
        total += out[i].length;
    }
    if (total != data_length) {
        return refuse(sink_, "element lengths do not add up to DataLength", [&] {
            return "elements hold " + std::to_string(total) + " bytes, DataLength " +
                   std::to_string(data_length);
        });
    }
    for (uint32_t i = 0; i < out.size(); ++i) {
        const SgElement& e = out[i];
        if (e.length != 0 && !memory_.is_dma_memory(e.address, e.length)) {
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
        memory_.dma_write(e.address, data.data() + result.bytes, piece);  // checked with the list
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
        memory_.dma_read(e.address, data.data() + result.bytes, piece);
        result.bytes += uint32_t(piece);
        remaining -= piece;
    }
    return result;
}

}  // namespace zsim
