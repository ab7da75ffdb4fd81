// What the driver holds for the controller, read from its adapter record:
// held table entries (requests a bus reset or a recovery completed that the
// controller may still complete), posted ones, the bounce buffer, and the
// driver's own recoveries of the controller. For reports and for the checks
// that nothing stays held: bench code, never the driver's.
#pragma once

#include <cstdint>

#include "driver/adapter_record.h"
#include "driver/io/request_tracking.h"
#include "driver/messaging/recovery.h"
#include "sim/port_driver.h"

namespace zsim {

struct HeldState {
    uint32_t held = 0;               // HeldRequests: held table entries now
    uint32_t held_peak = 0;          // HeldRequestsPeak
    uint32_t recoveries = 0;         // recoveries completed
    uint32_t recovery_failures = 0;  // restart handshakes of a recovery that timed out
    uint32_t recovery_state = 0;     // RECOVERY_IDLE (0): no recovery under way
    uint32_t recovery_resets = 0;    // live requests recoveries completed with BUS_RESET
    bool bounce_busy = false;        // the bounce buffer is taken
    // Read only with the table (ReadHeldState's `with_table`): slots that are
    // not free, posted or held.
    uint32_t posted_slots = 0;
    uint32_t held_slots = 0;
    uint32_t filled_slots() const { return posted_slots + held_slots; }
    // Nothing held and nothing under way: every slot and the bounce buffer
    // free. Meaningful only when read with the table.
    bool clear() const {
        return held == 0 && !bounce_busy && filled_slots() == 0 && recovery_state == RECOVERY_IDLE;
    }
};

// The driver's held state now, read with the interrupt routine excluded,
// which writes the held count and the bounce buffer, as every writer on the
// start-I/O side does it inside StorPortSynchronizeAccess. The recovery's
// counts are the start-I/O side's (its timer routine and ZetroResetBus): the
// caller orders itself after those calls. The table's slots are filled by the
// builders without the interrupt lock, so `with_table` only while no request
// is being started.
inline HeldState ReadHeldState(Adapter& adapter, bool with_table = true) {
    HeldState state;
    const auto* record = adapter.record<DeviceExtension>();
    if (record == nullptr) {
        return state;
    }
    adapter.exclude_interrupt([&] {
        state.held = record->HeldRequests;
        state.held_peak = record->HeldRequestsPeak;
        state.recoveries = record->Recoveries;
        state.recovery_failures = record->RecoveryFailures;
        state.recovery_state = record->RecoveryState;
        state.recovery_resets = record->RecoveryResets;
        state.bounce_busy = record->BounceBusy != FALSE;
        if (!with_table) {
            return;
        }
        for (const OutstandingSlot& slot : record->Outstanding) {
            if (slot.Record == nullptr) {
                continue;
            }
            (slot.State == SLOT_HELD ? state.held_slots : state.posted_slots) += 1;
        }
    });
    return state;
}

}  // namespace zsim
