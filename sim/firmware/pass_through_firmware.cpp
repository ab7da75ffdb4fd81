/*
 * Plays the controller's side of pass-through requests: it checks a decoded frame, runs its opcode
 * against state kept in memory, and moves the data through the frame's scatter/gather list. A
 * frame goes from pass_through to handle, then through frame_ok and execute_locked, and last past
 * a one-shot override of the outcome. Setters prepare what later commands find and getters return
 * copies of what earlier ones left, under the lock that handle holds. Only the firmware download
 * needs an order: a first piece opens an image, next and last pieces need it open, and the last
 * one commits it.
 */
#include "sim/firmware/pass_through_firmware.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>

namespace zsim {
namespace {

// Eight characters, the trailing space included, because identify_data_locked copies kFieldSize
// bytes: the NUL stays out of the field, and a much shorter text would be read past its end.
constexpr char kRevision[] = "FW 3.10 ";
constexpr char kSerial[] = "ZS000001";
constexpr size_t kRevisionOffset = 0;
constexpr size_t kSerialOffset = 8;
constexpr size_t kFieldSize = 8;
constexpr std::array<uint8_t, PassThroughFirmware::kStatusSize> kDefaultStatus = {0x00, 0x02, 0x00, 0x1E,
                                                                                  0x00, 0x00, 0x01};

// Little-endian: bytes 0x34, 0x12 give 0x1234. The caller must have checked that there are two
// bytes.
uint32_t params16(const std::vector<uint8_t>& p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8;
}

}  // namespace

// The log has its full capacity from the start and is only overwritten in place, so a read of any
// length up to kLogCapacity stays inside it.
PassThroughFirmware::PassThroughFirmware() : status_(kDefaultStatus), log_(kLogCapacity, 0) {}

ScsiOutcome PassThroughFirmware::scsi(const DecodedScsiFrame&, DmaAccess&) {
    return ScsiOutcome{};
}

PassThroughOutcome PassThroughFirmware::pass_through(const DecodedPassThroughFrame& frame, DmaAccess& dma) {
    return handle(frame, dma);
}

PassThroughOutcome PassThroughFirmware::handle(const DecodedPassThroughFrame& frame, DmaAccess& dma) {
    // Held across the data transfer too, so no setter or getter sees a command half done.
    std::lock_guard lock(lock_);
    // A refused frame is not recorded in commands_ and leaves a pending override in place.
    if (!frame_ok(frame, dma)) {
        return PassThroughOutcome{CompletionKind::None, 0, 0};
    }
    PassThroughOutcome outcome = execute_locked(frame, dma);
    // The override replaces only the answer: the command has already run, and its effects stand. A
    // dropped command does not use it up; it waits for the next one that replies.
    if (override_ && outcome.kind != CompletionKind::None) {
        outcome = *override_;
        override_.reset();
    }
    return outcome;
}

// The frame's address in a report is spelled out only when there is one.
bool PassThroughFirmware::frame_ok(const DecodedPassThroughFrame& frame, DmaAccess& dma) const {
    const uint32_t flags_length = fmt::load32(frame.bytes.data() + fmt::kPassThroughElement);
    const auto where = [&frame] { return "pass-through frame at " + hex(frame.address); };
    // Until set_expected_width is called, elements of either width pass.
    if (expected_sg64_ && frame.list.sg64 != *expected_sg64_) {
        return refuse(dma, "pass-through element is not of the adapter's width",
                      [&] { return where() + ": FlagsLength " + hex(flags_length); });
    }
    if (flags_length & fmt::kSgListByReference) {
        return refuse(dma, "pass-through element flagged by reference",
                      [&] { return where() + ": FlagsLength " + hex(flags_length); });
    }
    // The direction is stated twice, in the frame and in its element's flags, and the two must
    // agree. Any frame direction other than out needs the out flag clear.
    const bool data_out = (flags_length & fmt::kSgDataOut) != 0;
    if (data_out != (frame.direction == fmt::kPtDirectionOut)) {
        return refuse(dma, "pass-through element direction differs from the frame's", [&] {
            return where() + ": Direction " + std::to_string(frame.direction) + ", FlagsLength " +
                   hex(flags_length);
        });
    }
    return true;
}

// Codes given to set_bad_parameter_codes replace both the completion code and the detail of every
// rejection from then on, unlike the one-shot override.
PassThroughOutcome PassThroughFirmware::bad_locked(uint8_t detail) const {
    if (bad_codes_) {
        return PassThroughOutcome{CompletionKind::Reply, bad_codes_->first, bad_codes_->second};
    }
    return PassThroughOutcome{CompletionKind::Reply, kBadParameterCompletion, detail};
}

PassThroughOutcome PassThroughFirmware::execute_locked(const DecodedPassThroughFrame& frame, DmaAccess& dma) {
    Command command;
    command.opcode = frame.opcode;
    // Parameters start at byte 2 of the command block: a param_length of 4 takes bytes 2 to 5.
    command.params.assign(frame.command_block.begin() + 2,
                          frame.command_block.begin() + 2 + frame.param_length);
    command.direction = frame.direction;
    command.data_length = frame.data_length;
    command.element_address = frame.element.address;
    command.frame = frame.bytes;
    // Recorded before any check of the opcode, direction or length, so rejected and dropped
    // commands are listed as well.
    commands_.push_back(command);

    const PassThroughOutcome success{CompletionKind::Reply, 0, 0};
    // For a failed transfer: no completion at all, whereas a bad parameter gets a reply with a
    // detail code.
    const PassThroughOutcome dropped{CompletionKind::None, 0, 0};
    const uint32_t length = frame.data_length;
    const auto& params = command.params;

    auto expect = [&](uint8_t direction) { return frame.direction == direction; };
    auto to_host = [&](std::span<const uint8_t> data) { return dma.to_host(frame.list, length, data).ok; };
    auto from_host = [&](std::span<uint8_t> data) { return dma.from_host(frame.list, length, data).ok; };

    switch (frame.opcode) {
        case kOpIdentify: {
            if (!expect(fmt::kPtDirectionIn)) return bad_locked(kDetailBadDirection);
            if (length != kIdentifySize) return bad_locked(kDetailBadLength);
            auto data = identify_data_locked();
            return to_host(data) ? success : dropped;
        }
        case kOpFirmwareFirst:
        case kOpFirmwareNext:
        case kOpFirmwareLast: {
            if (!expect(fmt::kPtDirectionOut)) return bad_locked(kDetailBadDirection);
            if (params.size() < 4) return bad_locked(kDetailMissingParameter);
            const uint32_t piece = fmt::load32(params.data());
            if (piece == 0 || piece != length) return bad_locked(kDetailBadLength);
            // A first piece is accepted even while an image is open; it starts the download over.
            if (frame.opcode != kOpFirmwareFirst && !image_open_) return bad_locked(kDetailSequence);
            // A first piece counts from zero, since it will discard the pieces held. Otherwise,
            // with 4096 and 4096 bytes held, a piece of 1024 is tested as 9216.
            size_t held = 0;
            if (frame.opcode != kOpFirmwareFirst) {
                for (const auto& p : pieces_) held += p.size();
            }
            if (held + piece > kMaxImageSize) return bad_locked(kDetailBadLength);
            // Fetched before any state changes, so a failed transfer leaves the open image and its
            // pieces as they were.
            std::vector<uint8_t> data(piece);
            if (!from_host(data)) return dropped;
            if (frame.opcode == kOpFirmwareFirst) {
                pieces_.clear();
                image_open_ = true;
            }
            pieces_.push_back(std::move(data));
            // Only this opcode commits, so an image takes at least a first and a last piece. The
            // pieces stay readable through pieces() until the next first piece.
            if (frame.opcode == kOpFirmwareLast) {
                image_.clear();
                for (const auto& p : pieces_) image_.insert(image_.end(), p.begin(), p.end());
                image_open_ = false;
                ++commits_;
            }
            return success;
        }
        case kOpStatus:
            if (!expect(fmt::kPtDirectionIn)) return bad_locked(kDetailBadDirection);
            if (length != kStatusSize) return bad_locked(kDetailBadLength);
            return to_host(status_) ? success : dropped;
        case kOpConfigWrite: {
            if (!expect(fmt::kPtDirectionOut)) return bad_locked(kDetailBadDirection);
            if (length != kConfigPageSize) return bad_locked(kDetailBadLength);
            // Received into a local page, so a failed transfer keeps the old one.
            std::array<uint8_t, kConfigPageSize> page{};
            if (!from_host(page)) return dropped;
            config_page_ = page;
            return success;
        }
        case kOpConfigRead:
            if (!expect(fmt::kPtDirectionIn)) return bad_locked(kDetailBadDirection);
            if (length != kConfigPageSize) return bad_locked(kDetailBadLength);
            return to_host(config_page_) ? success : dropped;
        case kOpLogRead:
        case kOpLogWrite: {
            const bool read = frame.opcode == kOpLogRead;
            if (!expect(read ? fmt::kPtDirectionIn : fmt::kPtDirectionOut))
                return bad_locked(kDetailBadDirection);
            if (params.size() < 2) return bad_locked(kDetailMissingParameter);
            const uint32_t wanted = params16(params);
            // Tested before the capacity, so a mismatched length that is also too large reports
            // the bad length.
            if (wanted != length) return bad_locked(kDetailBadLength);
            if (wanted > kLogCapacity) return bad_locked(kDetailLogRange);
            if (read) {
                return to_host(std::span<const uint8_t>(log_.data(), wanted)) ? success : dropped;
            }
            std::vector<uint8_t> data(wanted);
            if (!from_host(data)) return dropped;
            // Replaces only the front of the log: after a write of 16 bytes, byte 16 and those
            // beyond keep their old contents.
            std::copy(data.begin(), data.end(), log_.begin());
            return success;
        }
        default:
            return bad_locked(kDetailUnknownOpcode);
    }
}

std::array<uint8_t, PassThroughFirmware::kIdentifySize> PassThroughFirmware::identify_data_locked() const {
    std::array<uint8_t, kIdentifySize> data{};
    std::memcpy(data.data() + kRevisionOffset, kRevision, kFieldSize);
    std::memcpy(data.data() + kSerialOffset, kSerial, kFieldSize);
    // Blanks first, so a model shorter than its field ends in spaces, not zeros.
    std::fill_n(data.begin() + kModelOffset, kModelFieldSize, uint8_t(' '));
    std::memcpy(data.data() + kModelOffset, model_.data(), model_.size());
    data[kLinkSpeedOffset] = kLinkUnknown;
    data[kLinkWidthOffset] = kLinkUnknown;
    return data;
}

void PassThroughFirmware::set_model(const std::string& model) {
    // This bound keeps the copy in identify_data_locked inside the model field.
    if (model.size() > kModelFieldSize) throw std::invalid_argument("model string longer than its field");
    std::lock_guard lock(lock_);
    model_ = model;
}

void PassThroughFirmware::set_status(const std::array<uint8_t, kStatusSize>& status) {
    std::lock_guard lock(lock_);
    status_ = status;
}

void PassThroughFirmware::set_log(const std::vector<uint8_t>& contents) {
    if (contents.size() > kLogCapacity) throw std::invalid_argument("log contents beyond its capacity");
    std::lock_guard lock(lock_);
    // Unlike a log write command, this clears the rest of the log.
    std::fill(log_.begin(), log_.end(), uint8_t(0));
    std::copy(contents.begin(), contents.end(), log_.begin());
}

void PassThroughFirmware::set_expected_width(bool sg64) {
    std::lock_guard lock(lock_);
    expected_sg64_ = sg64;
}

void PassThroughFirmware::set_bad_parameter_codes(uint8_t completion_code, uint8_t detail_status) {
    std::lock_guard lock(lock_);
    bad_codes_ = std::make_pair(completion_code, detail_status);
}

void PassThroughFirmware::override_next(PassThroughOutcome outcome) {
    std::lock_guard lock(lock_);
    // A second call before the first is used replaces it.
    override_ = outcome;
}

std::vector<PassThroughFirmware::Command> PassThroughFirmware::commands() const {
    std::lock_guard lock(lock_);
    return commands_;
}

std::vector<std::vector<uint8_t>> PassThroughFirmware::pieces() const {
    std::lock_guard lock(lock_);
    return pieces_;
}

std::vector<uint8_t> PassThroughFirmware::committed_image() const {
    std::lock_guard lock(lock_);
    // Still the previous image while a new download is under way.
    return image_;
}

unsigned PassThroughFirmware::commits() const {
    std::lock_guard lock(lock_);
    return commits_;
}

std::array<uint8_t, PassThroughFirmware::kConfigPageSize> PassThroughFirmware::config_page() const {
    std::lock_guard lock(lock_);
    return config_page_;
}

std::vector<uint8_t> PassThroughFirmware::log() const {
    std::lock_guard lock(lock_);
    return log_;
}

std::array<uint8_t, PassThroughFirmware::kIdentifySize> PassThroughFirmware::identify_data() const {
    std::lock_guard lock(lock_);
    return identify_data_locked();
}

}  // namespace zsim
