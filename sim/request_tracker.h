// The port driver's record of one adapter's requests: which are outstanding,
// in the order they were started, and every completion in the order it came.
//
// A request is known by its SRB's address. Each SRB ever started keeps one
// entry, found through an open-addressing index, so that starting and
// completing a request cost a hash probe under one spin lock, however many
// requests are outstanding; the outstanding ones are linked in start order.
// An SRB completed while not outstanding is "completed twice" when it has
// been started before and "never started" otherwise.
//
// Thread-safe: requests start and complete on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/storport.h"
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
    enum class Outcome { Completed, Twice, NeverStarted };

    // Told of every completion as it is recorded, with the tracker's lock
    // held: it must not call back into the tracker or the port driver.
    using Observer = void (*)(void* context, SCSI_REQUEST_BLOCK* srb);

    explicit RequestTracker(bool keep_history = true, Observer observer = nullptr, void* context = nullptr)
        : keep_history_(keep_history), observer_(observer), observer_context_(context) {}

    // Marks `srb` outstanding, after every request outstanding now. Throws
    // std::logic_error when it already is. Returns its entry, for
    // handed_to_start_io.
    uint32_t start(SCSI_REQUEST_BLOCK* srb);
    // `srb` is handed to HwStartIo now (the caller holds the start-I/O lock):
    // from here on it is the miniport's, and complete_matching may complete
    // it. Before, it waits in the port driver's queue, which a bus reset does
    // not complete.
    // `entry` is what start() returned for it; an entry that no longer names
    // `srb` is looked up again.
    void handed_to_start_io(SCSI_REQUEST_BLOCK* srb, uint32_t entry);

    // The miniport completed `srb`: when it is outstanding, it no longer is,
    // and what it holds now is recorded as its completion; `status` gets its
    // SrbStatus, read while it was still outstanding (from then on, whoever
    // started it may start it again). An SRB that is not outstanding is not read.
    Outcome complete(SCSI_REQUEST_BLOCK* srb, UCHAR* status);

    // Completes, oldest first, every outstanding request handed to HwStartIo
    // that `match` accepts, storing `status` in each first. Returns how many
    // it completed.
    template <typename Match>
    size_t complete_matching(Match match, UCHAR status) {
        std::lock_guard lock(lock_);
        size_t done = 0;
        for (uint32_t at = head_; at != kNone;) {
            Entry& entry = entries_[at];
            const uint32_t next = entry.next;
            if (entry.in_start_io && match(*entry.srb)) {
                entry.srb->SrbStatus = status;
                finish(at, true);
                ++done;
            }
            at = next;
        }
        return done;
    }

    std::vector<SCSI_REQUEST_BLOCK*> outstanding() const;
    std::vector<Completion> completions() const;  // empty without a history
    uint64_t completion_count() const;            // with or without a history

private:
    static constexpr uint32_t kNone = UINT32_MAX;
    enum class State : uint8_t { Outstanding, Completed };
    struct Entry {
        SCSI_REQUEST_BLOCK* srb;
        State state;
        bool in_start_io;   // handed to HwStartIo since it was last started
        uint32_t previous;  // outstanding list, start order
        uint32_t next;
    };

    // Called with the lock held. Slot of `srb` in index_, or the empty slot
    // where it would go.
    size_t slot_of(const SCSI_REQUEST_BLOCK* srb) const;
    // Called with the lock held. Entry of `srb`, kNone when it has none.
    uint32_t find(const SCSI_REQUEST_BLOCK* srb) const;
    // Called with the lock held: a new entry for `srb`, indexed.
    uint32_t add(SCSI_REQUEST_BLOCK* srb);
    // Called with the lock held: unlinks an outstanding entry and records it.
    void finish(uint32_t at, bool by_complete_request);

    mutable SpinLock lock_;
    const bool keep_history_;
    const Observer observer_;
    void* const observer_context_;
    std::vector<Entry> entries_;
    std::vector<uint32_t> index_;  // entry numbers; kNone marks an empty slot; size a power of two
    uint32_t head_ = kNone;
    uint32_t tail_ = kNone;
    std::vector<Completion> completions_;
    uint64_t completion_count_ = 0;
};

}  // namespace zsim
