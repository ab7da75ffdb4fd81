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
#include <mutex>
#include <string>
#include <vector>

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

// True when `srb_status`, with the two qualifier bits (queue frozen, autosense
// valid) masked off, is one of the port driver's request status values.
// Pending (0) counts as one; the completion check refuses it separately.
bool IsInterfaceStatus(uint8_t srb_status);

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
