// The controller's DMA engine: checked reads and writes of host memory and
// the scatter/gather walker that moves a command's data between a byte span
// of the device and the host buffers a frame describes.
//
// Every breach is reported through the ViolationSink; nothing here touches
// host memory except through PhysicalMemory::dma_read/dma_write.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// Where a command's list lives, as its frame says.
struct SgListSource {
    bool sg64 = false;          // elements of 12 bytes
    bool by_reference = false;  // a header and a list in host memory
    bool data_out = false;      // host-to-device transfer: every element carries SG_DATA_OUT
    // By reference: the list's full physical address and element count.
    uint64_t list_address = 0;
    uint32_t count = 0;
    // Inline: the frame's SG area as fetched with the frame.
    std::array<uint8_t, fmt::kScsiSgAreaSize> inline_area{};
};

struct SgTransfer {
    bool ok = false;     // false: a violation was reported and nothing moved
    uint32_t bytes = 0;  // bytes moved
};

class DmaAccess {
public:
    DmaAccess(PhysicalMemory& memory, ViolationSink& sink) : memory_(memory), sink_(sink) {}

    // Plain DMA. A range that is not wholly DMA memory is reported under
    // `rule` and nothing is transferred.
    bool read(uint64_t physical, std::span<uint8_t> destination, const std::string& rule);
    bool write(uint64_t physical, std::span<const uint8_t> source, const std::string& rule);
    bool is_dma_memory(uint64_t physical, size_t length) const {
        return memory_.is_dma_memory(physical, length);
    }

    // Reads and checks the list: element count against the room of the list,
    // the list itself in DMA memory, the terminator of an inline list, the
    // flag bits of every element, the element lengths adding up to
    // `data_length`, and every element's bytes in DMA memory. nullopt after a
    // violation.
    std::optional<std::vector<SgElement>> elements(const SgListSource& list, uint32_t data_length);

    // Device-to-host: writes `data` into the list's buffers from the first
    // element on, at most `data_length` bytes.
    SgTransfer to_host(const SgListSource& list, uint32_t data_length, std::span<const uint8_t> data);
    // Host-to-device: fills `data` from the list's buffers, at most
    // `data_length` bytes.
    SgTransfer from_host(const SgListSource& list, uint32_t data_length, std::span<uint8_t> data);

    void violation(const std::string& rule, const std::string& detail) { sink_.violation(rule, detail); }
    PhysicalMemory& memory() { return memory_; }

private:
    std::optional<std::vector<SgElement>> parse_inline(const SgListSource& list);
    std::optional<std::vector<SgElement>> parse_by_reference(const SgListSource& list);
    bool check_element(const SgListSource& list, const SgElement& element, uint32_t index);

    PhysicalMemory& memory_;
    ViolationSink& sink_;
};

// "0x..." for violation details.
std::string hex(uint64_t value);

}  // namespace zsim
