/*
 * Answers one SCSI command at a time for a virtual disk and reports status, sense and the bytes
 * wanted and moved. execute() checks the CDB length and dispatches. Commands that return parameter
 * data build it locally and pass it to data_in(), which trims it to the allocation length and the
 * host's buffer; reads and writes go through read_write(), which chooses between the medium's own
 * memory and the scratch buffer. Refusals go through check_condition(), which also stores the
 * sense in last_sense_ until a REQUEST SENSE returns and clears it. A failed host transfer is a
 * separate outcome: transport_ok is false and no sense is recorded.
 */
#include "sim/disks/scsi_target.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace zsim {

namespace {

using Cdb = std::span<const uint8_t, 16>;

// CDB sizes by the operation code's group (its top three bits).
constexpr uint8_t kCdbGroupShift = 5;
constexpr uint8_t kCdb6 = 6;
constexpr uint8_t kCdb10 = 10;
constexpr uint8_t kCdb12 = 12;
constexpr uint8_t kCdb16 = 16;

// The top three bits select the size: READ(10) is 0x28, group 1, so 10 bytes; READ(16) is 0x88,
// group 4, so 16. Groups 3, 6 and 7 give 0, which no CDB length can be below, so such an opcode
// can only end as an invalid one.
uint8_t cdb_size(uint8_t opcode) {
    switch (opcode >> kCdbGroupShift) {
        case 0:
            return kCdb6;
        case 1:
        case 2:
            return kCdb10;
        case 4:
            return kCdb16;
        case 5:
            return kCdb12;
        default:
            return 0;
    }
}

uint16_t be16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
// The casts come before the shifts because a plain byte is promoted to signed int, where a value
// of 0x80 or more shifted by 24 would reach the sign bit.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint64_t be64(const uint8_t* p) {
    return uint64_t(be32(p)) << 32 | be32(p + 4);
}
void put_be16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put_be32(uint8_t* p, uint32_t v) {
    put_be16(p, uint16_t(v >> 16));
    put_be16(p + 2, uint16_t(v));
}
void put_be64(uint8_t* p, uint64_t v) {
    put_be32(p, uint32_t(v >> 32));
    put_be32(p + 4, uint32_t(v));
}
// Copies exactly length bytes and looks for no terminator, so the text must have that many. It
// must not point into out, since resize() may move the storage.
void append(std::vector<uint8_t>& out, const char* text, size_t length) {
    const size_t at = out.size();
    out.resize(at + length);
    std::memcpy(out.data() + at, text, length);
}

constexpr Sense kInvalidOpcode{scsi::kKeyIllegalRequest, scsi::kAscInvalidOpcode, 0};
constexpr Sense kInvalidField{scsi::kKeyIllegalRequest, scsi::kAscInvalidFieldInCdb, 0};
constexpr Sense kLbaOutOfRange{scsi::kKeyIllegalRequest, scsi::kAscLbaOutOfRange, 0};
constexpr Sense kSavingNotSupported{scsi::kKeyIllegalRequest, scsi::kAscSavingNotSupported, 0};
constexpr Sense kWriteError{scsi::kKeyMediumError, scsi::kAscWriteError, 0};
constexpr Sense kReadError{scsi::kKeyMediumError, scsi::kAscUnrecoveredReadError, 0};
// A thinly provisioned medium that found no room for new data: here, the
// host's memory that holds a disk's written chunks ran out.
constexpr Sense kSpaceAllocationFailed{scsi::kKeyDataProtect, scsi::kAscWriteProtected,
                                       scsi::kAscqSpaceAllocationFailed};

// Byte 1 of READ/WRITE(10), (12) and (16): force unit access.
constexpr uint8_t kCdbFua = 0x08;

// ---- INQUIRY ----
constexpr uint8_t kInquiryEvpd = 0x01;
constexpr uint8_t kInquiryCmdDt = 0x02;
// The 8 leading bytes plus vendor 8, product 16 and revision 4.
constexpr size_t kInquiryStandardLength = 36;
constexpr uint8_t kPeripheralDirectAccess = 0x00;
constexpr uint8_t kVersionSpc3 = 0x05;
constexpr uint8_t kResponseFormat2 = 0x02;
constexpr uint8_t kInquiryCmdQue = 0x02;  // byte 7: tagged command queuing
constexpr size_t kInquiryVendorOffset = 8;
constexpr size_t kVendorLength = 8;
constexpr size_t kProductLength = 16;
constexpr size_t kRevisionLength = 4;
constexpr size_t kInquiryAdditionalLengthBase = 5;  // bytes before and including the length byte
constexpr uint8_t kVpdSupportedPages = 0x00;
constexpr uint8_t kVpdUnitSerial = 0x80;
constexpr uint8_t kVpdDeviceIdentification = 0x83;
constexpr size_t kVpdHeaderLength = 4;
constexpr uint8_t kCodeSetAscii = 0x02;
constexpr uint8_t kDesignatorT10VendorLun = 0x01;  // association: logical unit, type: T10 vendor ID

// ---- MODE SENSE ----
constexpr uint8_t kModeDbd = 0x08;
// Byte 2 of MODE SENSE holds both fields: 0x48 is page control 1 (changeable values) and page code
// 0x08 (caching).
constexpr uint8_t kPageControlShift = 6;
constexpr uint8_t kPageCodeMask = 0x3F;
constexpr uint8_t kPcChangeable = 1;
constexpr uint8_t kPcSaved = 3;
constexpr uint8_t kPageCaching = 0x08;
constexpr uint8_t kPageInformationalExceptions = 0x1C;
constexpr uint8_t kPageAll = 0x3F;
constexpr uint8_t kSubpageAll = 0xFF;
constexpr size_t kCachingPageLength = 20;
constexpr uint8_t kCachingWce = 0x04;  // write-back cache on: flushes are worth sending
constexpr size_t kIecPageLength = 12;
constexpr uint8_t kIecDexcpt = 0x08;  // exception reporting off
constexpr size_t kModeHeader6 = 4;
constexpr size_t kModeHeader10 = 8;
// The header's device-specific parameter (byte 2 of the 6-byte form, byte 3 of
// the 10-byte one): DPOFUA, the disk honours the FUA bit of reads and writes.
constexpr uint8_t kDeviceSpecificDpoFua = 0x10;
constexpr size_t kMode6DeviceSpecificOffset = 2;
constexpr size_t kMode10DeviceSpecificOffset = 3;
constexpr size_t kBlockDescriptorLength = 8;
constexpr size_t kModeSense10AllocationOffset = 7;
constexpr size_t kModeSense6AllocationOffset = 4;

// ---- READ CAPACITY, REPORT LUNS, REQUEST SENSE ----
constexpr size_t kReadCapacity10Length = 8;
constexpr size_t kReadCapacity16Length = 32;
// The largest value the 32-bit fields can hold. In READ CAPACITY(10) it tells the host to ask
// again with READ CAPACITY(16).
constexpr uint64_t kCapacity10Saturated = 0xFFFFFFFFu;
constexpr size_t kReadCapacity16AllocationOffset = 10;
constexpr size_t kReportLunsLength = 16;
constexpr uint8_t kLunEntrySize = 8;
constexpr uint8_t kSelectReportMax = 2;
constexpr size_t kReportLunsAllocationOffset = 6;
constexpr size_t kRequestSenseAllocationOffset = 4;

// ---- READ, WRITE, VERIFY, SYNCHRONIZE CACHE ----
constexpr uint8_t kRead6LbaHighMask = 0x1F;
// Special to the 6-byte commands: in the longer reads and writes a zero length means no blocks.
constexpr uint32_t kRead6ZeroMeans = 256;
// Covers both BYTCHK bits. A non-zero value asks for a comparison with data from the host.
constexpr uint8_t kVerifyBytchk = 0x06;

}  // namespace

// The array starts zeroed, so the sense fields not set here read as 0.
std::array<uint8_t, scsi::kFixedSenseLength> fixed_sense(const Sense& sense) {
    std::array<uint8_t, scsi::kFixedSenseLength> out{};
    out[0] = scsi::kFixedSenseCurrent;
    out[scsi::kSenseKeyByte] = sense.key;
    out[scsi::kSenseAdditionalLengthByte] = scsi::kFixedSenseAdditionalLength;
    out[scsi::kSenseAscByte] = sense.asc;
    out[scsi::kSenseAscqByte] = sense.ascq;
    return out;
}

// Grows and never shrinks here. The bytes are uninitialised or left from an earlier command, so
// callers must fill what they go on to use. Growing frees the old block, which ends spans taken
// before. If the allocation throws, the old block and size_ are still intact.
std::span<uint8_t> ScratchBuffer::take(size_t length) {
    if (length > size_) {
        bytes_ = std::make_unique_for_overwrite<uint8_t[]>(length);
        size_ = length;
    }
    return {bytes_.get(), length};
}

// Both members must change together: with a stale size_, the next take() would return a null
// pointer with a non-zero length.
void ScratchBuffer::release() {
    bytes_.reset();
    size_ = 0;
}

// The span is 16 bytes long whatever the command's format; cdb_length says how many of them the
// host really supplied. A case that finds too few breaks out of the switch to the invalid-field
// answer at the end.
CommandResult ScsiTarget::execute(Cdb cdb, uint8_t cdb_length, DataPhase& data, ScratchBuffer& scratch) {
    const uint8_t opcode = cdb[0];
    const uint8_t needed = cdb_size(opcode);
    // Tested inside the cases rather than before the switch, so that an unknown opcode is reported
    // as an invalid opcode even when its CDB is also too short.
    auto short_cdb = [&] { return cdb_length < needed; };
    switch (opcode) {
        case scsi::kTestUnitReady:
        // START STOP UNIT is accepted but changes nothing: the disk keeps no started or stopped
        // state here, so it gets the same empty good result as TEST UNIT READY.
        case scsi::kStartStopUnit:
            if (short_cdb()) break;
            return {};
        case scsi::kRequestSense:
            if (short_cdb()) break;
            return request_sense(cdb, data);
        case scsi::kInquiry:
            if (short_cdb()) break;
            return inquiry(cdb, data);
        case scsi::kModeSense6:
        case scsi::kModeSense10:
            if (short_cdb()) break;
            return mode_sense(cdb, opcode == scsi::kModeSense10, data);
        case scsi::kReadCapacity10:
            if (short_cdb()) break;
            return read_capacity10(data);
        case scsi::kServiceActionIn16:
            if (short_cdb()) break;
            return read_capacity16(cdb, data);
        case scsi::kReportLuns:
            if (short_cdb()) break;
            return report_luns(cdb, data);
        case scsi::kRead6:
        case scsi::kWrite6: {
            if (short_cdb()) break;
            // A 21-bit address: five bits from byte 1, then bytes 2 and 3. Bytes 01 02 03 give
            // block 0x10203. The mask drops the upper three bits of byte 1, which are not part of
            // the address.
            uint64_t lba = uint64_t(cdb[1] & kRead6LbaHighMask) << 16 | be16(&cdb[2]);
            uint64_t blocks = cdb[4] ? cdb[4] : kRead6ZeroMeans;
            // The 6-byte format has no FUA bit, so the parameter's default is used.
            return read_write(opcode == scsi::kWrite6, lba, blocks, data, scratch);
        }
        case scsi::kRead10:
        case scsi::kWrite10:
            if (short_cdb()) break;
            return read_write(opcode == scsi::kWrite10, be32(&cdb[2]), be16(&cdb[7]), data, scratch,
                              (cdb[1] & kCdbFua) != 0);
        case scsi::kRead12:
        case scsi::kWrite12:
            if (short_cdb()) break;
            return read_write(opcode == scsi::kWrite12, be32(&cdb[2]), be32(&cdb[6]), data, scratch,
                              (cdb[1] & kCdbFua) != 0);
        case scsi::kRead16:
        case scsi::kWrite16:
            if (short_cdb()) break;
            return read_write(opcode == scsi::kWrite16, be64(&cdb[2]), be32(&cdb[10]), data, scratch,
                              (cdb[1] & kCdbFua) != 0);
        case scsi::kVerify10:
            if (short_cdb()) break;
            // VERIFY moves no data here and does not read the medium, so a request to compare
            // bytes is refused instead of being reported as a match.
            if (cdb[1] & kVerifyBytchk) return check_condition(kInvalidField);
            return range_only(be32(&cdb[2]), be16(&cdb[7]));
        case scsi::kVerify16:
            if (short_cdb()) break;
            if (cdb[1] & kVerifyBytchk) return check_condition(kInvalidField);
            return range_only(be64(&cdb[2]), be32(&cdb[10]));
        case scsi::kSynchronizeCache10:
            if (short_cdb()) break;
            return synchronize_cache(be32(&cdb[2]), be16(&cdb[7]));
        case scsi::kSynchronizeCache16:
            if (short_cdb()) break;
            return synchronize_cache(be64(&cdb[2]), be32(&cdb[10]));
        default:
            return check_condition(kInvalidOpcode);
    }
    // A known command whose CDB is shorter than its format.
    return check_condition(kInvalidField);
}

// Keeps a copy for a later REQUEST SENSE as well as returning the sense with the result. A newer
// failure replaces an older one that was not collected.
CommandResult ScsiTarget::check_condition(Sense sense) {
    last_sense_ = sense;
    CommandResult result;
    result.status = scsi::kStatusCheckCondition;
    result.sense = sense;
    return result;
}

// Device-to-host data of a command with an allocation length: what exists,
// cut to the allocation length, then to the host's buffer.
CommandResult ScsiTarget::data_in(std::span<const uint8_t> available, uint64_t allocation, DataPhase& data) {
    // wanted is what the command would move and moved is what did, so the caller can tell an
    // overrun from a residual. A 36-byte INQUIRY answer with allocation length 255 and a 255-byte
    // buffer gives wanted 36, moved 36; with a 16-byte buffer it gives wanted 36, moved 16. An
    // allocation length of 0 is no error and moves nothing.
    CommandResult result;
    size_t length = size_t(std::min<uint64_t>(available.size(), allocation));
    result.wanted = length;
    size_t offered = std::min<size_t>(length, data.host_in_length());
    auto moved = data.to_host(available.first(offered));
    if (!moved) {
        // The host's buffers failed, not the disk, so this is not a CHECK CONDITION and
        // last_sense_ stays as it was.
        result.transport_ok = false;
        return result;
    }
    result.moved = *moved;
    return result;
}

CommandResult ScsiTarget::range_only(uint64_t lba, uint64_t blocks) {
    if (!in_range(lba, blocks)) return check_condition(kLbaOutOfRange);
    return {};
}

// The range is only validated. sync() takes no range, so a valid request flushes the whole disk,
// and one that is out of range flushes nothing.
CommandResult ScsiTarget::synchronize_cache(uint64_t lba, uint64_t blocks) {
    CommandResult result = range_only(lba, blocks);
    if (result.status == scsi::kStatusGood && !disk_.sync()) return check_condition(kWriteError);
    return result;
}

CommandResult ScsiTarget::read_write(bool write, uint64_t lba, uint64_t blocks, DataPhase& data,
                                     ScratchBuffer& scratch, bool force_unit_access) {
    // Must come first: the multiplications below rely on the range lying within the disk.
    if (!in_range(lba, blocks)) return check_condition(kLbaOutOfRange);
    CommandResult result;
    result.wanted = blocks * kDiskBlockSize;  // within the disk: no overflow
    const uint64_t offset = lba * kDiskBlockSize;
    // Never more than the host offers, whatever the CDB asks for.
    const uint32_t host = write ? data.host_out_length() : data.host_in_length();
    // With 512-byte blocks, an 8-block command and a 1024-byte host buffer give wanted 4096 but
    // length 1024. wanted stays uncut so that the shortfall remains visible in the result.
    const size_t length = size_t(std::min<uint64_t>(result.wanted, host));
    std::optional<uint32_t> moved;
    if (write) {
        // Into a stored chunk in place; otherwise through the work buffer, so
        // that write() keeps zeros over unwritten chunks sparse.
        std::span<uint8_t> in_place = disk_.stored_chunk_bytes(offset, length);
        // An empty span means the range cannot be written in place. The write then tries a fresh
        // chunk, if fresh_in_place_ allows it, and falls back to the scratch buffer.
        std::span<uint8_t> fresh;
        if (in_place.empty() && fresh_in_place_) {
            try {
                fresh = disk_.begin_fresh_write(offset, length);
            } catch (const std::bad_alloc&) {
                // Nothing has been fetched from the host yet at this point.
                return check_condition(kSpaceAllocationFailed);
            }
        }
        if (!in_place.empty()) {
            // The bytes land directly in the medium, so no write or finish call follows.
            moved = data.from_host(in_place);
        } else if (!fresh.empty()) {
            // Straight into the chunk the range will be stored in, kept
            // sparse by the same rule as a write through the work buffer.
            moved = data.from_host(fresh);
            try {
                // Called even when the transfer failed, then with 0 bytes, so that a begun fresh
                // write does not stay open.
                disk_.finish_fresh_write(offset, moved ? *moved : 0);
            } catch (const std::bad_alloc&) {
                return check_condition(kSpaceAllocationFailed);
            }
        } else {
            std::span<uint8_t> buffer = scratch.take(length);
            moved = data.from_host(buffer);
            // Only a medium in an image file can refuse a write; one in
            // memory can run out of room.
            bool written = true;
            try {
                // Only the bytes that arrived are written, because the rest of the buffer may hold
                // an earlier command's data. A failed transfer skips the write and counts as
                // written, so that it is reported below as a transport failure and not as a write
                // error.
                written = !moved || disk_.write(offset, std::span<const uint8_t>(buffer).first(*moved));
            } catch (const std::bad_alloc&) {
                // Once take() has been called, the paths out of this function call trim(), the
                // error returns included.
                scratch.trim();
                return check_condition(kSpaceAllocationFailed);
            }
            if (!written) {
                scratch.trim();
                return check_condition(kWriteError);
            }
        }
    } else if (auto view = disk_.chunk_view(offset, length)) {
        // The range can be read straight from the medium's memory, which saves the copy through
        // the scratch buffer.
        moved = data.to_host(*view);
    } else {
        std::span<uint8_t> buffer = scratch.take(length);
        if (!disk_.read(offset, buffer)) {
            scratch.trim();
            return check_condition(kReadError);  // nothing moved: the host never sees stale bytes
        }
        moved = data.to_host(buffer);
    }
    // Only after the transfer, since buffer points into the scratch memory until then.
    scratch.trim();
    if (!moved) {
        result.transport_ok = false;
        return result;
    }
    // Forced unit access: good status must not be given before the data is synced. It comes after
    // the transport check, so a failed transfer does not sync. Reads ignore the flag.
    if (write && force_unit_access && !disk_.sync()) return check_condition(kWriteError);
    result.moved = *moved;
    // Set only on success; a refused or failed command leaves both flags at their defaults.
    result.disk_read = !write;
    result.disk_written = write;
    return result;
}

CommandResult ScsiTarget::inquiry(Cdb cdb, DataPhase& data) {
    const bool evpd = cdb[1] & kInquiryEvpd;
    const uint8_t page = cdb[2];
    const uint16_t allocation = be16(&cdb[3]);
    if (cdb[1] & kInquiryCmdDt) return check_condition(kInvalidField);
    std::vector<uint8_t> out;
    if (!evpd) {
        // A page code has meaning only together with EVPD.
        if (page != 0) return check_condition(kInvalidField);
        out.assign(kInquiryVendorOffset, 0);
        out[0] = kPeripheralDirectAccess;
        out[2] = kVersionSpc3;
        out[3] = kResponseFormat2;
        // The additional length counts the bytes after byte 4: 36 - 5 = 31. It describes the full
        // answer even if the allocation length cuts it.
        out[4] = uint8_t(kInquiryStandardLength - kInquiryAdditionalLengthBase);
        out[7] = kInquiryCmdQue;
        append(out, scsi::kVendor, kVendorLength);
        append(out, scsi::kProduct, kProductLength);
        append(out, scsi::kRevision, kRevisionLength);
        return data_in(out, allocation, data);
    }
    out.assign(kVpdHeaderLength, 0);
    out[0] = kPeripheralDirectAccess;
    out[1] = page;
    const std::string& serial = disk_.serial();
    switch (page) {
        // Lists the pages handled by this switch, in ascending order. A page added below must be
        // added here too, or hosts will not learn of it.
        case kVpdSupportedPages:
            out.push_back(kVpdSupportedPages);
            out.push_back(kVpdUnitSerial);
            out.push_back(kVpdDeviceIdentification);
            break;
        case kVpdUnitSerial:
            append(out, serial.data(), serial.size());
            break;
        case kVpdDeviceIdentification:
            // One T10 vendor ID designator: the vendor, then the unit's serial.
            out.push_back(kCodeSetAscii);
            out.push_back(kDesignatorT10VendorLun);
            out.push_back(0);
            // Counts the vendor and serial but not the designator's own 4-byte header. A
            // 12-character serial gives 20. The 64-character limit on serials gives at most 72,
            // which fits the byte.
            out.push_back(uint8_t(kVendorLength + serial.size()));
            append(out, scsi::kVendor, kVendorLength);
            append(out, serial.data(), serial.size());
            break;
        default:
            return check_condition(kInvalidField);
    }
    // Filled in last, when the size is known, and without the 4 header bytes. For a 12-character
    // serial, the serial page says 12 and the identification page says 24 (4 + 20).
    put_be16(&out[2], uint16_t(out.size() - kVpdHeaderLength));
    return data_in(out, allocation, data);
}

CommandResult ScsiTarget::mode_sense(Cdb cdb, bool ten, DataPhase& data) {
    const bool dbd = cdb[1] & kModeDbd;
    const uint8_t pc = cdb[2] >> kPageControlShift;
    const uint8_t page = cdb[2] & kPageCodeMask;
    const uint8_t subpage = cdb[3];
    const uint64_t allocation =
        ten ? be16(&cdb[kModeSense10AllocationOffset]) : cdb[kModeSense6AllocationOffset];
    // Checked before the page code, so a request for saved values gets this sense even for an
    // unknown page.
    if (pc == kPcSaved) return check_condition(kSavingNotSupported);
    // Subpage 0xFF is accepted only with the all-pages code. As no page here has subpages, the
    // answer is the same as for subpage 0.
    if (subpage != 0 && !(page == kPageAll && subpage == kSubpageAll)) return check_condition(kInvalidField);
    if (page != kPageCaching && page != kPageInformationalExceptions && page != kPageAll)
        return check_condition(kInvalidField);
    const bool changeable = pc == kPcChangeable;  // nothing can be changed: all masks zero

    const size_t header = ten ? kModeHeader10 : kModeHeader6;
    // The header is reserved as zeros now and completed at the end, because its length field
    // depends on what is appended.
    std::vector<uint8_t> out(header, 0);
    if (!dbd) {
        uint8_t descriptor[kBlockDescriptorLength] = {};
        // The number of blocks, not the last block address that READ CAPACITY returns. Larger
        // disks are capped at 0xFFFFFFFF.
        put_be32(descriptor, uint32_t(std::min<uint64_t>(disk_.block_count(), kCapacity10Saturated)));
        put_be32(descriptor + 4, kDiskBlockSize);  // byte 4 reserved: the block size fits three bytes
        out.insert(out.end(), descriptor, descriptor + kBlockDescriptorLength);
    }
    if (page == kPageCaching || page == kPageAll) {
        uint8_t caching[kCachingPageLength] = {};
        caching[0] = kPageCaching;
        // A page's length byte leaves out the first two bytes: 18 here, and 10 for the 12-byte
        // page below.
        caching[1] = uint8_t(kCachingPageLength - 2);
        caching[2] = changeable ? 0 : kCachingWce;
        out.insert(out.end(), caching, caching + kCachingPageLength);
    }
    if (page == kPageInformationalExceptions || page == kPageAll) {
        uint8_t iec[kIecPageLength] = {};
        iec[0] = kPageInformationalExceptions;
        iec[1] = uint8_t(kIecPageLength - 2);
        iec[2] = changeable ? 0 : kIecDexcpt;
        out.insert(out.end(), iec, iec + kIecPageLength);
    }
    const uint8_t descriptor_length = dbd ? 0 : kBlockDescriptorLength;
    if (ten) {
        // The length field does not count itself. All pages with a block descriptor make 8 + 8 +
        // 20 + 12 = 48 bytes, so the 10-byte form says 46. The 6-byte form has 44 bytes and a
        // one-byte field, so it says 43.
        put_be16(&out[0], uint16_t(out.size() - 2));
        out[kMode10DeviceSpecificOffset] = kDeviceSpecificDpoFua;
        put_be16(&out[6], descriptor_length);
    } else {
        out[0] = uint8_t(out.size() - 1);
        out[kMode6DeviceSpecificOffset] = kDeviceSpecificDpoFua;
        out[3] = descriptor_length;
    }
    return data_in(out, allocation, data);
}

CommandResult ScsiTarget::read_capacity10(DataPhase& data) {
    uint8_t out[kReadCapacity10Length] = {};
    // Returns the last block's address, hence the subtraction, which needs a disk of at least one
    // block. The cap is applied before the cast; without it a large disk would wrap to a small
    // capacity.
    put_be32(out, uint32_t(std::min<uint64_t>(disk_.block_count() - 1, kCapacity10Saturated)));
    put_be32(out + 4, kDiskBlockSize);
    // This CDB has no allocation length, so only the host's buffer can shorten the answer.
    return data_in(out, kReadCapacity10Length, data);
}

CommandResult ScsiTarget::read_capacity16(Cdb cdb, DataPhase& data) {
    // The opcode is shared by several service actions; the one for capacity is the only one
    // answered.
    if ((cdb[1] & scsi::kServiceActionMask) != scsi::kSaReadCapacity16) return check_condition(kInvalidField);
    uint8_t out[kReadCapacity16Length] = {};
    put_be64(out, disk_.block_count() - 1);
    put_be32(out + 8, kDiskBlockSize);
    return data_in(out, be32(&cdb[kReadCapacity16AllocationOffset]), data);
}

CommandResult ScsiTarget::report_luns(Cdb cdb, DataPhase& data) {
    // Values 0 to 2 all get the same list, as LUN 0 is the only unit.
    if (cdb[2] > kSelectReportMax) return check_condition(kInvalidField);
    uint8_t out[kReportLunsLength] = {};  // one entry: LUN 0
    // The list length counts the entries only, not the 8 bytes before them. The entry itself stays
    // zero, which is the encoding of LUN 0.
    put_be32(out, kLunEntrySize);
    return data_in(out, be32(&cdb[kReportLunsAllocationOffset]), data);
}

CommandResult ScsiTarget::request_sense(Cdb cdb, DataPhase& data) {
    // The stored sense is returned as ordinary data with good status. It is copied before the
    // reset and cleared whatever the transfer does, so a second REQUEST SENSE without a new
    // failure between them gets a default Sense.
    auto sense = fixed_sense(last_sense_.value_or(Sense{}));
    last_sense_.reset();
    return data_in(sense, cdb[kRequestSenseAllocationOffset], data);
}

}  // namespace zsim
