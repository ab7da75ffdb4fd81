// PCI configuration space of the simulated machine, and configuration
// mechanism #1 on the ports 0xCF8 (CONFIG_ADDRESS) and 0xCFC (CONFIG_DATA).
//
// Each present function has a 4096-byte configuration space; mechanism #1
// reaches its first 256 bytes. Absent functions read all-ones.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace zsim {

constexpr uint16_t kConfigAddressPort = 0xCF8;
constexpr uint16_t kConfigDataPort = 0xCFC;

struct PciLocation {
    uint32_t bus;       // 0..255
    uint32_t device;    // 0..31
    uint32_t function;  // 0..7
    auto operator<=>(const PciLocation&) const = default;
};

// One 32-bit access through the mechanism #1 ports, as the bench saw it.
struct PortAccess {
    uint16_t port;
    bool is_write;
    uint32_t value;  // value written, or value returned by the read
    bool operator==(const PortAccess&) const = default;
};

// What a CONFIG_ADDRESS value selects, decoded field by field.
struct ConfigAddress {
    bool enabled;       // bit 31
    uint32_t reserved;  // bits 30..24
    uint32_t bus;       // bits 23..16
    uint32_t device;    // bits 15..11
    uint32_t function;  // bits 10..8
    uint32_t reg;       // bits 7..2, as a byte offset (a multiple of 4)
};
ConfigAddress DecodeConfigAddress(uint32_t value);

class PciConfigSpace {
public:
    using Image = std::vector<uint8_t>;  // up to 4096 bytes

    // A 256-byte type-0 header: vendor, device, memory BAR0 and interrupt
    // line, little-endian; every other byte zero.
    static Image type0_header(uint16_t vendor, uint16_t device, uint32_t bar0 = 0,
                              uint8_t interrupt_line = 0);

    // Makes a function present with the given configuration bytes (the rest
    // of its 4096 bytes zero). Replaces an earlier image. Throws
    // std::invalid_argument for an image over 4096 bytes or a location
    // outside bus 0..255, device 0..31, function 0..7.
    void add_function(PciLocation where, const Image& image);
    // Loads a raw binary image (up to 4096 bytes) from a file; throws
    // std::runtime_error naming the file when it cannot be read, is empty or
    // is larger than 4096 bytes.
    void load_function(PciLocation where, const std::string& path);
    void remove_function(PciLocation where);
    bool present(PciLocation where) const;

    // Configuration reads and writes of one function; absent functions read
    // all-ones and ignore writes. `offset` may be unaligned; reads past 4096 read all-ones.
    uint32_t read32(PciLocation where, uint32_t offset) const;
    void write32(PciLocation where, uint32_t offset, uint32_t value);
    void read_bytes(PciLocation where, uint32_t offset, void* buffer, uint32_t length) const;

    // Mechanism #1. CONFIG_ADDRESS is a latch that reads back what was last
    // written; CONFIG_DATA reaches the selected function's register when the
    // enable bit is set, and floats (reads all-ones, ignores writes) when it is
    // clear. The reserved bits 30..24 are ignored by the decode, as chipsets do,
    // and so are bits 1..0. Any other port reads all-ones and ignores writes;
    // those accesses are logged too.
    uint32_t port_read32(uint16_t port);
    void port_write32(uint16_t port, uint32_t value);

    // Every mechanism #1 access, in order.
    std::vector<PortAccess> port_log() const;
    void clear_port_log();

private:
    // Called with mutex_ held.
    uint32_t read32_locked(PciLocation where, uint32_t offset) const;
    void write32_locked(PciLocation where, uint32_t offset, uint32_t value);

    mutable std::mutex mutex_;
    std::map<PciLocation, std::array<uint8_t, 4096>> functions_;
    uint32_t config_address_ = 0;
    std::vector<PortAccess> port_log_;
};

}  // namespace zsim
