// PCI configuration space of the simulated machine and configuration
// mechanism #1.
//
// Every byte of a function's 4096-byte image is plain read/write memory: the
// bench models what a configuration read returns, not which registers a real
// device would keep read-only. Accesses are byte by byte, so an unaligned
// dword or a block that runs off the end of the space behaves like a
// sequence of byte accesses: bytes past the end read 0xFF and take no writes.
#include "sim/pci.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zsim {

namespace {

constexpr uint32_t kConfigSpaceSize = 4096;
constexpr uint32_t kAllOnes = 0xFFFFFFFF;
constexpr uint8_t kFloatingByte = 0xFF;

constexpr uint32_t kMaxBus = 255;
constexpr uint32_t kMaxDevice = 31;
constexpr uint32_t kMaxFunction = 7;

// CONFIG_ADDRESS fields.
constexpr uint32_t kEnableBit = 0x80000000;
constexpr unsigned kReservedShift = 24;
constexpr uint32_t kReservedMask = 0x7F;
constexpr unsigned kBusShift = 16;
constexpr uint32_t kBusMask = 0xFF;
constexpr unsigned kDeviceShift = 11;
constexpr uint32_t kDeviceMask = 0x1F;
constexpr unsigned kFunctionShift = 8;
constexpr uint32_t kFunctionMask = 0x7;
// The mask caps the register offset at 0xFC, so the dword that mechanism #1 selects ends at byte
// 255 at the latest.
constexpr uint32_t kRegisterMask = 0xFC;  // bits 7..2; bits 1..0 are not decoded

constexpr unsigned kBitsPerByte = 8;
constexpr uint32_t kByteMask = 0xFF;
constexpr unsigned kDwordBytes = 4;

std::string describe(PciLocation where) {
    return std::to_string(where.bus) + ":" + std::to_string(where.device) + "." +
           std::to_string(where.function);
}

// The fields are unsigned, so upper bounds are enough. Only add_function() calls this; the other
// methods take an out-of-range location as an absent function, because their lookup can't find
// one.
void check_location(PciLocation where) {
    if (where.bus > kMaxBus || where.device > kMaxDevice || where.function > kMaxFunction) {
        throw std::invalid_argument("PCI: no such location " + describe(where));
    }
}

}  // namespace

// Every 32-bit value decodes, and the masks keep bus, device and function within the ranges
// check_location() accepts. For example, 0x80001810 gives enabled, bus 0, device 3 (0x1810 >> 11),
// function 0 and reg 0x10.
ConfigAddress DecodeConfigAddress(uint32_t value) {
    return ConfigAddress{
        (value & kEnableBit) != 0,
        (value >> kReservedShift) & kReservedMask,
        (value >> kBusShift) & kBusMask,
        (value >> kDeviceShift) & kDeviceMask,
        (value >> kFunctionShift) & kFunctionMask,
        value & kRegisterMask,
    };
}

// Both checks and the padded copy come before the lock, so a rejected call leaves the map
// untouched and the mutex is held only for the store.
void PciConfigSpace::add_function(PciLocation where, const Image& image) {
    check_location(where);
    if (image.size() > kConfigSpaceSize) {
        throw std::invalid_argument("PCI: image for " + describe(where) + " has " +
                                    std::to_string(image.size()) +
                                    " bytes, more than the 4096 of a configuration space");
    }
    // The braces zero the array, which is what makes the bytes after a short image read as zero.
    // The size check above keeps the copy inside it.
    std::array<uint8_t, kConfigSpaceSize> space{};
    std::copy(image.begin(), image.end(), space.begin());
    std::lock_guard lock(mutex_);
    functions_[where] = space;
}

void PciConfigSpace::load_function(PciLocation where, const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("PCI: cannot open configuration image '" + path +
                                 "': " + std::strerror(errno));
    }
    // One byte more than fits, to tell an oversized file from a full one.
    Image image(kConfigSpaceSize + 1);
    // A file shorter than the buffer sets eofbit and failbit but not badbit, so the test below
    // picks out only real I/O errors. gcount() then gives the true length: 256 for a 256-byte
    // file, 4097 for any file over the limit.
    file.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
    if (file.bad()) {
        throw std::runtime_error("PCI: cannot read configuration image '" + path + "'");
    }
    image.resize(static_cast<size_t>(file.gcount()));
    if (image.size() > kConfigSpaceSize) {
        throw std::runtime_error("PCI: configuration image '" + path + "' is larger than 4096 bytes");
    }
    // add_function() would accept an empty image and create an all-zero function, so the empty
    // file has to be refused here.
    if (image.empty()) {
        throw std::runtime_error("PCI: configuration image '" + path + "' is empty");
    }
    // The location is checked only at this point, after the file has been read, and a bad one
    // throws std::invalid_argument.
    add_function(where, image);
}

// Removing an absent function does nothing. CONFIG_ADDRESS keeps its value, so a later CONFIG_DATA
// read that still selects this function returns all-ones.
void PciConfigSpace::remove_function(PciLocation where) {
    std::lock_guard lock(mutex_);
    functions_.erase(where);
}

bool PciConfigSpace::present(PciLocation where) const {
    std::lock_guard lock(mutex_);
    return functions_.contains(where);
}

uint32_t PciConfigSpace::read32(PciLocation where, uint32_t offset) const {
    std::lock_guard lock(mutex_);
    return read32_locked(where, offset);
}

void PciConfigSpace::write32(PciLocation where, uint32_t offset, uint32_t value) {
    std::lock_guard lock(mutex_);
    write32_locked(where, offset, value);
}

// One lock covers the whole block, so a concurrent write can't change it halfway. The buffer must
// hold `length` bytes, and all of them are filled even when the function is absent.
void PciConfigSpace::read_bytes(PciLocation where, uint32_t offset, void* buffer, uint32_t length) const {
    auto* out = static_cast<uint8_t*>(buffer);
    std::lock_guard lock(mutex_);
    auto found = functions_.find(where);
    for (uint64_t i = 0; i < length; ++i) {
        // The sum is 64-bit because a 32-bit one would wrap: offset 0xFFFFFFFF plus 1 would become
        // 0 and read the vendor ID instead of 0xFF.
        const uint64_t at = uint64_t{offset} + i;
        out[i] = (found != functions_.end() && at < kConfigSpaceSize) ? found->second[at] : kFloatingByte;
    }
}

uint32_t PciConfigSpace::port_read32(uint16_t port) {
    std::lock_guard lock(mutex_);
    uint32_t value = kAllOnes;
    if (port == kConfigAddressPort) {
        value = config_address_;
    } else if (port == kConfigDataPort) {
        const ConfigAddress selected = DecodeConfigAddress(config_address_);
        if (selected.enabled) {
            // The mutex is already held and std::mutex is not recursive, so this must call the
            // _locked variant and not read32().
            value = read32_locked({selected.bus, selected.device, selected.function}, selected.reg);
        }
    }
    // Logged last because the entry records the value returned, and under the same lock, so log
    // order matches the order in which accesses took effect.
    port_log_.push_back({port, false, value});
    return value;
}

void PciConfigSpace::port_write32(uint16_t port, uint32_t value) {
    std::lock_guard lock(mutex_);
    // Logged before the port is examined, so writes that are then dropped appear too.
    port_log_.push_back({port, true, value});
    if (port == kConfigAddressPort) {
        // The full value is stored, undecoded bits included, so that it reads back unchanged.
        config_address_ = value;
    } else if (port == kConfigDataPort) {
        const ConfigAddress selected = DecodeConfigAddress(config_address_);
        if (selected.enabled) {
            write32_locked({selected.bus, selected.device, selected.function}, selected.reg, value);
        }
    }
}

// Returns a copy, which the caller can walk while other threads keep adding entries.
std::vector<PortAccess> PciConfigSpace::port_log() const {
    std::lock_guard lock(mutex_);
    return port_log_;
}

void PciConfigSpace::clear_port_log() {
    std::lock_guard lock(mutex_);
    port_log_.clear();
}

uint32_t PciConfigSpace::read32_locked(PciLocation where, uint32_t offset) const {
    auto found = functions_.find(where);
    if (found == functions_.end()) {
        return kAllOnes;
    }
    uint32_t value = 0;
    for (unsigned i = 0; i < kDwordBytes; ++i) {
        const uint64_t at = uint64_t{offset} + i;
        const uint32_t byte = at < kConfigSpaceSize ? found->second[at] : kFloatingByte;
        // Little-endian assembly: the lowest address lands in bits 7..0. A read at 4094 over bytes
        // 0x34, 0x12 gives 0xFFFF1234, the upper half coming from past the end.
        value |= byte << (i * kBitsPerByte);
    }
    return value;
}

void PciConfigSpace::write32_locked(PciLocation where, uint32_t offset, uint32_t value) {
    // find() is used because operator[] would make an absent function present on its first write.
    auto found = functions_.find(where);
    if (found == functions_.end()) {
        return;
    }
    for (unsigned i = 0; i < kDwordBytes; ++i) {
        const uint64_t at = uint64_t{offset} + i;
        if (at < kConfigSpaceSize) {
            // Writing 0x11223344 at 4094 stores 0x44 there and 0x33 at 4095, and drops the other
            // two bytes.
            found->second[at] = static_cast<uint8_t>((value >> (i * kBitsPerByte)) & kByteMask);
        }
    }
}

PciConfigSpace::Image PciConfigSpace::type0_header(uint16_t vendor, uint16_t device, uint32_t bar0,
                                                   uint8_t interrupt_line) {
    constexpr size_t kHeaderSize = 256;
    constexpr size_t kBar0Offset = 0x10;
    constexpr size_t kInterruptLineOffset = 0x3C;
    Image image(kHeaderSize, 0);
    // The cast keeps the shift unsigned, since a uint16_t would promote to int. Vendor 0x1234 with
    // device 0x5678 gives 0x56781234, stored as 34 12 78 56.
    const uint32_t id = static_cast<uint32_t>(device) << 16 | vendor;
    for (size_t i = 0; i < 4; ++i) {
        image[i] = static_cast<uint8_t>(id >> (8 * i));
        image[kBar0Offset + i] = static_cast<uint8_t>(bar0 >> (8 * i));
    }
    image[kInterruptLineOffset] = interrupt_line;
    return image;
}

}  // namespace zsim
