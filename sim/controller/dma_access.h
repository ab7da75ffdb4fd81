// The controller's DMA engine: checked reads and writes of host memory and
// the scatter/gather walker that moves a command's data between a byte span
// of the device and the host buffers a frame describes.
//
// Every breach is reported through the ViolationSink; nothing here touches
// host memory except through PhysicalMemory::dma_read/dma_write.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "sim/controller/frames.h"
#include "sim/device.h"
#include "sim/memory.h"

namespace zsim {

// One element as the controller read it.
struct SgElement {
    uint64_t address = 0;
    uint32_t length = 0;  // bits 0..23 of FlagsLength
    uint32_t flags = 0;   // bits 24..31 of FlagsLength, in place
};

// The longest list any frame can describe: a by-reference list of 32-bit
// elements. Every list the walker reads fits, so no list needs the heap.
constexpr uint32_t kMaxSgElements = fmt::kByReferenceMax32;
static_assert(fmt::kByReferenceMax32 >= fmt::kByReferenceMax64 &&
                  fmt::kByReferenceMax32 >= fmt::kInlineMax32 && fmt::kByReferenceMax32 >= fmt::kInlineMax64,
              "the 32-bit by-reference list is the longest");

// A checked list: up to kMaxSgElements elements in place. The room is raw
// bytes, not initialised when a list is made (a list is made with every
// decoded frame, and zeroing 590 elements cost more than the frame's whole
// check): only the first size() elements are ever read, each written first.
// A copy copies those.
class SgElementList {
public:
    SgElementList() = default;
    SgElementList(const SgElementList& other) { assign(other); }
    SgElementList& operator=(const SgElementList& other) {
        if (this != &other) assign(other);
        return *this;
    }

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const SgElement& operator[](size_t i) const { return items()[i]; }
    const SgElement& front() const { return items()[0]; }
    const SgElement& back() const { return items()[count_ - 1]; }
    const SgElement* begin() const { return items(); }
    const SgElement* end() const { return items() + count_; }

    void clear() { count_ = 0; }
    // For a walker that decodes in place: room for kMaxSgElements, the
    // elements written then counted with set_size.
    SgElement* room() { return items(); }
    void set_size(uint32_t count) { count_ = count; }
    // The caller has checked that there is room (every list is bounded by its
    // frame's format).
    void push_back(const SgElement& element) { items()[count_++] = element; }
    // Copies the elements in use, not the whole capacity.
    void assign(const SgElementList& other) {
        count_ = other.count_;
        std::copy(other.begin(), other.end(), items());
    }

private:
    static_assert(std::is_trivially_copyable_v<SgElement> && std::is_trivially_destructible_v<SgElement>,
                  "elements live in raw bytes");
    // Elements are created in the bytes as they are written (an element is
    // of an implicit-lifetime type).
    SgElement* items() { return std::launder(reinterpret_cast<SgElement*>(room_)); }
    const SgElement* items() const { return std::launder(reinterpret_cast<const SgElement*>(room_)); }

    alignas(SgElement) unsigned char room_[sizeof(SgElement) * kMaxSgElements];
    uint32_t count_ = 0;
};

// Where a command's list lives, as its frame says.
struct SgListSource {
    bool sg64 = false;          // elements of 12 bytes
    bool by_reference = false;  // a header and a list in host memory
    bool data_out = false;      // host-to-device transfer: every element carries SG_DATA_OUT
    // By reference: the list's full physical address and element count.
    uint64_t list_address = 0;
    uint32_t count = 0;
    // Inline: the frame's SG area as fetched with the frame. Only its first
    // `inline_used` bytes count; the rest reads as zero whatever it holds
    // (the decoder copies the list and its terminator, not the zero tail it
    // has checked already).
    std::array<uint8_t, fmt::kScsiSgAreaSize> inline_area{};
    size_t inline_used = fmt::kScsiSgAreaSize;
};

struct SgTransfer {
    bool ok = false;     // false: a violation was reported and nothing moved
    uint32_t bytes = 0;  // bytes moved
};

class DmaAccess {
public:
    DmaAccess(PhysicalMemory& memory, ViolationSink& sink) : memory_(memory), sink_(sink) {}
    DmaAccess(const DmaAccess&) = delete;
    DmaAccess& operator=(const DmaAccess&) = delete;

    // Plain DMA. A range that is not wholly DMA memory is reported under
    // `rule` and nothing is transferred.
    bool read(uint64_t physical, std::span<uint8_t> destination, std::string_view rule);
    bool write(uint64_t physical, std::span<const uint8_t> source, std::string_view rule);
    bool is_dma_memory(uint64_t physical, size_t length) const {
        return memory_.is_dma_memory(physical, length);
    }

    // Reads and checks the list into `out`: element count against the room
    // of the list, the list itself in DMA memory, the terminator of an inline
    // list, the flag bits of every element, the element lengths adding up to
    // `data_length`, and every element's bytes in DMA memory. False after a
    // violation (`out` then holds nothing of use).
    bool elements(const SgListSource& list, uint32_t data_length, SgElementList& out);
    // The same for an inline list read from `area` (the SG area of a fetched
    // frame, kScsiSgArea bytes into the frame's whole kScsiFrameSize bytes)
    // instead of list.inline_area. `*used` gets the bytes of the list and its
    // terminator: the rest of the area is zero.
    bool inline_elements(const SgListSource& list, const uint8_t* area, uint32_t data_length,
                         SgElementList& out, size_t* used);
    // The same for a list of the width kSg64 says, inline, each element
    // looked up in `runs` (taken from memory() on this thread): the frame
    // decoder walks the list without a call of its own.
    template <bool kSg64>
    [[gnu::always_inline]] bool inline_elements_of(const SgListSource& list, const uint8_t* area,
                                                   uint32_t data_length, SgElementList& out, size_t* used,
                                                   const PhysicalMemory::CachedRuns& runs);

    // Device-to-host: writes `data` into the list's buffers from the first
    // element on, at most `data_length` bytes.
    SgTransfer to_host(const SgListSource& list, uint32_t data_length, std::span<const uint8_t> data);
    // Host-to-device: fills `data` from the list's buffers, at most
    // `data_length` bytes.
    SgTransfer from_host(const SgListSource& list, uint32_t data_length, std::span<uint8_t> data);

    // The controller fetches a command's list once, when the command is
    // posted. While a frame handler runs, the model names that frame's list
    // and the elements already checked from it; a transfer through that very
    // list (the same object, the same length) then walks those elements
    // instead of fetching and checking the list again. Any other list, a copy
    // of the frame included, is fetched and checked as usual. Called by the
    // controller model with its lock held, around the handler call.
    void adopt_checked_list(const SgListSource* list, uint32_t data_length, const SgElementList* elements) {
        checked_source_ = list;
        checked_length_ = data_length;
        checked_elements_ = elements;
    }
    void forget_checked_list() { adopt_checked_list(nullptr, 0, nullptr); }

    void violation(const std::string& rule, const std::string& detail) { sink_.violation(rule, detail); }
    PhysicalMemory& memory() { return memory_; }

private:
    bool parse_inline(const SgListSource& list, const uint8_t* area, size_t size, SgElementList& out,
                      size_t* used);
    [[gnu::cold, gnu::noinline]] bool refuse_list_tail(size_t count, size_t end);
    bool check_elements(const SgListSource& list, uint32_t data_length, const SgElementList& out);
    bool parse_by_reference(const SgListSource& list, SgElementList& out);
    bool check_element(const SgListSource& list, const SgElement& element, uint32_t index);
    // The checked elements of `list`: the adopted ones, or `scratch_` filled
    // afresh. Null after a violation.
    const SgElementList* walk_list(const SgListSource& list, uint32_t data_length) {
        if (&list == checked_source_ && data_length == checked_length_) return checked_elements_;
        return walk_unchecked_list(list, data_length);
    }
    const SgElementList* walk_unchecked_list(const SgListSource& list, uint32_t data_length);

    PhysicalMemory& memory_;
    ViolationSink& sink_;
    const SgListSource* checked_source_ = nullptr;
    uint32_t checked_length_ = 0;
    const SgElementList* checked_elements_ = nullptr;
    SgElementList scratch_;  // lists walked by to_host / from_host
};

// Bytes [from, kScsiFrameSize) of a fetched SCSI frame all zero; `from` is
// at least kScsiSgArea and at most kScsiFrameSize.
bool frame_tail_zero(const uint8_t* frame, size_t from);

// One width at a time, so that the element size and the room are constants.
// The walk only notes that something is wrong; check_elements then finds and
// reports it, in the order of its own checks (the first element with bad
// flags, the total, the first element outside DMA memory).
template <bool kSg64>
inline bool DmaAccess::inline_elements_of(const SgListSource& list, const uint8_t* area, uint32_t data_length,
                                          SgElementList& out, size_t* used,
                                          const PhysicalMemory::CachedRuns& runs) {
    constexpr size_t width = kSg64 ? fmt::kSgElement64Size : fmt::kSgElement32Size;
    constexpr uint32_t max = kSg64 ? fmt::kInlineMax64 : fmt::kInlineMax32;
    static_assert(size_t(max) * width <= fmt::kScsiSgAreaSize, "the inline list fits the SG area");
    constexpr uint32_t looked_at =
        fmt::kSgReservedBits | fmt::kSgListByReference | fmt::kSgAddress64 | fmt::kSgDataOut;
    const uint32_t expected = (kSg64 ? fmt::kSgAddress64 : 0) | (list.data_out ? fmt::kSgDataOut : 0);
    bool wrong = false;
    uint64_t total = 0;
    SgElement* const room = out.room();
    uint32_t count = 0;
    size_t end = size_t(max) * width;  // first byte after the list and its terminator
    for (; count < max; ++count) {
        const uint8_t* p = area + size_t(count) * width;
        // FlagsLength and the low address in one word, a wide element's high
        // address in another: all zero is the terminator.
        const uint64_t first = fmt::load64(p);
        const uint32_t high = kSg64 ? fmt::load32(p + fmt::kSgElementAddressHigh) : 0;
        if ((first | high) == 0) {
            end = size_t(count + 1) * width;
            break;
        }
        SgElement& e = room[count];
        const uint32_t flags_length = uint32_t(first);
        e.length = flags_length & fmt::kSgLengthMask;
        e.flags = flags_length & ~fmt::kSgLengthMask;
        e.address = first >> 32 | uint64_t(high) << 32;
        total += e.length;
        wrong |= (e.flags & looked_at) != expected;
        if (e.length != 0 && !memory_.is_dma_memory(runs, e.address, e.length)) wrong = true;
    }
    out.set_size(count);
    *used = end;
    if (!frame_tail_zero(area - fmt::kScsiSgArea, fmt::kScsiSgArea + end)) [[unlikely]]
        return refuse_list_tail(count, end);
    if (wrong || total != data_length) [[unlikely]]
        return check_elements(list, data_length, out);
    return true;
}

// "0x..." for violation details.
std::string hex(uint64_t value);

// Reports the violation `rule` to `sink` with the detail `describe()` builds,
// and returns false. Out of line and cold: the checks that call it run for
// every frame, a report almost never, and the code of a check keeps no string
// of its own.
template <typename Sink, typename Rule, typename Describe>
[[gnu::cold, gnu::noinline]] bool refuse(Sink& sink, const Rule& rule, const Describe& describe) {
    sink.violation(std::string(rule), describe());
    return false;
}

}  // namespace zsim
