// The SCSI side of an NBD request, without the machine: the CDB a block
// range becomes, and what a completed request means for the NBD client (its
// errno), from the request status, the bytes moved and the sense data.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/storport.h"

namespace zsim::nbd {

struct Cdb {
    std::array<uint8_t, 16> bytes{};
    uint8_t length = 0;
};

// READ or WRITE of `blocks` blocks at `lba`: the 10-byte form while the
// range stays below 2^32 blocks and the count fits 16 bits, else the 16-byte
// form. `fua` sets the force-unit-access bit (byte 1, bit 3).
Cdb ReadWriteCdb(bool write, uint64_t lba, uint32_t blocks, bool fua);
// SYNCHRONIZE CACHE (10) of the whole disk (LBA 0, count 0: to the end).
Cdb SynchronizeCacheCdb();

// What a request ended with, for the client.
struct Verdict {
    int error = 0;       // 0, or EIO, EINVAL, ENOSPC, EPERM
    std::string kind;    // what went wrong, without the counts; empty on success
    std::string detail;  // kind and the bytes moved; empty on success
};

// Sense key, ASC and ASCQ of fixed-format (0x70/0x71) or descriptor-format
// (0x72/0x73) sense data; nullopt-like {0xFF} when the bytes are neither.
struct SenseCode {
    uint8_t key = 0xFF;
    uint8_t asc = 0;
    uint8_t ascq = 0;
};
SenseCode ParseSense(std::span<const uint8_t> sense);

// `srb_status` as completed (qualifier bits included), `moved` the request's
// DataTransferLength at completion, `asked` what it asked for. Success only
// when the request succeeded and moved every byte: a short transfer, an
// overrun, a bus reset or any other status is an error, never data.
Verdict JudgeCompletion(UCHAR srb_status, UCHAR scsi_status, uint32_t moved, uint32_t asked,
                        std::span<const uint8_t> sense);

}  // namespace zsim::nbd
