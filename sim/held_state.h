// What the driver holds for the controller, read from its adapter record:
// held table entries (requests a bus reset or a recovery completed that the
// controller may still complete), filled table slots, the bounce buffer, and
// the driver's own recoveries of the controller. For reports and for the
// checks that nothing stays held: bench code, never the driver's.
#pragma once

#include <cstdint>

#include "driver/adapter_record.h"
#include "sim/port_driver.h"

namespace zsim {

struct HeldState {
    uint32_t held = 0;               // HeldRequests: held table entries now
    uint32_t held_peak = 0;          // HeldRequestsPeak
    uint32_t recoveries = 0;         // recoveries completed
    uint32_t recovery_failures = 0;  // recoveries whose restart failed
    uint32_t recovery_state = 0;     // 0: no recovery under way
    uint32_t recovery_resets = 0;    // live requests recovery completed with BUS_RESET
    bool bounce_busy = false;        // the bounce buffer is taken
    uint32_t filled_slots = 0;       // table slots that are not free (posted or held)
    // Nothing held and nothing under way: every slot and the bounce buffer free.
    bool clear() const { return held == 0 && !bounce_busy && filled_slots == 0 && recovery_state == 0; }
};

// The record's fields into `out`. Called with the interrupt routine excluded.
// (Until the adapter record keeps its held entries, only the table and the
// bounce buffer's owner are there to read.)
template <typename Record>
void ReadHeldStateLocked(const Record& record, HeldState& out) {
    if constexpr (requires { record.HeldRequests; }) {
        out.held = record.HeldRequests;
        out.held_peak = record.HeldRequestsPeak;
        out.recoveries = record.Recoveries;
        out.recovery_failures = record.RecoveryFailures;
        out.recovery_state = record.RecoveryState;
        out.recovery_resets = record.RecoveryResets;
        out.bounce_busy = record.BounceBusy != FALSE;
    } else {
        out.bounce_busy = record.BounceOwner != nullptr;
    }
    uint32_t filled = 0;
    for (const OutstandingSlot& slot : record.Outstanding) {
        filled += slot.Record != nullptr ? 1 : 0;
    }
    out.filled_slots = filled;
}

// The driver's held state now, read with the interrupt routine excluded
// (the interrupt routine frees held entries; the start-I/O side fills them
// inside StorPortSynchronizeAccess, which excludes it as well).
inline HeldState ReadHeldState(Adapter& adapter) {
    HeldState state;
    const auto* record = adapter.record<DeviceExtension>();
    if (record == nullptr) {
        return state;
    }
    adapter.exclude_interrupt([&] { ReadHeldStateLocked(*record, state); });
    return state;
}

}  // namespace zsim
