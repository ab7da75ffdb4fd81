#include "sim/controller/dma_access.h"

#include <algorithm>
#include <cstdio>

namespace zsim {

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

bool DmaAccess::read(uint64_t physical, std::span<uint8_t> destination, const std::string& rule) {
    if (!memory_.dma_read(physical, destination.data(), destination.size())) {
        sink_.violation(rule, "read of " + std::to_string(destination.size()) + " bytes at " + hex(physical));
        return false;
    }
    return true;
}

bool DmaAccess::write(uint64_t physical, std::span<const uint8_t> source, const std::string& rule) {
    if (!memory_.dma_write(physical, source.data(), source.size())) {
        sink_.violation(rule, "write of " + std::to_string(source.size()) + " bytes at " + hex(physical));
        return false;
    }
    return true;
}

namespace {

SgElement decode_element(const uint8_t* p, bool sg64) {
    uint32_t flags_length = fmt::load32(p + fmt::kSgElementFlagsLength);
    SgElement element;
    element.length = flags_length & fmt::kSgLengthMask;
    element.flags = flags_length & ~fmt::kSgLengthMask;
    element.address = fmt::load32(p + fmt::kSgElementAddressLow);
    if (sg64) element.address |= uint64_t(fmt::load32(p + fmt::kSgElementAddressHigh)) << 32;
    return element;
}

bool all_zero(const uint8_t* p, size_t length) {
    return std::all_of(p, p + length, [](uint8_t b) { return b == 0; });
}

}  // namespace

std::optional<std::vector<SgElement>> DmaAccess::parse_inline(const SgListSource& list) {
    const size_t width = list.sg64 ? fmt::kSgElement64Size : fmt::kSgElement32Size;
    const uint32_t max = list.sg64 ? fmt::kInlineMax64 : fmt::kInlineMax32;
    std::vector<SgElement> elements;
    size_t end = size_t(max) * width;  // first byte after the list and its terminator
    for (uint32_t i = 0; i < max; ++i) {
        const uint8_t* p = list.inline_area.data() + size_t(i) * width;
        if (all_zero(p, width)) {
            end = size_t(i + 1) * width;
            break;
        }
        elements.push_back(decode_element(p, list.sg64));
    }
    if (!all_zero(list.inline_area.data() + end, list.inline_area.size() - end)) {
        sink_.violation("bytes after the list are not zero",
                        "inline list of " + std::to_string(elements.size()) + " elements, frame offset " +
                            hex(fmt::kScsiSgArea + end) + " on");
        return std::nullopt;
    }
    return elements;
}

std::optional<std::vector<SgElement>> DmaAccess::parse_by_reference(const SgListSource& list) {
    const size_t width = list.sg64 ? fmt::kSgElement64Size : fmt::kSgElement32Size;
    const uint32_t max = list.sg64 ? fmt::kByReferenceMax64 : fmt::kByReferenceMax32;
    if (list.count == 0) {
        sink_.violation("empty by-reference list", "list at " + hex(list.list_address));
        return std::nullopt;
    }
    if (list.count > max) {
        sink_.violation("element count exceeds list", "count " + std::to_string(list.count) + ", room for " +
                                                          std::to_string(max) + " elements");
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(size_t(list.count) * width);
    if (!read(list.list_address, bytes, "list address is not DMA memory")) return std::nullopt;
    std::vector<SgElement> elements;
    for (uint32_t i = 0; i < list.count; ++i)
        elements.push_back(decode_element(&bytes[size_t(i) * width], list.sg64));
    return elements;
}

bool DmaAccess::check_element(const SgListSource& list, const SgElement& element, uint32_t index) {
    std::string what;
    if (element.flags & (fmt::kSgReservedBits | fmt::kSgListByReference))
        what = "reserved or header bits set";
    else if (bool(element.flags & fmt::kSgAddress64) != list.sg64)
        what = list.sg64 ? "64-bit element without SG_ADDRESS64" : "32-bit element with SG_ADDRESS64";
    else if (bool(element.flags & fmt::kSgDataOut) != list.data_out)
        what = list.data_out ? "SG_DATA_OUT missing on a host-to-device transfer"
                             : "SG_DATA_OUT on a transfer that is not host-to-device";
    if (what.empty()) return true;
    sink_.violation("element flags disagree with frame",
                    "element " + std::to_string(index) + ": " + what + " (flags " + hex(element.flags) + ")");
    return false;
}

std::optional<std::vector<SgElement>> DmaAccess::elements(const SgListSource& list, uint32_t data_length) {
    auto parsed = list.by_reference ? parse_by_reference(list) : parse_inline(list);
    if (!parsed) return std::nullopt;
    uint64_t total = 0;
    for (uint32_t i = 0; i < parsed->size(); ++i) {
        if (!check_element(list, (*parsed)[i], i)) return std::nullopt;
        total += (*parsed)[i].length;
    }
    if (total != data_length) {
        sink_.violation(
            "element lengths do not add up to DataLength",
            "elements hold " + std::to_string(total) + " bytes, DataLength " + std::to_string(data_length));
        return std::nullopt;
    }
    for (uint32_t i = 0; i < parsed->size(); ++i) {
        const SgElement& e = (*parsed)[i];
        if (e.length != 0 && !memory_.is_dma_memory(e.address, e.length)) {
            sink_.violation("element address is not DMA memory", "element " + std::to_string(i) + ": " +
                                                                     std::to_string(e.length) + " bytes at " +
                                                                     hex(e.address));
            return std::nullopt;
        }
    }
    return parsed;
}

SgTransfer DmaAccess::to_host(const SgListSource& list, uint32_t data_length, std::span<const uint8_t> data) {
    auto list_elements = elements(list, data_length);
    if (!list_elements) return {};
    SgTransfer result{true, 0};
    size_t remaining = std::min<size_t>(data.size(), data_length);
    for (const SgElement& e : *list_elements) {
        if (remaining == 0) break;
        size_t piece = std::min<size_t>(remaining, e.length);
        memory_.dma_write(e.address, data.data() + result.bytes, piece);  // checked by elements()
        result.bytes += uint32_t(piece);
        remaining -= piece;
    }
    return result;
}

SgTransfer DmaAccess::from_host(const SgListSource& list, uint32_t data_length, std::span<uint8_t> data) {
    auto list_elements = elements(list, data_length);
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
