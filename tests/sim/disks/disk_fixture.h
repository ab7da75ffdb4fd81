// Drives a DiskFirmware directly, the way the controller model does after
// decoding a frame: a host buffer split into pieces placed apart in physical
// memory, a list describing it (inline or by reference, 32 or 64 bits), and
// a DmaAccess whose violations are kept.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sim/disks/disk_firmware.h"
#include "sim/memory.h"
#include "sim/model/dma_access.h"
#include "sim/model/frame_handler.h"

namespace zsim::test {

// Turns a short description of a SCSI command into a decoded frame, a mapped host buffer and a
// scatter list, passes them to the firmware and returns the outcome with a copy of the buffer as
// the command left it. Tests fill a Command themselves or let in, out and none do it; all of these
// end in run. Memory, kept violations and firmware belong to the fixture, so disks and stored data
// last from one command to the next within a test. No disk exists until the test adds one.
class KeepingSink : public ViolationSink {
public:
    void violation(const std::string& rule, const std::string& detail) override {
        seen.emplace_back(rule, detail);
    }
    std::vector<std::pair<std::string, std::string>> seen;
};

enum class Dir { None, In, Out };

struct Layout {
    bool sg64 = false;
    bool by_reference = false;
    const char* name = "inline32";
};

struct Command {
    uint8_t target = 0;
    std::vector<uint8_t> cdb;
    Dir dir = Dir::None;
    uint32_t length = 0;       // DataLength
    std::vector<uint8_t> out;  // host bytes of a data-out command (padded with zeros to length)
    Layout layout{};
    uint32_t piece = 4096;  // bytes per physical piece of the host buffer
    uint8_t fill = 0xEE;    // initial contents of a data-in buffer
};

struct Ran {
    ScsiOutcome outcome;
    std::vector<uint8_t> host;  // the host buffer after the command
};

inline std::vector<uint8_t> ascii(const char* text) {
    return std::vector<uint8_t>(text, text + std::strlen(text));
}
// Argument-dependent lookup does not find this for plain byte vectors, so callers have to be
// inside this namespace or import it.
inline std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Names a parameterised case after its `name` field.
struct CaseName {
    template <typename T>
    std::string operator()(const ::testing::TestParamInfo<T>& param_info) const {
        // GoogleTest accepts only letters, digits and underscores here, and the names within one
        // suite must be unique.
        return param_info.param.name;
    }
};

inline std::vector<uint8_t> zeros(size_t n) {
    return std::vector<uint8_t>(n, 0);
}
// The i / 256 term keeps neighbouring 256-byte stretches apart: i * 7 alone repeats every 256
// bytes, so swapped blocks would compare equal. With seed 9, byte 0 is 9, byte 256 is 10 and byte
// 512 is 11; the whole repeats after 64 KiB.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + seed + i / 256);
    return v;
}

class DiskTest : public ::testing::Test {
protected:
    static constexpr uint64_t kGiB = 1ull << 30;
    static constexpr uint64_t kWindowLow = 0x0100'0000;
    // Lies above 4 GiB so that the upper address word of a 64-bit element is not zero; it is 1 for
    // the first buffer.
    static constexpr uint64_t kWindowHigh = 0x1'8000'0000;
    static constexpr uint64_t kWindowLowEnd = 0xF000'0000;
    static constexpr uint64_t kWindowStep = 0x10'0000;
    static constexpr uint64_t kListArea = 0x0010'0000;  // by-reference lists, below the buffers
    // Room for 1024 elements of 8 bytes or 682 of 12; a longer list would run into the next one's
    // place.
    static constexpr uint64_t kListStep = 0x2000;

    // Places the host buffer, describes it in a frame and runs the command.
    Ran run(const Command& c) {
        DecodedScsiFrame frame;
        frame.target = c.target;
        frame.context = 0x00012340u + c.target;
        frame.cdb_length = uint8_t(c.cdb.size());
        std::copy(c.cdb.begin(), c.cdb.end(), frame.cdb.begin());
        frame.flags = (c.dir == Dir::In ? fmt::kIoFlagDataIn : 0) |
                      (c.dir == Dir::Out ? fmt::kIoFlagDataOut : 0) | (c.layout.sg64 ? fmt::kIoFlagSg64 : 0);
        frame.data_length = c.length;
        frame.list.sg64 = c.layout.sg64;
        frame.list.data_out = c.dir == Dir::Out;

        uint8_t* host = nullptr;
        if (c.length > 0) {
            const uint64_t stride = uint64_t(c.piece) * 2 + 0x40;  // gaps between pieces, odd alignment
            // Counts one stride per piece, and a spare one when the length divides evenly. For
            // 3584 bytes in pieces of 1000, the stride is 2064 and the span 4 * 2064 = 8256, which
            // moves the cursor on by a single 1 MiB step.
            const uint64_t span = (uint64_t(c.length) / c.piece + 1) * stride;
            uint64_t& cursor = c.layout.sg64 ? next_high_ : next_low_;
            const uint64_t base = cursor;
            cursor += (span + kWindowStep - 1) / kWindowStep * kWindowStep;
            EXPECT_TRUE(c.layout.sg64 || cursor <= kWindowLowEnd) << "32-bit buffers must stay below 4 GiB";
            // The returned pointer is used as one continuous run of bytes, while the pieces lie a
            // stride apart in physical memory.
            host = static_cast<uint8_t*>(mem.map_scattered(c.length, c.piece, base, stride, ""));
            // The fill goes in first for both directions, so bytes that a read does not deliver
            // still show it, and a test can tell them from zeros that were transferred.
            std::memset(host, c.fill, c.length);
            if (c.dir == Dir::Out) std::memcpy(host, c.out.data(), std::min<size_t>(c.out.size(), c.length));
            std::vector<uint8_t> list;
            uint32_t count = 0;
            for (uint32_t done = 0; done < c.length; done += c.piece, ++count) {
                uint32_t length = std::min(c.piece, c.length - done);
                uint64_t address = base + uint64_t(count) * stride;
                uint32_t flags =
                    (c.layout.sg64 ? fmt::kSgAddress64 : 0) | (c.dir == Dir::Out ? fmt::kSgDataOut : 0);
                // Flags and length share one word, so a piece must be short enough to leave the
                // flag bits clear.
                append32(list, flags | length);
                append32(list, uint32_t(address));
                if (c.layout.sg64) append32(list, uint32_t(address >> 32));
            }
            if (c.layout.by_reference) {
                const uint64_t list_address = kListArea + next_list_++ * kListStep;
                mem.map_contiguous(list_address, list.size(), "");
                EXPECT_TRUE(mem.dma_write(list_address, list.data(), list.size()));
                frame.list.by_reference = true;
                frame.list.list_address = list_address;
                frame.list.count = count;
            } else {
                // An inline list carries no count and has to fit the frame's inline area, which
                // limits how many pieces a command may use.
                std::copy(list.begin(), list.end(), frame.list.inline_area.begin());
            }
        }
        Ran ran;
        ran.outcome = firmware.scsi(frame, dma);
        if (host) ran.host.assign(host, host + c.length);
        return ran;
    }

    static Command command(uint8_t target, std::vector<uint8_t> cdb, Dir dir = Dir::None,
                           uint32_t length = 0) {
        Command c;
        c.target = target;
        c.cdb = std::move(cdb);
        c.dir = dir;
        c.length = length;
        return c;
    }
    Ran in(uint8_t target, std::vector<uint8_t> cdb, uint32_t length, Layout layout = {}) {
        Command c = command(target, std::move(cdb), Dir::In, length);
        c.layout = layout;
        return run(c);
    }
    Ran out(uint8_t target, std::vector<uint8_t> cdb, std::vector<uint8_t> data, Layout layout = {}) {
        // The size is taken before the data is moved from on the next line.
        Command c = command(target, std::move(cdb), Dir::Out, uint32_t(data.size()));
        c.out = std::move(data);
        c.layout = layout;
        return run(c);
    }
    Ran none(uint8_t target, std::vector<uint8_t> cdb) { return run(command(target, std::move(cdb))); }

    // The status block up to the end of fixed-format sense.
    static std::vector<uint8_t> status_head(const ScsiOutcome& o) {
        if (!o.status_block) return {};
        return std::vector<uint8_t>(o.status_block->begin(), o.status_block->begin() + 0x22);
    }

    PhysicalMemory mem;
    KeepingSink sink;
    // Built from the two members above, so it has to be declared after them.
    DmaAccess dma{mem, sink};
    DiskFirmware firmware{1};

private:
    // Least significant byte first: 0x00700000 becomes 00 00 70 00.
    static void append32(std::vector<uint8_t>& v, uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
    }
    uint64_t next_low_ = kWindowLow;
    uint64_t next_high_ = kWindowHigh;
    uint64_t next_list_ = 0;
};

}  // namespace zsim::test
