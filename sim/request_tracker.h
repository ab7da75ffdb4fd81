// The port driver's record of one adapter's requests: which are outstanding,
// in the order they were started, and every completion in the order it came.
//
// A request is known by its SRB's address. Each SRB ever started keeps one
// entry in an open-addressing table, so that starting and completing a
// request cost a hash probe under one spin lock, however many requests are
// outstanding. An entry holds its state and the number of its last start:
// the order of the outstanding requests is read from those numbers when it
// is asked for (outstanding(), complete_matching()), so that the request
// path keeps no list in order. An SRB completed while not outstanding is
// "completed twice" when it has been started before and "never started"
// otherwise.
//
// Starting, handing to HwStartIo and completing are the request path: they
// are defined here, so that the port driver's calls compile to the probe and
// the update; what a new SRB or a kept history needs is out of line.
//
// Thread-safe: requests start and complete on several threads at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/storport.h"
#include "sim/slot_hash.h"
#include "sim/spin_lock.h"

namespace zsim {

struct Completion {
    SCSI_REQUEST_BLOCK* srb = nullptr;
    UCHAR srb_status = 0;
    UCHAR scsi_status = 0;
    ULONG data_transfer_length = 0;
    bool by_complete_request = false;  // completed by StorPortCompleteRequest
};

class RequestTracker {
public:
    enum class Outcome { Completed, Requeued, Twice, NeverStarted };

    // Told of every completion as it is recorded, with the tracker's lock
    // held: it must not call back into the tracker or the port driver.
    using Observer = void (*)(void* context, SCSI_REQUEST_BLOCK* srb);

    explicit RequestTracker(bool keep_history = true, Observer observer = nullptr, void* context = nullptr);

    // Marks `srb` outstanding, after every request outstanding now. Throws
    // std::logic_error when it already is. Returns its entry, for
    // handed_to_start_io.
    uint32_t start(SCSI_REQUEST_BLOCK* srb) {
        std::lock_guard lock(lock_);
        size_t at = slot_of(srb);
        if (table_[at].srb == nullptr) [[unlikely]] {
            at = add(srb, at);
        } else if (table_[at].state != State::Idle) [[unlikely]] {
            AlreadyOutstanding();
        }
        Entry& entry = table_[at];
        entry.state = State::Queued;
        entry.started = next_start_++;
        entry.busy_retries = 0;
        return static_cast<uint32_t>(at);
    }

    // `srb` is handed to HwStartIo now (the caller holds the start-I/O lock):
    // from here on it is the miniport's, and complete_matching may complete
    // it. Before, it waits in the port driver's queue, which a bus reset does
    // not complete.
    // `entry` is what start() returned for it; an entry that no longer names
    // `srb` (the table grew since) is looked up again.
    // `now_ns` is the virtual time of the hand-over: the request's timeout
    // runs from there (handed_at).
    void handed_to_start_io(SCSI_REQUEST_BLOCK* srb, uint32_t entry, uint64_t now_ns) {
        std::lock_guard lock(lock_);
        Entry& found = entry <= mask_ && table_[entry].srb == srb ? table_[entry] : table_[slot_of(srb)];
        if (found.srb == srb && found.state == State::Queued) {
            found.state = State::InStartIo;
            found.handed_ns = now_ns;
        }
    }

    // When `srb` was last handed to HwStartIo, in virtual ns, while it is the
    // miniport's; false (and `*ns` untouched) while it waits in the port
    // driver's queue or is not outstanding.
    bool handed_at(const SCSI_REQUEST_BLOCK* srb, uint64_t* ns) const {
        std::lock_guard lock(lock_);
        const Entry& entry = table_[slot_of(srb)];
        if (entry.srb != srb || entry.state != State::InStartIo) {
            return false;
        }
        *ns = entry.handed_ns;
        return true;
    }

    // The miniport completed `srb`: when it is outstanding, it no longer is,
    // and what it holds now is recorded as its completion; `status` gets its
    // SrbStatus, read while it was still outstanding (from then on, whoever
    // started it may start it again). An SRB that is not outstanding is not read.
    // An outstanding request answered SRB_STATUS_BUSY that has been retried
    // fewer than `busy_limit` times since it was started goes back to the
    // port driver's queue instead (Requeued: Queued again, so that a bus
    // reset no longer completes it); its retry is counted.
    // `busy_limit` is read only for a BUSY answer.
    Outcome complete(SCSI_REQUEST_BLOCK* srb, UCHAR* status, const unsigned& busy_limit) {
        std::lock_guard lock(lock_);
        Entry& entry = table_[slot_of(srb)];
        if (entry.srb == nullptr) {
            return Outcome::NeverStarted;
        }
        if (entry.state == State::Idle) {
            return Outcome::Twice;
        }
        *status = srb->SrbStatus;
        if (*status == SRB_STATUS_BUSY && entry.busy_retries < busy_limit) [[unlikely]] {
            ++entry.busy_retries;
            entry.state = State::Queued;
            return Outcome::Requeued;
        }
        finish(entry, false);
        return Outcome::Completed;
    }
    Outcome complete(SCSI_REQUEST_BLOCK* srb, UCHAR* status) {
        static constexpr unsigned kNoRetries = 0;
        return complete(srb, status, kNoRetries);
    }

    // Completes, oldest first, every outstanding request handed to HwStartIo
    // that `match` accepts, storing `status` in each first. Returns how many
    // it completed.
    template <typename Match>
    size_t complete_matching(Match match, UCHAR status) {
        std::lock_guard lock(lock_);
        std::vector<Entry*> matching;
        for (Entry& entry : table_) {
            if (entry.state == State::InStartIo && match(*entry.srb)) {
                matching.push_back(&entry);
            }
        }
        std::sort(matching.begin(), matching.end(),
                  [](const Entry* a, const Entry* b) { return a->started < b->started; });
        for (Entry* entry : matching) {
            entry->srb->SrbStatus = status;
            finish(*entry, true);
        }
        return matching.size();
    }

    std::vector<SCSI_REQUEST_BLOCK*> outstanding() const;  // in start order
    std::vector<Completion> completions() const;           // empty without a history
    uint64_t completion_count() const;                     // with or without a history

private:
    enum class State : uint8_t {
        Idle,       // not outstanding: completed, or an empty slot
        Queued,     // started, not yet handed to HwStartIo
        InStartIo,  // handed to HwStartIo since it was last started
    };
    // One slot of the table: an SRB ever started, or an empty slot (null
    // SRB, Idle).
    struct Entry {
        SCSI_REQUEST_BLOCK* srb;
        uint64_t started;       // number of its last start, counted from 0
        uint64_t handed_ns;     // virtual time of its last hand-over to HwStartIo
        uint16_t busy_retries;  // BUSY answers retried since its last start
        State state;
    };
    static constexpr unsigned kSrbAlignmentBits = 3;  // SRBs are at least 8-byte aligned

    // Called with the lock held. Slot of `srb`, or the empty slot where it
    // would go. A null SRB stops at the first empty slot: it is never found.
    size_t slot_of(const SCSI_REQUEST_BLOCK* srb) const {
        const uint64_t key = reinterpret_cast<uintptr_t>(srb) >> kSrbAlignmentBits;
        size_t slot = FibonacciSlot(key, shift_);
        while (table_[slot].srb != srb && table_[slot].srb != nullptr) {
            slot = (slot + 1) & mask_;
        }
        return slot;
    }
    // Called with the lock held: enters `srb`, which is not in the table, at
    // `slot` (where slot_of found no entry for it), growing the table first
    // when it would be more than half full. Returns its slot.
    size_t add(SCSI_REQUEST_BLOCK* srb, size_t slot);
    // Called with the lock held: an outstanding entry is completed.
    void finish(Entry& entry, bool by_complete_request) {
        entry.state = State::Idle;
        ++completion_count_;
        if (records_) [[unlikely]] {
            record(entry.srb, by_complete_request);
        }
    }
    // Called with the lock held: keeps the history and tells the observer
    // (which reads neither the tracker nor its history).
    void record(SCSI_REQUEST_BLOCK* srb, bool by_complete_request);
    // Called with the lock held: the completion goes into the history. Out
    // of line, so that record() without a history saves no registers.
    [[gnu::noinline]] void keep_history(SCSI_REQUEST_BLOCK* srb, bool by_complete_request);
    [[noreturn, gnu::cold, gnu::noinline]] static void AlreadyOutstanding();

    mutable SpinLock lock_;
    const bool keep_history_;
    const bool records_;  // an observer or a history: record() has work
    const Observer observer_;
    void* const observer_context_;
    std::vector<Entry> table_;  // size a power of two, never more than half full
    size_t mask_ = 0;           // table_.size() - 1
    unsigned shift_ = 64;       // SlotShift of log2(table_.size()) (sim/slot_hash.h)
    size_t used_ = 0;           // slots that hold an SRB
    uint64_t next_start_ = 0;
    std::vector<Completion> completions_;
    uint64_t completion_count_ = 0;
};

}  // namespace zsim
