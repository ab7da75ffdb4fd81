// The controller's DMA engine: checked reads and writes of host memory and
// the scatter/gather walker that moves a command's data between a byte span
// of the device and the host buffers a frame describes.
//
// Every breach is reported through the ViolationSink; nothing here touches
// host memory except through PhysicalMemory::dma_read/dma_write.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "sim/device.h"
#include "sim/fast_paths.h"
#include "sim/memory.h"
#include "sim/model/frames.h"

namespace zsim {

// One element as the controller read it.
struct SgElement {
    uint64_t address = 0;
    uint32_t length = 0;  // bits 0..23 of FlagsLength
    uint32_t flags = 0;   // bits 24..31 of FlagsLength, in place
    // Where the element's bytes lie in host memory, when the walk that checked
    // the element found all of them in one run the memory had cached: a
    // transfer through the checked list then moves them without looking the
    // address up again. Null otherwise (the transfer looks it up).
    std::byte* host = nullptr;
};

// The rules of a list's elements, each in one place: the walk of an inline
// list (DmaAccess::walk_inline, for a fetched frame and for any list the
// model keeps), the decoding of a list fetched by reference and the full
// check that reports a breach (DmaAccess::check_elements) all use these.
namespace sg {

template <bool kSg64>
inline constexpr size_t kWidth = kSg64 ? fmt::kSgElement64Size : fmt::kSgElement32Size;
template <bool kSg64>
inline constexpr uint32_t kInlineMax = kSg64 ? fmt::kInlineMax64 : fmt::kInlineMax32;

// The flag bits an element is checked on: the reserved bits and the header
// flag must be clear, SG_ADDRESS64 must say the list's width and SG_DATA_OUT
// its direction.
inline constexpr uint32_t kFlagsLookedAt =
    fmt::kSgReservedBits | fmt::kSgListByReference | fmt::kSgAddress64 | fmt::kSgDataOut;
// Of those, the bits every element of such a list carries; the rest are clear.
constexpr uint32_t expected_flags(bool sg64, bool data_out) {
    return (sg64 ? fmt::kSgAddress64 : 0) | (data_out ? fmt::kSgDataOut : 0);
}
constexpr bool flags_agree(uint32_t flags, uint32_t expected) {
    return (flags & kFlagsLookedAt) == expected;
}

// An element as it lies in memory: FlagsLength and the low address in one
// word, the high address of a wide element in another.
struct RawElement {
    uint64_t first;
    uint32_t high;
};
template <bool kSg64>
inline RawElement read_element(const uint8_t* p) {
    static_assert(fmt::kSgElementFlagsLength == 0 && fmt::kSgElementAddressLow == 4,
                  "FlagsLength and the low address make the element's first word");
    return {fmt::load64(p), kSg64 ? fmt::load32(p + fmt::kSgElementAddressHigh) : 0};
}

// An element slot of all zero bytes ends an inline list.
inline bool is_terminator(const RawElement& raw) {
    return (raw.first | raw.high) == 0;
}

inline SgElement decode_element(const RawElement& raw) {
    const uint32_t flags_length = uint32_t(raw.first);
    return {raw.first >> 32 | uint64_t(raw.high) << 32, flags_length & fmt::kSgLengthMask,
            flags_length & ~fmt::kSgLengthMask};
}

}  // namespace sg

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
    // list and the zero bytes after it, the flag bits of every element, the
    // element lengths adding up to `data_length`, and every element's bytes
    // in DMA memory. False after a violation (`out` then holds nothing of use).
    bool elements(const SgListSource& list, uint32_t data_length, SgElementList& out);
    // The same for an inline list of the width kSg64 says, read from `area`
    // (the SG area of a fetched frame, kScsiSgArea bytes into the frame's
    // whole kScsiFrameSize bytes) instead of list.inline_area, each element
    // looked up in `runs` (taken from memory() on this thread): the frame
    // decoder walks the list without a call of its own. `*used` gets the
    // bytes of the list and its terminator: the rest of the area is zero.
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
    // The one walk of an inline list: the first `size` bytes of `area` (at
    // most the SG area) hold the list, `tail_zero(end)` says whether the
    // bytes from `end` on are zero.
    template <bool kSg64, typename TailZero>
    [[gnu::always_inline]] bool walk_inline(const SgListSource& list, const uint8_t* area, size_t size,
                                            uint32_t data_length, SgElementList& out, size_t* used,
                                            const PhysicalMemory::CachedRuns& runs,
                                            const TailZero& tail_zero);
    [[gnu::cold, gnu::noinline]] bool refuse_list_tail(size_t count, size_t end);
    // Also notes each element's host address where the memory has its run
    // cached (SgElement::host).
    bool check_elements(const SgListSource& list, uint32_t data_length, SgElementList& out);
    // Whether an element's bytes are DMA memory (an empty element's are),
    // noting their host address (SgElement::host) when the memory has their
    // run cached.
    bool locate(const PhysicalMemory::CachedRuns& runs, SgElement& e) const {
        if (e.length == 0) return true;
        e.host = runs.find(e.address, e.length);
        return e.host != nullptr || memory_.is_dma_memory(runs, e.address, e.length);
    }
    bool parse_by_reference(const SgListSource& list, SgElementList& out);
    bool check_element(const SgListSource& list, const SgElement& element, uint32_t index);
    // The checked elements of `list`: the adopted ones, or `scratch_` filled
    // afresh. Null after a violation.
    // With the fast paths off, every transfer fetches and checks its list.
    const SgElementList* walk_list(const SgListSource& list, uint32_t data_length) {
        if (&list == checked_source_ && data_length == checked_length_ && !slow_) return checked_elements_;
        return walk_unchecked_list(list, data_length);
    }
    const SgElementList* walk_unchecked_list(const SgListSource& list, uint32_t data_length);

    PhysicalMemory& memory_;
    ViolationSink& sink_;
    // The fast paths are off (sim/fast_paths.h): a transfer never walks the
    // elements checked at the post, but fetches and checks its list afresh.
    const bool slow_ = !FastPaths();
    const SgListSource* checked_source_ = nullptr;
    uint32_t checked_length_ = 0;
    const SgElementList* checked_elements_ = nullptr;
    SgElementList scratch_;  // lists walked by to_host / from_host
};

// True when every one of the `length` bytes at `p` is zero.
bool all_zero(const uint8_t* p, size_t length);
// Bytes [from, kScsiFrameSize) of a fetched SCSI frame all zero; `from` is
// at least kScsiSgArea and at most kScsiFrameSize.
bool frame_tail_zero(const uint8_t* frame, size_t from);

// The forms behind the two: the rule is the plain loop, which the fast paths
// replace by chunks of 16 bytes or, where the processor has them, 32. Each
// form answers exactly what the loop answers (tests hold them to it).
namespace zero_scan {
bool plain(const uint8_t* p, size_t length);
bool chunks16(const uint8_t* p, size_t length);
bool chunks32(const uint8_t* p, size_t length);        // only where has_chunks32()
bool frame_tail32(const uint8_t* frame, size_t from);  // only where has_chunks32()
bool has_chunks32();
}  // namespace zero_scan

// One width at a time, so that the element size and the room are constants.
// The walk only notes that something is wrong; check_elements then finds and
// reports it, in the order of its own checks (the first element with bad
// flags, the total, the first element outside DMA memory). With the fast
// paths off, memory remembers no run, so that every element is looked up in
// the memory's map.
template <bool kSg64, typename TailZero>
inline bool DmaAccess::walk_inline(const SgListSource& list, const uint8_t* area, size_t size,
                                   uint32_t data_length, SgElementList& out, size_t* used,
                                   const PhysicalMemory::CachedRuns& runs, const TailZero& tail_zero) {
    constexpr size_t width = sg::kWidth<kSg64>;
    constexpr uint32_t max = sg::kInlineMax<kSg64>;
    static_assert(size_t(max) * width <= fmt::kScsiSgAreaSize, "the inline list fits the SG area");
    const uint32_t expected = sg::expected_flags(kSg64, list.data_out);
    bool wrong = false;
    uint64_t total = 0;
    SgElement* const room = out.room();
    uint32_t count = 0;
    // First byte after the list and its terminator; a list without a
    // terminator fills its room or the bytes it was given.
    size_t end = std::min(size_t(max) * width, size);
    for (; count < max; ++count) {
        // Fewer bytes than the room (a list the model keeps): they end it.
        if (size < size_t(max) * width && size_t(count + 1) * width > size) break;
        const sg::RawElement raw = sg::read_element<kSg64>(area + size_t(count) * width);
        if (sg::is_terminator(raw)) {
            end = size_t(count + 1) * width;
            break;
        }
        SgElement& e = room[count];
        e = sg::decode_element(raw);
        total += e.length;
        wrong |= !sg::flags_agree(e.flags, expected);
        if (!locate(runs, e)) wrong = true;
    }
    out.set_size(count);
    *used = end;
    if (!tail_zero(end)) [[unlikely]]
        return refuse_list_tail(count, end);
    if (wrong || total != data_length) [[unlikely]]
        return check_elements(list, data_length, out);
    return true;
}

// The frame's whole SG area holds the list; the zero tail is checked in
// chunks aligned to the frame.
template <bool kSg64>
inline bool DmaAccess::inline_elements_of(const SgListSource& list, const uint8_t* area, uint32_t data_length,
                                          SgElementList& out, size_t* used,
                                          const PhysicalMemory::CachedRuns& runs) {
    static_assert(fmt::kScsiSgArea + fmt::kScsiSgAreaSize == fmt::kScsiFrameSize,
                  "the SG area ends the frame");
    return walk_inline<kSg64>(
        list, area, fmt::kScsiSgAreaSize, data_length, out, used, runs,
        [area](size_t end) { return frame_tail_zero(area - fmt::kScsiSgArea, fmt::kScsiSgArea + end); });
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
