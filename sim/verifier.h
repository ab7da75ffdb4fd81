// The bench's verifier: the checks a driver verifier makes on a miniport,
// plus every rule a device model reports.
//
// Each violation is kept in order and handed to the handler; the default
// handler prints "verifier: <rule>: <detail>" to stderr. Test fixtures put a
// handler in place that fails the test.
//
// Thread-safe: violations may be reported from several threads. The handler
// runs without the verifier's lock held, so it may call back into it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "platform/storport.h"
#include "sim/device.h"

namespace zsim {

// Rules checked by the port driver.
namespace rules {
inline constexpr char kCompletedTwice[] = "request completed twice";
inline constexpr char kNeverStarted[] = "request completed but never started";
inline constexpr char kBadStatus[] = "status outside the interface's values";
inline constexpr char kWaitInStartIo[] = "wait in the start-I/O path";
inline constexpr char kOutsideRegisters[] = "access outside the mapped registers";
inline constexpr char kIrqlLowered[] = "interrupt level lowered below where it was raised";
// An entry point returned above the level the port driver called it at.
inline constexpr char kIrqlLeftRaised[] = "interrupt level left raised at return";
// More raises open at once than any miniport needs: one is never lowered.
inline constexpr char kRaiseNesting[] = "interrupt level raised again and again without a lower";
// A service was given a device extension that belongs to no adapter of the bench.
inline constexpr char kUnknownExtension[] = "service called with an unknown device extension";
}  // namespace rules

struct Violation {
    std::string rule;
    std::string detail;
    bool operator==(const Violation&) const = default;
};

namespace verifier_detail {
// The port driver's request status values, each below 0x40 (the two
// qualifier bits masked off): bit n set for value n.
constexpr uint64_t StatusSet(std::initializer_list<uint8_t> values) {
    uint64_t set = 0;
    for (uint8_t value : values) {
        set |= uint64_t{1} << value;
    }
    return set;
}
inline constexpr uint64_t kInterfaceStatuses = StatusSet({
    SRB_STATUS_PENDING,
    SRB_STATUS_SUCCESS,
    SRB_STATUS_ABORTED,
    SRB_STATUS_ABORT_FAILED,
    SRB_STATUS_ERROR,
    SRB_STATUS_BUSY,
    SRB_STATUS_INVALID_REQUEST,
    SRB_STATUS_INVALID_PATH_ID,
    SRB_STATUS_NO_DEVICE,
    SRB_STATUS_TIMEOUT,
    SRB_STATUS_SELECTION_TIMEOUT,
    SRB_STATUS_COMMAND_TIMEOUT,
    SRB_STATUS_MESSAGE_REJECTED,
    SRB_STATUS_BUS_RESET,
    SRB_STATUS_PARITY_ERROR,
    SRB_STATUS_REQUEST_SENSE_FAILED,
    SRB_STATUS_NO_HBA,
    SRB_STATUS_DATA_OVERRUN,
    SRB_STATUS_UNEXPECTED_BUS_FREE,
    SRB_STATUS_PHASE_SEQUENCE_FAILURE,
    SRB_STATUS_BAD_SRB_BLOCK_LENGTH,
    SRB_STATUS_REQUEST_FLUSHED,
    SRB_STATUS_INVALID_LUN,
    SRB_STATUS_INVALID_TARGET_ID,
    SRB_STATUS_BAD_FUNCTION,
    SRB_STATUS_ERROR_RECOVERY,
    SRB_STATUS_NOT_POWERED,
    SRB_STATUS_LINK_DOWN,
    SRB_STATUS_INTERNAL_ERROR,
});
static_assert(SRB_STATUS(0xFF) < 64, "a status value fits the set");
}  // namespace verifier_detail

// True when `srb_status`, with the two qualifier bits (queue frozen, autosense
// valid) masked off, is one of the port driver's request status values.
// Pending (0) counts as one; the completion check refuses it separately.
inline bool IsInterfaceStatus(uint8_t srb_status) {
    return (verifier_detail::kInterfaceStatuses >> SRB_STATUS(srb_status)) & 1;
}

// True when a request may complete with `srb_status`: an interface status
// other than pending.
inline bool IsCompletionStatus(uint8_t srb_status) {
    return IsInterfaceStatus(srb_status) && SRB_STATUS(srb_status) != SRB_STATUS_PENDING;
}

// True for a completion status other than SRB_STATUS_BUSY, which the port
// driver does not hand back at once: the completion path's common case, in
// one test of the same set.
inline bool IsPlainCompletionStatus(uint8_t srb_status) {
    constexpr uint64_t kPlain = verifier_detail::kInterfaceStatuses & ~(uint64_t{1} << SRB_STATUS_PENDING) &
                                ~(uint64_t{1} << SRB_STATUS_BUSY);
    return (kPlain >> SRB_STATUS(srb_status)) & 1;
}

class Verifier : public ViolationSink {
public:
    using Handler = std::function<void(const std::string& rule, const std::string& detail)>;

    Verifier();

    // Replaces the handler; returns the one that was in place. An empty
    // handler keeps the violation in the list only.
    Handler set_handler(Handler handler);

    // Records a violation and calls the handler. Device models report here too.
    void violation(const std::string& rule, const std::string& detail) override;

    std::vector<Violation> violations() const;
    size_t count(const std::string& rule) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Violation> violations_;
    Handler handler_;
};

}  // namespace zsim
