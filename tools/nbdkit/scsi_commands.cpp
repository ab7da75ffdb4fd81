/*
 * Builds the command blocks for reads, writes and cache flushes, and turns the way a request ended
 * into an errno with a text for the log. The two halves meet only in the caller, which sends the
 * block and hands back the statuses, byte counts and sense bytes. JudgeCompletion reads the sense
 * through ParseSense, and its failing paths end in Fail, which words the message. Nothing is kept
 * between calls.
 */
#include "tools/nbdkit/scsi_commands.h"

#include <cerrno>
#include <cstdio>

#include "tools/zetrosim/sim_machine.h"

namespace zsim::nbd {

namespace {

constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kRead16 = 0x88;
constexpr uint8_t kWrite16 = 0x8A;
constexpr uint8_t kSynchronizeCache10 = 0x35;
constexpr uint8_t kFuaBit = 0x08;
constexpr uint64_t kTenByteLbaLimit = 1ull << 32;  // blocks a 10-byte CDB can reach
constexpr uint32_t kTenByteCountLimit = 0xFFFF;

constexpr uint8_t kSenseFixedCurrent = 0x70;
constexpr uint8_t kSenseFixedDeferred = 0x71;
constexpr uint8_t kSenseDescriptorCurrent = 0x72;
constexpr uint8_t kSenseDescriptorDeferred = 0x73;
constexpr uint8_t kSenseResponseMask = 0x7F;
constexpr uint8_t kSenseKeyMask = 0x0F;

// Sense values JudgeCompletion tells apart; a key without a constant here ends as EIO.
constexpr uint8_t kKeyRecoveredError = 0x1;
constexpr uint8_t kKeyIllegalRequest = 0x5;
constexpr uint8_t kKeyDataProtect = 0x7;
constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscLbaOutOfRange = 0x21;
constexpr uint8_t kAscInvalidFieldInCdb = 0x24;
constexpr uint8_t kAscInvalidFieldInParameters = 0x26;
constexpr uint8_t kAscWriteProtected = 0x27;
constexpr uint8_t kAscqSpaceAllocationFailed = 0x07;

// Writes the low `bytes` bytes of value, most significant first: 0x1234 in two bytes gives 0x12,
// 0x34. Higher bits are dropped silently, so the caller must choose a field wide enough.
void PutBig(uint8_t* at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
    }
}

Verdict Fail(int error, const std::string& what, UCHAR srb_status, uint32_t moved, uint32_t asked) {
    Verdict verdict;
    verdict.error = error;
    verdict.kind = what + ", SrbStatus " + cli::SrbStatusName(srb_status);
    // A count of bytes moved means something only when the command ran to
    // its end; a reset, a timeout or a refusal moved nothing the client may
    // use, whatever the request's length field still says.
    const UCHAR status = SRB_STATUS(srb_status);
    // Stays empty for other statuses, which makes detail equal to kind.
    char counts[64] = "";
    if (status == SRB_STATUS_SUCCESS || status == SRB_STATUS_DATA_OVERRUN) {
        std::snprintf(counts, sizeof(counts), ", %u of %u bytes moved", moved, asked);
    }
    verdict.detail = verdict.kind + counts;
    return verdict;
}

}  // namespace

Cdb ReadWriteCdb(bool write, uint64_t lba, uint32_t blocks, bool fua) {
    Cdb cdb;
    // The sum is one past the last block, hence <=: 8 blocks at 0xFFFFFFF8 still fit ten bytes, 9
    // do not. A count of 0x10000 would be stored as 0 in the two-byte field, so it takes the long
    // form.
    if (lba + blocks <= kTenByteLbaLimit && blocks <= kTenByteCountLimit) {
        cdb.length = 10;
        cdb.bytes[0] = write ? kWrite10 : kRead10;
        PutBig(&cdb.bytes[2], lba, 4);
        PutBig(&cdb.bytes[7], blocks, 2);
    } else {
        cdb.length = 16;
        cdb.bytes[0] = write ? kWrite16 : kRead16;
        PutBig(&cdb.bytes[2], lba, 8);
        PutBig(&cdb.bytes[10], blocks, 4);
    }
    // Both forms hold this bit in byte 1, which neither branch writes.
    if (fua) {
        cdb.bytes[1] |= kFuaBit;
    }
    return cdb;
}

Cdb SynchronizeCacheCdb() {
    Cdb cdb;
    cdb.length = 10;
    // The bytes left at zero by Cdb's initializer are the LBA and the count.
    cdb.bytes[0] = kSynchronizeCache10;
    return cdb;
}

SenseCode ParseSense(std::span<const uint8_t> sense) {
    SenseCode code;
    if (sense.empty()) {
        return code;
    }
    // The top bit is not part of the response code: 0xF0 is read as 0x70.
    const uint8_t response = sense[0] & kSenseResponseMask;
    // The size check covers index 13, the last byte read; shorter data leaves the key at 0xFF. A
    // parsed key is masked to 0..15, so it cannot be mistaken for that marker.
    if ((response == kSenseFixedCurrent || response == kSenseFixedDeferred) && sense.size() >= 14) {
        code.key = sense[2] & kSenseKeyMask;
        code.asc = sense[12];
        code.ascq = sense[13];
    } else if ((response == kSenseDescriptorCurrent || response == kSenseDescriptorDeferred) &&
               sense.size() >= 4) {
        code.key = sense[1] & kSenseKeyMask;
        code.asc = sense[2];
        code.ascq = sense[3];
    }
    return code;
}

Verdict JudgeCompletion(UCHAR srb_status, UCHAR scsi_status, uint32_t moved, uint32_t asked,
                        std::span<const uint8_t> sense) {
    const UCHAR status = SRB_STATUS(srb_status);
    const bool sense_valid = (srb_status & SRB_STATUS_AUTOSENSE_VALID) != 0;
    // Without the valid bit the sense buffer is not read, and the key stays 0xFF.
    const SenseCode code = sense_valid ? ParseSense(sense) : SenseCode{};
    if (status == SRB_STATUS_SUCCESS) {
        if (moved == asked) {
            return {};
        }
        return Fail(EIO, "short transfer", srb_status, moved, asked);
    }
    if (status == SRB_STATUS_DATA_OVERRUN) {
        // This status covers both directions: 512 of 4096 bytes is a short transfer, while a full
        // or larger count is an overrun.
        return Fail(EIO, moved < asked ? "short transfer" : "overrun", srb_status, moved, asked);
    }
    if (status == SRB_STATUS_INVALID_REQUEST) {
        return Fail(EINVAL, "refused by the driver", srb_status, moved, asked);
    }
    if (status == SRB_STATUS_ERROR && code.key != 0xFF) {
        char sense_text[64];
        std::snprintf(sense_text, sizeof(sense_text),
                      "check condition: sense key 0x%X, ASC/ASCQ 0x%02X/0x%02X", code.key, code.asc,
                      code.ascq);
        const std::string text = sense_text;
        // The command completed, with recovery: every byte it moved is good.
        if (code.key == kKeyRecoveredError && moved == asked) {
            return {};
        }
        if (code.key == kKeyIllegalRequest) {
            if (code.asc == kAscLbaOutOfRange) {
                return Fail(ENOSPC, text, srb_status, moved, asked);
            }
            if (code.asc == kAscInvalidOpcode || code.asc == kAscInvalidFieldInCdb ||
                code.asc == kAscInvalidFieldInParameters) {
                return Fail(EINVAL, text, srb_status, moved, asked);
            }
        }
        if (code.key == kKeyDataProtect) {
            // A thinly provisioned medium out of room: the client's "no space".
            if (code.asc == kAscWriteProtected && code.ascq == kAscqSpaceAllocationFailed) {
                return Fail(ENOSPC, text, srb_status, moved, asked);
            }
            return Fail(EPERM, text, srb_status, moved, asked);
        }
        return Fail(EIO, text, srb_status, moved, asked);
    }
    // Reached by the remaining statuses, such as a bus reset, and by an error without usable
    // sense.
    char what[48];
    std::snprintf(what, sizeof(what), "request failed, SCSI status 0x%02X", scsi_status);
    return Fail(EIO, what, srb_status, moved, asked);
}

}  // namespace zsim::nbd
