#include "tools/zetrosim/register_log.h"

#include <cinttypes>
#include <cstring>
#include <string>

#include "sim/model/frames.h"

namespace zsim::cli {

namespace {

struct RegisterEntry {
    uint32_t offset;
    const char* name;
};
// The text log pads names to 17 columns, the length of "OutboundIntStatus"; a longer name here
// would push the value column out of line.
constexpr RegisterEntry kRegisters[] = {{fmt::kRegInboundMessage0, "InboundMessage0"},
                                        {fmt::kRegOutboundMessage0, "OutboundMessage0"},
                                        {fmt::kRegOutboundIntStatus, "OutboundIntStatus"},
                                        {fmt::kRegOutboundIntMask, "OutboundIntMask"},
                                        {fmt::kRegInboundQueue, "InboundQueue"},
                                        {fmt::kRegOutboundQueue, "OutboundQueue"},
                                        {fmt::kRegHostState, "HostState"}};

// The separator goes before each byte but the first, so bytes 0x28 0x00 give "28 00" with a space
// and "2800" with an empty separator. A length of zero gives an empty string.
std::string Hex(const uint8_t* bytes, size_t length, const char* separator) {
    std::string text;
    char byte[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof(byte), "%02x", bytes[i]);
        if (i != 0) {
            text += separator;
        }
        text += byte;
    }
    return text;
}

std::string List(const SgElementList& elements, bool json) {
    std::string text;
    // The longest JSON element takes 53 characters: a comma, 20 address digits, 10 length digits
    // and 22 of fixed text. A longer format needs a larger buffer, or snprintf cuts it off.
    char element[64];
    for (size_t i = 0; i < elements.size(); ++i) {
        if (json) {
            std::snprintf(element, sizeof(element), "%s{\"address\":%" PRIu64 ",\"length\":%" PRIu32 "}",
                          i ? "," : "", elements[i].address, elements[i].length);
        } else {
            std::snprintf(element, sizeof(element), "%s0x%" PRIx64 "+%" PRIu32, i ? " " : "",
                          elements[i].address, elements[i].length);
        }
        text += element;
    }
    return text;
}

}  // namespace

// Matches exact offsets only and returns null for others, which access() prints as "unknown".
const char* RegisterLog::RegisterName(uint32_t offset) {
    for (const RegisterEntry& entry : kRegisters) {
        if (entry.offset == offset) {
            return entry.name;
        }
    }
    return nullptr;
}

void RegisterLog::access(bool write, uint32_t offset, uint32_t value) {
    const char* name = RegisterName(offset);
    // Taken before the lock, so the time does not include waiting for another thread's line.
    const uint64_t now = clock_.now_ns();
    std::lock_guard lock(mutex_);
    if (json_) {
        std::fprintf(out_,
                     "{\"time_ns\":%" PRIu64 ",\"kind\":\"%s\",\"offset\":%" PRIu32
                     ",\"register\":\"%s\",\"value\":%" PRIu32 "}\n",
                     now, write ? "write" : "read", offset, name ? name : "unknown", value);
    } else {
        std::fprintf(out_, "%" PRIu64 " %-5s 0x%03" PRIx32 " %-17s 0x%08" PRIx32 "\n", now,
                     write ? "write" : "read", offset, name ? name : "unknown", value);
    }
}

uint32_t RegisterLog::read32(uint32_t offset) {
    // The model is read first because the line needs the value it returns.
    const uint32_t value = model_.read32(offset);
    access(false, offset, value);
    return value;
}

void RegisterLog::write32(uint32_t offset, uint32_t value) {
    access(true, offset, value);
    // The posted frame is read from host memory before the model receives the write that hands it
    // over.
    if (offset == fmt::kRegInboundQueue) {
        event_control(value);
    }
    model_.write32(offset, value);
}

void RegisterLog::event_control(uint32_t value) {
    // The posted value carries a flag besides the address; the flag is masked off before the
    // address is combined with the current inbound message 0.
    const uint64_t address = fmt::windowed(model_.inbound_message0(), value & ~fmt::kPostSgByReference);
    uint8_t header[fmt::kFrameHeaderSize];
    // A failed read ends the check before the unfilled header is looked at. Frames with another
    // function get no line here; scsi() and pass_through() log theirs.
    if (!memory_.dma_read(address, header, sizeof(header)) ||
        header[fmt::kFrameFunction] != fmt::kFunctionEventControl) {
        return;
    }
    uint32_t context;
    std::memcpy(&context, header + fmt::kFrameContext, sizeof(context));
    const unsigned enable = header[fmt::kFrameSelector];
    std::lock_guard lock(mutex_);
    std::fprintf(out_,
                 json_ ? "{\"time_ns\":%" PRIu64
                         ",\"kind\":\"frame\",\"function\":\"event-control\",\"address\":%" PRIu64
                         ",\"context\":%" PRIu32 ",\"enable\":%u}\n"
                       : "%" PRIu64 " frame 0x%" PRIx64 " event-control context 0x%08" PRIx32 " enable %u\n",
                 clock_.now_ns(), address, context, enable);
}

void RegisterLog::bad_width_access(uint32_t offset, unsigned width_bytes, bool is_write) {
    {
        std::lock_guard lock(mutex_);
        // Both formats take the same argument list, so their conversions must agree in order and
        // type. Only the last word differs: an unquoted JSON boolean or "write"/"read".
        std::fprintf(out_,
                     json_ ? "{\"time_ns\":%" PRIu64 ",\"kind\":\"bad-width\",\"offset\":%" PRIu32
                             ",\"width\":%u,\"write\":%s}\n"
                           : "%" PRIu64 " bad-width 0x%03" PRIx32 " %u bytes %s\n",
                     clock_.now_ns(), offset, width_bytes,
                     is_write ? (json_ ? "true" : "write") : (json_ ? "false" : "read"));
    }
    model_.bad_width_access(offset, width_bytes, is_write);
}

// Logs the frame before the handler runs it, so its line comes ahead of anything logged during the
// command.
ScsiOutcome RegisterLog::scsi(const DecodedScsiFrame& frame, DmaAccess& dma) {
    {
        const std::string cdb = Hex(frame.cdb.data(), frame.cdb_length, json_ ? "" : " ");
        const char* direction = frame.data_in() ? "in" : (frame.data_out() ? "out" : "none");
        std::lock_guard lock(mutex_);
        if (json_) {
            std::fprintf(out_,
                         "{\"time_ns\":%" PRIu64
                         ",\"kind\":\"frame\",\"function\":\"scsi\",\"address\":%" PRIu64
                         ",\"target\":%u,\"context\":%" PRIu32
                         ",\"cdb\":\"%s\",\"direction\":\"%s\",\"data_length\":%" PRIu32 ",\"list\":[%s]}\n",
                         clock_.now_ns(), frame.address, frame.target, frame.context, cdb.c_str(), direction,
                         frame.data_length, List(frame.elements, true).c_str());
        } else {
            std::fprintf(out_,
                         "%" PRIu64 " frame 0x%" PRIx64 " SCSI target %u context 0x%08" PRIx32
                         " cdb [%s] %s %" PRIu32 " bytes, list %s\n",
                         clock_.now_ns(), frame.address, frame.target, frame.context, cdb.c_str(), direction,
                         frame.data_length, List(frame.elements, false).c_str());
        }
    }
    return frames_.scsi(frame, dma);
}

PassThroughOutcome RegisterLog::pass_through(const DecodedPassThroughFrame& frame, DmaAccess& dma) {
    {
        // This block ends the lock before the handler is called, so other threads can log while
        // the command runs.
        std::lock_guard lock(mutex_);
        // The frame has a single data element, written in JSON as a one-entry list to match the
        // shape of the SCSI lines.
        std::fprintf(out_,
                     json_ ? "{\"time_ns\":%" PRIu64
                             ",\"kind\":\"frame\",\"function\":\"pass-through\",\"address\":%" PRIu64
                             ",\"context\":%" PRIu32 ",\"opcode\":%u,\"data_length\":%" PRIu32
                             ",\"list\":[{\"address\":%" PRIu64 ",\"length\":%" PRIu32 "}]}\n"
                           : "%" PRIu64 " frame 0x%" PRIx64 " pass-through context 0x%08" PRIx32
                             " opcode 0x%02x %" PRIu32 " bytes, list 0x%" PRIx64 "+%" PRIu32 "\n",
                     clock_.now_ns(), frame.address, frame.context, frame.opcode, frame.data_length,
                     frame.element.address, frame.element.length);
    }
    return frames_.pass_through(frame, dma);
}

}  // namespace zsim::cli
