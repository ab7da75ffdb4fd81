// The port driver's record of one adapter's requests: what the request path
// leaves out of line.

#include "sim/request_tracker.h"

#include <stdexcept>

namespace zsim {

namespace {

// Builds and grows the SRB table, records completions, and gives readers locked snapshots. start()
// reaches add(), and finish() reaches record(), with the lock already held, so neither may take
// it; the readers lock for themselves. The size starts here and only doubles, staying the power of
// two that mask_ needs.
constexpr size_t kFirstTableSize = 64;

}  // namespace

RequestTracker::RequestTracker(bool keep_history, Observer observer, void* context)
    : keep_history_(keep_history),
      records_(keep_history || observer != nullptr),
      observer_(observer),
      observer_context_(context) {
    // Never empty, so that a lookup needs no test for it.
    table_.assign(kFirstTableSize, Entry{nullptr, 0, 0, 0, State::Idle});
    mask_ = kFirstTableSize - 1;
    // 64 slots give 6 trailing zeros, so the shift is 58 and the hash's top 6 bits pick the slot.
    shift_ = SlotShift(unsigned(__builtin_ctzll(kFirstTableSize)));
}

// Thrown before start() changes the entry; unwinding releases the lock.
void RequestTracker::AlreadyOutstanding() {
    throw std::logic_error("the request is already outstanding");
}

size_t RequestTracker::add(SCSI_REQUEST_BLOCK* srb, size_t slot) {
    // At most half full, so that every probe ends soon at an empty slot.
    if ((used_ + 1) * 2 > table_.size()) {
        // The 33rd SRB gives 66 > 64 and doubles the table to 128. Entries move whole, keeping
        // state and start number, but slot numbers returned earlier may go stale.
        std::vector<Entry> old = std::move(table_);
        table_.assign(old.size() * 2, Entry{nullptr, 0, 0, 0, State::Idle});
        mask_ = table_.size() - 1;
        shift_ = SlotShift(unsigned(__builtin_ctzll(table_.size())));
        for (const Entry& entry : old) {
            if (entry.srb != nullptr) {
                table_[slot_of(entry.srb)] = entry;
            }
        }
        // The caller's slot was probed in the old table.
        slot = slot_of(srb);
    }
    table_[slot] = Entry{srb, 0, 0, 0, State::Idle};
    ++used_;
    return slot;
}

void RequestTracker::record(SCSI_REQUEST_BLOCK* srb, bool by_complete_request) {
    if (keep_history_) {
        keep_history(srb, by_complete_request);
    }
    if (observer_ != nullptr) {
        observer_(observer_context_, srb);
    }
}

void RequestTracker::keep_history(SCSI_REQUEST_BLOCK* srb, bool by_complete_request) {
    // Copied now, since the SRB may be started again once the lock is released.
    completions_.push_back(
        {srb, srb->SrbStatus, srb->ScsiStatus, srb->DataTransferLength, by_complete_request});
}

std::vector<SCSI_REQUEST_BLOCK*> RequestTracker::outstanding() const {
    std::lock_guard lock(lock_);
    std::vector<const Entry*> entries;
    for (const Entry& entry : table_) {
        // Empty slots are Idle too, so no null SRB gets through.
        if (entry.state != State::Idle) {
            entries.push_back(&entry);
        }
    }
    // Table order is hash order; start numbers restore the sequence.
    std::sort(entries.begin(), entries.end(),
              [](const Entry* a, const Entry* b) { return a->started < b->started; });
    std::vector<SCSI_REQUEST_BLOCK*> result;
    result.reserve(entries.size());
    for (const Entry* entry : entries) {
        result.push_back(entry->srb);
    }
    return result;
}

std::vector<Completion> RequestTracker::completions() const {
    std::lock_guard lock(lock_);
    return completions_;
}

uint64_t RequestTracker::completion_count() const {
    std::lock_guard lock(lock_);
    return completion_count_;
}

}  // namespace zsim
