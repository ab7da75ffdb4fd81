// Fuzz target of the completion path: after a real start-up on the bench, the
// input scripts what the controller posts and writes, interleaved with what
// the port driver asks of the driver. The controller side: outbound values
// (the Context of a record, off by a little or not, the value of a reply
// frame lent or not, garbage), replies of arbitrary bytes, the outcome of
// each command (fast, reply with its status block, none, held, duplicated,
// late), data and bounce-buffer bytes, event replies. The host side: SCSI
// requests, control requests (pass-through and events), bus resets,
// stop/restart. The interrupt routine runs after every step.
//
// The run aborts on any sanitizer report and any verifier violation (a
// request completed twice or never started, a bad status, a reply frame lent
// twice, odd or outside DMA memory, a malformed frame); after every step on
// an event list that lost, doubled or looped a node; before every restart and
// at the end on a lent frame that is not one of the adapter's reply frames
// 1..N; at the end, after a bus
// reset of every path used and the release of every held completion, on a
// request still outstanding, on a completed request whose status or length
// changed after its completion, and on a data-out buffer the driver wrote.
// Parts of the shared area that no routine writes (reply frame 0, slots 0
// and 2, the gap, event data record 32) hold a canary, checked after every
// step. Each data and sense buffer ends where
// its allocation ends, so a byte written past it is a sanitizer report.
//
// Input: u8 setup (bit 0: 64-bit DMA offered, bit 1: dump mode), then up to
// kMaxSteps steps,
// each a u8 step kind (modulo kStepKinds) and its fields (fuzz_input.h;
// missing fields read 0):
//   0 SCSI request   u8 address (bits 0..5 target, 6..7 path), u8 flags (bit 0
//                    data in, 1 data out, 2 buffer in scattered 4 KiB pieces,
//                    3 sense buffer), u16 length (at most 64 KiB), u8 CDB
//                    length, 16 CDB bytes, then the outcome: u8 kind (bits
//                    0..1: 0 fast, 1 reply, 2 none, 3 fast; bit 2 duplicate,
//                    bit 3 hold, bit 4 one millisecond late), u8 completion
//                    code, u8 SCSI status, u32 transfer count, u8 n and n
//                    status-block bytes (0: none, at most 68), u16 n and n
//                    data bytes written to the buffer (data in), u8 sense length
//   1 control        u8 code (0..4: the five codes, else the buffer's own),
//                    u16 n and n buffer bytes, then the pass-through outcome:
//                    u8 kind (as above), u8 completion code, u8 detail status,
//                    u16 n and n data bytes written to the buffer (data in)
//   2 outbound value u8 form, u32 parameter: form 0 the Context of request
//                    (parameter % count) plus (parameter >> 24) - 128; form 1
//                    the value of reply frame (parameter % 515) plus
//                    (parameter >> 24) - 128 bytes; otherwise the parameter.
//                    A value that names a frame the controller holds is left
//                    out: posting its own frames is the model's business
//   3 reply          u8 Context (0: the bytes as they are; k: the Context of
//                    request k - 1 at offset 4), 96 reply bytes
//   4 event          u8 form (bit 0: the event flag, else function 2), 32 bytes
//   5 status block   u8 request, u8 n and n bytes at its StatusBlock
//   6 bounce buffer  u16 offset, u8 n and n bytes into the bounce buffer
//   7 data           u8 request, u16 offset, u8 n and n bytes into its buffer
//   8 bus reset      u8 path
//   9 stop/restart   u8 readiness after the controller's reset (255: never,
//                    else (value % 8) half seconds late); at most two per
//                    input; after a failed restart no more requests or power
//                    transitions come
//  10 release held   u8 how many held completions to deliver
//  11 duplicate      the next completion value is posted twice

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/adapter_record.h"
#include "fuzz/fuzz_input.h"
#include "sim/machine.h"
#include "sim/model/controller_model.h"
#include "sim/native/native_driver.h"
#include "sim/pci.h"
#include "sim/port_driver.h"

namespace {

constexpr uint32_t kControlCodes[] = {0x9C402400, 0x9C402404, 0x9C402408, 0x9C402418, 0x9C40242C};
constexpr size_t kControlCodeOffset = 16;
constexpr uint32_t kPciDevice = 4;
constexpr size_t kMaxSteps = 64;
constexpr size_t kMaxRequests = 48;
constexpr unsigned kStepKinds = 12;
constexpr uint32_t kMaxLength = 64 * 1024;
constexpr uint64_t kBufferBase = 0x40000000;
constexpr uint64_t kBufferSlot = 0x40000;  // room for a scattered 64 KiB buffer
constexpr size_t kPieceSize = 4096;
constexpr uint64_t kPieceStride = 0x3000;
constexpr uint32_t kRecordStatusBlock = 0x1C6C;
constexpr size_t kBounceSize = 0x4DA80 - 312544;  // from the bounce buffer to the end of the area
constexpr uint64_t kNsPerMs = 1000 * 1000;
constexpr uint64_t kHalfSecondNs = 500 * kNsPerMs;
constexpr uint8_t kSetupDma64 = 0x01;
constexpr uint8_t kSetupDump = 0x02;
constexpr size_t kSlotSize = 512;
constexpr size_t kSlotGap = 96;
// A stop and restart waits 17.5 s and more of driver time, 35,000 calls of
// StorPortStallExecution at the least, a millisecond or more of bench time:
// two per input, and readiness at most 3.5 s late, keep the target fast.
// fuzz_startup explores readiness at restart in full.
constexpr unsigned kMaxRestarts = 2;
constexpr unsigned kMaxReadyDelaySteps = 8;
constexpr uint8_t kSenseBuffer = 0x08;

char driver_object[16];
char registry_path[16];

[[noreturn]] void Fail(const char* what, uint64_t value = 0) {
    std::fprintf(stderr, "fuzz_completion: %s (0x%llx)\n", what, static_cast<unsigned long long>(value));
    std::abort();
}

// Type-0 header of a supported controller: vendor 0x1AB6, device 0x6201,
// memory BAR0 0xFEB00000, interrupt line 0x0B.
zsim::PciConfigSpace::Image ControllerImage() {
    return zsim::PciConfigSpace::type0_header(0x1AB6, 0x6201, 0xFEB00000, 0x0B);
}

// The timing and kind of a completion, as one byte of the input gives them.
struct Timing {
    zsim::CompletionKind kind;
    bool duplicate;
    bool hold;
    uint64_t delay_ns;
};

Timing TimingOf(uint8_t byte) {
    static constexpr zsim::CompletionKind kKinds[] = {zsim::CompletionKind::FastSuccess,
                                                      zsim::CompletionKind::Reply, zsim::CompletionKind::None,
                                                      zsim::CompletionKind::FastSuccess};
    return {kKinds[byte & 3], (byte & 0x04) != 0, (byte & 0x08) != 0, (byte & 0x10) != 0 ? kNsPerMs : 0};
}

// The firmware, scripted: the outcome of the next command comes from the
// step that sends it; data-in bytes go to the host through the command's own
// list. A command sent without a script (the event-control frames) gets the
// default answer.
class ScriptedFirmware : public zsim::FrameHandler {
public:
    std::optional<zsim::ScsiOutcome> scsi_script;
    std::optional<zsim::PassThroughOutcome> pass_through_script;
    std::vector<uint8_t> data;

    zsim::ScsiOutcome scsi(const zsim::DecodedScsiFrame& frame, zsim::DmaAccess& dma) override {
        if (frame.data_in() && !data.empty()) {
            (void)dma.to_host(frame.list, frame.data_length, data);
        }
        zsim::ScsiOutcome outcome = scsi_script.value_or(zsim::ScsiOutcome{});
        scsi_script.reset();
        return outcome;
    }
    zsim::PassThroughOutcome pass_through(const zsim::DecodedPassThroughFrame& frame,
                                          zsim::DmaAccess& dma) override {
        if (frame.direction == zsim::fmt::kPtDirectionIn && !data.empty()) {
            (void)dma.to_host(frame.list, frame.data_length, data);
        }
        zsim::PassThroughOutcome outcome = pass_through_script.value_or(zsim::PassThroughOutcome{});
        pass_through_script.reset();
        return outcome;
    }
};

// One request of the run with the buffers it owns.
struct Issued {
    zsim::Request* request = nullptr;
    void* buffer = nullptr;  // PhysicalMemory block, or null
    std::unique_ptr<uint8_t[]> sense;
    bool keep_buffer = false;  // data out only: nobody but the input writes the buffer
};

constexpr uint8_t kCanary = 0xC5;

uint8_t PatternByte(size_t request, size_t offset) {
    return static_cast<uint8_t>(offset * 7 + request * 13 + 1);
}

class Run {
public:
    Run(zfuzz::FuzzInput& in)
        : in_(in), model_(machine_.memory(), machine_.verifier(), &machine_.clock(), Config()) {}

    int Go();

private:
    static zsim::ControllerConfig Config() {
        zsim::ControllerConfig config;
        config.keep_logs = false;
        return config;
    }

    bool Start(uint8_t setup);
    void Step(uint8_t kind);
    void ScsiRequest();
    void ControlRequest();
    void OutboundValue();
    void Reply();
    void Event();
    void StatusBlock();
    void Bounce();
    void Data();
    void StopRestart();
    void* NewBuffer(size_t index, uint32_t length, bool scattered);
    uint32_t ContextOf(size_t index) const {
        return static_cast<uint32_t>(issued_[index].request->extension_physical >> 1);
    }
    void Service() { adapter_->service_interrupts(); }
    void CheckAfterStep() const;
    std::vector<std::pair<uint8_t*, size_t>> Unowned() const;
    void CheckUnowned() const;
    void CheckEventLists() const;
    void CheckLentFrames() const;
    void Finish();

    zfuzz::FuzzInput& in_;
    zsim::Machine machine_;
    zsim::MachineScope scope_{machine_};
    zsim::ControllerModel model_;
    ScriptedFirmware firmware_;
    zsim::Adapter* adapter_ = nullptr;
    DeviceExtension* record_ = nullptr;
    std::deque<Issued> issued_;
    std::set<UCHAR> paths_{0};
    // A restart failed: the port driver gives up on the adapter and sends it
    // no more requests (or power transitions); resets still come.
    bool failed_ = false;
    unsigned restarts_ = 0;
};

bool Run::Start(uint8_t setup) {
    machine_.verifier().set_handler([](const std::string& rule, const std::string& detail) {
        std::fprintf(stderr, "verifier: %s: %s\n", rule.c_str(), detail.c_str());
        std::abort();
    });
    if (std::getenv("ZETRO_FUZZ_TRACE") != nullptr) {
        machine_.trace().set_echo(stderr);
    }
    model_.set_frame_handler(&firmware_);
    machine_.port().use_driver(zsim::NativeDriver());
    if (machine_.port().load_driver(driver_object, registry_path) != 0) {
        Fail("DriverEntry failed");
    }
    machine_.pci().add_function({0, kPciDevice, 0}, ControllerImage());
    zsim::AdapterOptions options;
    options.pci_device = kPciDevice;
    options.device = &model_;
    // A BUSY answer goes back to the input at once: no virtual time passes
    // between its steps, so the port driver's retries would never run and a
    // busy request would stay outstanding past the final reset.
    options.busy_retry_limit = 0;
    if ((setup & kSetupDump) != 0) {
        options.argument_string = "dump=1";
    }
    adapter_ = &machine_.port().add_adapter(options);
    adapter_->config().Dma64BitAddresses = (setup & kSetupDma64) ? SCSI_DMA64_SYSTEM_SUPPORTED : 0;
    if (adapter_->find_adapter() != SP_RETURN_FOUND || !adapter_->initialize()) {
        Fail("start-up failed");
    }
    record_ = adapter_->record<DeviceExtension>();
    Service();
    for (const auto& [area, size] : Unowned()) {
        std::memset(area, kCanary, size);
    }
    return true;
}

// Parts of the shared area that no routine of the driver writes: reply frame
// 0, slot 0 and slot 2 (only slot 1 carries a frame), the gap after the last
// slot and event data record 32.
std::vector<std::pair<uint8_t*, size_t>> Run::Unowned() const {
    if (record_->RequestCount == DUMP_REQUEST_COUNT) {
        return {{static_cast<uint8_t*>(record_->ReplyFrameVa[0]), zsim::fmt::kReplyFrameSize}};
    }
    return {{static_cast<uint8_t*>(record_->ReplyFrameVa[0]), zsim::fmt::kReplyFrameSize},
            {static_cast<uint8_t*>(record_->SlotVa[0]), kSlotSize},
            {static_cast<uint8_t*>(record_->SlotVa[2]), kSlotSize},
            {static_cast<uint8_t*>(record_->SlotVa[record_->RequestCount]), kSlotGap},
            {static_cast<uint8_t*>(record_->EventDataVa[EVENT_POOL_SIZE]), zsim::fmt::kEventDataSize}};
}

void Run::CheckUnowned() const {
    for (const auto& [area, size] : Unowned()) {
        for (size_t i = 0; i < size; ++i) {
            if (area[i] != kCanary) {
                Fail("byte of the shared area that no routine owns was written",
                     reinterpret_cast<uintptr_t>(area + i) -
                         reinterpret_cast<uintptr_t>(record_->UncachedBase));
            }
        }
    }
}

void* Run::NewBuffer(size_t index, uint32_t length, bool scattered) {
    if (length == 0) {
        return nullptr;
    }
    const uint64_t physical = kBufferBase + index * kBufferSlot;
    const std::string label = "buffer " + std::to_string(index);
    if (scattered) {
        return machine_.memory().map_scattered(length, kPieceSize, physical, kPieceStride, label);
    }
    return machine_.memory().map_contiguous(physical, length, label);
}

void Run::ScsiRequest() {
    const uint8_t address = in_.u8();
    const uint8_t flags = in_.u8();
    const uint32_t length = std::min<uint32_t>(in_.u16(), kMaxLength);
    const uint8_t cdb_length = in_.u8();
    uint8_t cdb[16] = {};
    in_.copy(cdb, sizeof(cdb));
    zsim::ScsiOutcome outcome;
    const Timing timing = TimingOf(in_.u8());
    outcome.kind = timing.kind;
    outcome.duplicate = timing.duplicate;
    outcome.hold = timing.hold;
    outcome.delay_ns = timing.delay_ns;
    outcome.completion_code = in_.u8();
    outcome.scsi_status = in_.u8();
    outcome.transfer_count = in_.u32();
    if (const uint8_t n = in_.u8(); n != 0) {
        std::array<uint8_t, zsim::fmt::kStatusBlockSize> block{};
        in_.copy(block.data(), std::min<size_t>(n, block.size()));
        outcome.status_block = block;
    }
    firmware_.data = in_.bytes(in_.u16());
    const uint8_t sense_length = in_.u8();
    if (issued_.size() == kMaxRequests || failed_) {
        return;
    }

    zsim::Request& request = adapter_->new_request();
    Issued& issued = issued_.emplace_back();
    issued.request = &request;
    issued.buffer = NewBuffer(issued_.size() - 1, length, (flags & 0x04) != 0);
    SCSI_REQUEST_BLOCK& srb = request.srb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.PathId = static_cast<UCHAR>(address >> 6);
    srb.TargetId = address & 0x3F;
    srb.CdbLength = cdb_length;
    std::memcpy(srb.Cdb, cdb, sizeof(srb.Cdb));
    srb.DataBuffer = issued.buffer;
    srb.DataTransferLength = length;
    srb.SrbFlags = ((flags & 0x01) ? SRB_FLAGS_DATA_IN : 0) | ((flags & 0x02) ? SRB_FLAGS_DATA_OUT : 0);
    if ((flags & 0x03) == 0x02 && issued.buffer != nullptr) {
        issued.keep_buffer = true;
        auto* bytes = static_cast<uint8_t*>(issued.buffer);
        for (uint32_t i = 0; i < length; ++i) {
            bytes[i] = PatternByte(issued_.size() - 1, i);
        }
    }
    if ((flags & kSenseBuffer) != 0 && sense_length != 0) {
        issued.sense = std::make_unique<uint8_t[]>(sense_length);
        srb.SenseInfoBuffer = issued.sense.get();
        srb.SenseInfoBufferLength = sense_length;
    }
    paths_.insert(srb.PathId);
    firmware_.scsi_script = outcome;
    adapter_->start(&srb);
    firmware_.scsi_script.reset();
    firmware_.data.clear();
}

void Run::ControlRequest() {
    const uint8_t code = in_.u8();
    const std::vector<uint8_t> body = in_.bytes(in_.u16());
    zsim::PassThroughOutcome outcome;
    const Timing timing = TimingOf(in_.u8());
    outcome.kind = timing.kind;
    outcome.duplicate = timing.duplicate;
    outcome.hold = timing.hold;
    outcome.delay_ns = timing.delay_ns;
    outcome.completion_code = in_.u8();
    outcome.detail_status = in_.u8();
    firmware_.data = in_.bytes(in_.u16());
    if (issued_.size() == kMaxRequests || failed_) {
        return;
    }

    zsim::Request& request = adapter_->new_request();
    Issued& issued = issued_.emplace_back();
    issued.request = &request;
    auto* buffer =
        static_cast<uint8_t*>(NewBuffer(issued_.size() - 1, static_cast<uint32_t>(body.size()), false));
    issued.buffer = buffer;
    if (buffer != nullptr) {
        std::memcpy(buffer, body.data(), body.size());
        if (code < std::size(kControlCodes) && body.size() >= kControlCodeOffset + sizeof(uint32_t)) {
            std::memcpy(buffer + kControlCodeOffset, &kControlCodes[code], sizeof(uint32_t));
        }
    }
    SCSI_REQUEST_BLOCK& srb = request.srb;
    srb.Function = SRB_FUNCTION_IO_CONTROL;
    srb.DataBuffer = buffer;
    srb.DataTransferLength = static_cast<ULONG>(body.size());
    firmware_.pass_through_script = outcome;
    adapter_->start(&srb);
    firmware_.pass_through_script.reset();
    firmware_.data.clear();
}

void Run::OutboundValue() {
    const uint8_t form = in_.u8();
    const uint32_t parameter = in_.u32();
    const int32_t delta = static_cast<int32_t>(parameter >> 24) - 128;
    uint32_t value = parameter;
    if (form == 0 && !issued_.empty()) {
        value = ContextOf(parameter % issued_.size()) + static_cast<uint32_t>(delta);
    } else if (form == 1) {
        const uint64_t frame = adapter_->shared_area_physical() +
                               static_cast<uint64_t>(parameter % 515) * zsim::fmt::kReplyFrameSize;
        value = (static_cast<uint32_t>(frame + static_cast<uint64_t>(static_cast<int64_t>(delta))) >> 1) |
                zsim::fmt::kOutboundReplyFrame;
    }
    // The value of a frame the controller holds would be the controller
    // posting that frame back behind the model's back: only the model posts
    // its own frames (see Reply).
    if ((value & zsim::fmt::kOutboundReplyFrame) != 0) {
        const uint64_t named =
            (adapter_->shared_area_physical() & ~uint64_t{0xFFFFFFFF}) | static_cast<uint32_t>(value << 1);
        const std::vector<uint64_t> held = model_.lent_frames();
        if (std::find(held.begin(), held.end(), named) != held.end()) {
            return;
        }
    }
    model_.push_outbound(value);
}

void Run::Reply() {
    const uint8_t context = in_.u8();
    std::array<uint8_t, zsim::fmt::kReplyFrameSize> reply{};
    in_.copy(reply.data(), reply.size());
    if (context != 0 && !issued_.empty()) {
        zsim::fmt::store32(reply.data() + zsim::fmt::kReplyContext,
                           ContextOf((context - 1u) % issued_.size()));
    }
    model_.inject_reply(reply);
}

void Run::Event() {
    const uint8_t form = in_.u8();
    std::array<uint8_t, zsim::fmt::kEventDataSize> data{};
    in_.copy(data.data(), data.size());
    model_.inject_event(data, (form & 1) ? zsim::EventForm::EventFlag : zsim::EventForm::Function2);
}

void Run::StatusBlock() {
    const uint8_t which = in_.u8();
    const std::vector<uint8_t> bytes = in_.bytes(std::min<size_t>(in_.u8(), zsim::fmt::kStatusBlockSize));
    if (issued_.empty()) {
        return;
    }
    const zsim::Request& request = *issued_[which % issued_.size()].request;
    (void)machine_.memory().dma_write(request.extension_physical + kRecordStatusBlock, bytes.data(),
                                      bytes.size());
}

void Run::Bounce() {
    const size_t offset = in_.u16() % kBounceSize;
    const std::vector<uint8_t> bytes = in_.bytes(std::min<size_t>(in_.u8(), kBounceSize - offset));
    if (record_->BounceBuffer == nullptr || bytes.empty()) {
        return;
    }
    std::memcpy(static_cast<uint8_t*>(record_->BounceBuffer) + offset, bytes.data(), bytes.size());
}

void Run::Data() {
    const uint8_t which = in_.u8();
    const uint16_t offset = in_.u16();
    const std::vector<uint8_t> bytes = in_.bytes(in_.u8());
    if (issued_.empty()) {
        return;
    }
    Issued& issued = issued_[which % issued_.size()];
    const ULONG length = issued.request->srb.DataTransferLength;
    if (issued.buffer == nullptr || offset >= length || bytes.empty()) {
        return;
    }
    issued.keep_buffer = false;
    std::memcpy(static_cast<uint8_t*>(issued.buffer) + offset, bytes.data(),
                std::min<size_t>(bytes.size(), length - offset));
}

void Run::StopRestart() {
    const uint8_t readiness = in_.u8();
    if (failed_ || restarts_ == kMaxRestarts) {
        return;
    }
    ++restarts_;
    CheckLentFrames();  // the controller's reset forgets them
    adapter_->adapter_control(ScsiStopAdapter, nullptr);
    model_.reset();
    if (readiness == 0xFF) {
        model_.set_never_ready();
    } else {
        model_.set_ready_after((readiness % kMaxReadyDelaySteps) * kHalfSecondNs);
    }
    failed_ = adapter_->adapter_control(ScsiRestartAdapter, nullptr) != ScsiAdapterControlSuccess;
}

void Run::Step(uint8_t kind) {
    switch (kind % kStepKinds) {
        case 0:
            ScsiRequest();
            break;
        case 1:
            ControlRequest();
            break;
        case 2:
            OutboundValue();
            break;
        case 3:
            Reply();
            break;
        case 4:
            Event();
            break;
        case 5:
            StatusBlock();
            break;
        case 6:
            Bounce();
            break;
        case 7:
            Data();
            break;
        case 8: {
            const UCHAR path = in_.u8();
            adapter_->reset_bus(path);
            break;
        }
        case 9:
            StopRestart();
            break;
        case 10:
            model_.release_held(in_.u8());
            break;
        default:
            model_.duplicate_next_completion();
            break;
    }
    Service();
}

// The free and the pending list hold the 32 nodes between them, each once,
// and the pending tail is the last pending node.
void Run::CheckEventLists() const {
    std::array<bool, EVENT_POOL_SIZE> seen{};
    size_t count = 0;
    auto walk = [&](const EventNode* node, const EventNode** last) {
        for (; node != nullptr; node = node->Next) {
            const ptrdiff_t index = node - record_->EventNodes;
            if (index < 0 || index >= EVENT_POOL_SIZE) Fail("event list holds a node outside the pool");
            if (seen[static_cast<size_t>(index)])
                Fail("event node on a list twice", static_cast<uint64_t>(index));
            seen[static_cast<size_t>(index)] = true;
            ++count;
            *last = node;
        }
    };
    const EventNode* last_free = nullptr;
    const EventNode* last_pending = nullptr;
    walk(record_->EventFreeHead, &last_free);
    walk(record_->EventPendingHead, &last_pending);
    if (count != EVENT_POOL_SIZE) Fail("event nodes lost", count);
    if (last_pending != nullptr && record_->EventPendingTail != last_pending)
        Fail("pending tail is not the last");
}

// Every frame the controller holds is one of this adapter's frames 1..N.
void Run::CheckLentFrames() const {
    const uint64_t base = adapter_->shared_area_physical();
    for (const uint64_t frame : model_.lent_frames()) {
        const uint64_t offset = frame - base;
        const uint64_t index = offset / zsim::fmt::kReplyFrameSize;
        if (offset % zsim::fmt::kReplyFrameSize != 0 || index == 0 || index > record_->RequestCount) {
            Fail("lent frame is not one of ours", frame);
        }
    }
}

void Run::CheckAfterStep() const {
    CheckEventLists();
    CheckUnowned();
}

void Run::Finish() {
    for (const UCHAR path : paths_) {
        adapter_->reset_bus(path);
        Service();
    }
    model_.release_held();
    Service();
    CheckAfterStep();
    CheckLentFrames();
    if (!adapter_->outstanding().empty()) {
        Fail("request outstanding after the final reset", adapter_->outstanding().size());
    }
    for (size_t index = 0; index < issued_.size(); ++index) {
        const Issued& issued = issued_[index];
        if (!issued.keep_buffer) {
            continue;
        }
        const auto* bytes = static_cast<const uint8_t*>(issued.buffer);
        for (ULONG i = 0; i < issued.request->srb.DataTransferLength; ++i) {
            if (bytes[i] != PatternByte(index, i)) {
                Fail("data-out buffer written by the driver", i);
            }
        }
    }
    for (const zsim::Completion& completion : adapter_->completions()) {
        if (completion.srb->SrbStatus != completion.srb_status ||
            completion.srb->DataTransferLength != completion.data_transfer_length) {
            Fail("request changed after its completion", completion.srb->SrbStatus);
        }
    }
}

int Run::Go() {
    Start(in_.u8());
    for (size_t step = 0; step < kMaxSteps && !in_.empty(); ++step) {
        Step(in_.u8());
        CheckAfterStep();
    }
    Finish();
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zfuzz::FuzzInput in(data, size);
    Run run(in);
    return run.Go();
}
