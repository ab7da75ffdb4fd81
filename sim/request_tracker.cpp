// The port driver's record of one adapter's requests.

#include "sim/request_tracker.h"

#include <mutex>
#include <stdexcept>

namespace zsim {

namespace {

constexpr size_t kFirstIndexSize = 64;
constexpr uint64_t kHashMultiplier = 0x9E3779B97F4A7C15ull;  // 2^64 / golden ratio
constexpr unsigned kSrbAlignmentBits = 3;                    // SRBs are at least 8-byte aligned

size_t Hash(const SCSI_REQUEST_BLOCK* srb, size_t mask) {
    const uint64_t key = reinterpret_cast<uintptr_t>(srb) >> kSrbAlignmentBits;
    return static_cast<size_t>((key * kHashMultiplier) >> 32) & mask;
}

// Out of line: starting a request is the request path.
[[noreturn, gnu::cold, gnu::noinline]] void AlreadyOutstanding() {
    throw std::logic_error("the request is already outstanding");
}

}  // namespace

size_t RequestTracker::slot_of(const SCSI_REQUEST_BLOCK* srb) const {
    const size_t mask = index_.size() - 1;
    size_t slot = Hash(srb, mask);
    while (index_[slot] != kNone && entries_[index_[slot]].srb != srb) {
        slot = (slot + 1) & mask;
    }
    return slot;
}

uint32_t RequestTracker::find(const SCSI_REQUEST_BLOCK* srb) const {
    return index_.empty() ? kNone : index_[slot_of(srb)];
}

uint32_t RequestTracker::add(SCSI_REQUEST_BLOCK* srb) {
    // At most half full, so that every probe ends soon at an empty slot.
    if ((entries_.size() + 1) * 2 > index_.size()) {
        std::vector<uint32_t> old = std::move(index_);
        index_.assign(old.empty() ? kFirstIndexSize : old.size() * 2, kNone);
        for (uint32_t entry : old) {
            if (entry != kNone) {
                index_[slot_of(entries_[entry].srb)] = entry;
            }
        }
    }
    const auto at = static_cast<uint32_t>(entries_.size());
    entries_.push_back({srb, State::Completed, false, kNone, kNone});
    index_[slot_of(srb)] = at;
    return at;
}

uint32_t RequestTracker::start(SCSI_REQUEST_BLOCK* srb) {
    std::lock_guard lock(lock_);
    uint32_t at = find(srb);
    if (at == kNone) {
        at = add(srb);
    } else if (entries_[at].state == State::Outstanding) {
        AlreadyOutstanding();
    }
    Entry& entry = entries_[at];
    entry.state = State::Outstanding;
    entry.in_start_io = false;
    entry.previous = tail_;
    entry.next = kNone;
    if (tail_ == kNone) {
        head_ = at;
    } else {
        entries_[tail_].next = at;
    }
    tail_ = at;
    return at;
}

void RequestTracker::handed_to_start_io(SCSI_REQUEST_BLOCK* srb, uint32_t entry) {
    std::lock_guard lock(lock_);
    const uint32_t at = entry < entries_.size() && entries_[entry].srb == srb ? entry : find(srb);
    if (at != kNone && entries_[at].state == State::Outstanding) {
        entries_[at].in_start_io = true;
    }
}

void RequestTracker::finish(uint32_t at, bool by_complete_request) {
    Entry& entry = entries_[at];
    if (entry.previous == kNone) {
        head_ = entry.next;
    } else {
        entries_[entry.previous].next = entry.next;
    }
    if (entry.next == kNone) {
        tail_ = entry.previous;
    } else {
        entries_[entry.next].previous = entry.previous;
    }
    entry.state = State::Completed;
    entry.previous = kNone;
    entry.next = kNone;
    ++completion_count_;
    if (observer_ != nullptr) {
        observer_(observer_context_, entry.srb);
    }
    if (keep_history_) {
        const SCSI_REQUEST_BLOCK& srb = *entry.srb;
        completions_.push_back(
            {entry.srb, srb.SrbStatus, srb.ScsiStatus, srb.DataTransferLength, by_complete_request});
    }
}

RequestTracker::Outcome RequestTracker::complete(SCSI_REQUEST_BLOCK* srb, UCHAR* status) {
    std::lock_guard lock(lock_);
    const uint32_t at = find(srb);
    if (at == kNone) {
        return Outcome::NeverStarted;
    }
    if (entries_[at].state != State::Outstanding) {
        return Outcome::Twice;
    }
    *status = srb->SrbStatus;
    finish(at, false);
    return Outcome::Completed;
}

std::vector<SCSI_REQUEST_BLOCK*> RequestTracker::outstanding() const {
    std::lock_guard lock(lock_);
    std::vector<SCSI_REQUEST_BLOCK*> result;
    for (uint32_t at = head_; at != kNone; at = entries_[at].next) {
        result.push_back(entries_[at].srb);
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
