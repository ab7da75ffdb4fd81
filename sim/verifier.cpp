// The bench's verifier: keeps every violation and hands it to the handler.

#include "sim/verifier.h"

#include <algorithm>
#include <cstdio>

#include "platform/storport.h"

namespace zsim {

namespace {

constexpr uint8_t kInterfaceStatuses[] = {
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
};

void PrintToStderr(const std::string& rule, const std::string& detail) {
    std::fprintf(stderr, "verifier: %s: %s\n", rule.c_str(), detail.c_str());
}

}  // namespace

bool IsInterfaceStatus(uint8_t srb_status) {
    const uint8_t bare = SRB_STATUS(srb_status);
    return std::find(std::begin(kInterfaceStatuses), std::end(kInterfaceStatuses), bare) !=
           std::end(kInterfaceStatuses);
}

Verifier::Verifier() : handler_(PrintToStderr) {}

Verifier::Handler Verifier::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    Handler previous = std::move(handler_);
    handler_ = std::move(handler);
    return previous;
}

void Verifier::violation(const std::string& rule, const std::string& detail) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        violations_.push_back({rule, detail});
        handler = handler_;
    }
    if (handler) {
        handler(rule, detail);
    }
}

std::vector<Violation> Verifier::violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

size_t Verifier::count(const std::string& rule) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(violations_.begin(), violations_.end(),
                                             [&](const Violation& v) { return v.rule == rule; }));
}

void Verifier::clear() {
    std::lock_guard lock(mutex_);
    violations_.clear();
}

}  // namespace zsim
