// The register and frame log: every register access the driver makes (name,
// value, virtual time) and every frame the controller fetches, decoded
// (function, target, Context, CDB, length, scatter/gather list), written as
// it happens, as text lines or JSON lines. It sits between the port driver
// and the controller model as a RegisterDevice, and between the model and
// the disks as a FrameHandler; without it nothing is logged or paid for.
#pragma once

#include <cstdio>
#include <mutex>

#include "sim/clock.h"
#include "sim/device.h"
#include "sim/memory.h"
#include "sim/model/controller_model.h"
#include "sim/model/frame_handler.h"

namespace zsim::cli {

class RegisterLog : public RegisterDevice, public FrameHandler {
public:
    RegisterLog(ControllerModel& model, FrameHandler& frames, const PhysicalMemory& memory,
                const VirtualClock& clock, FILE* out, bool json)
        : model_(model), frames_(frames), memory_(memory), clock_(clock), out_(out), json_(json) {}

    // ---- RegisterDevice: logged, then passed to the model ----
    uint32_t register_window() const override { return model_.register_window(); }
    uint32_t read32(uint32_t offset) override;
    void write32(uint32_t offset, uint32_t value) override;
    void bad_width_access(uint32_t offset, unsigned width_bytes, bool is_write) override;
    void advance(uint64_t now_ns) override { model_.advance(now_ns); }
    bool interrupt_asserted() const override { return model_.interrupt_asserted(); }
    // The model locks itself and the log has its own lock.
    bool serialises_calls() const override { return model_.serialises_calls(); }

    // ---- FrameHandler: logged, then passed to the disks ----
    ScsiOutcome scsi(const DecodedScsiFrame& frame, DmaAccess& dma) override;
    PassThroughOutcome pass_through(const DecodedPassThroughFrame& frame, DmaAccess& dma) override;

    // Name of a register of the messaging unit ("InboundQueue"), or nullptr.
    static const char* RegisterName(uint32_t offset);

private:
    void access(bool write, uint32_t offset, uint32_t value);
    // An event-control frame posted with `value` (the model answers those
    // itself; the others reach the frame handler, decoded).
    void event_control(uint32_t value);

    ControllerModel& model_;
    FrameHandler& frames_;
    const PhysicalMemory& memory_;
    const VirtualClock& clock_;
    FILE* out_;
    bool json_;
    std::mutex mutex_;  // one line at a time from every thread
};

}  // namespace zsim::cli
