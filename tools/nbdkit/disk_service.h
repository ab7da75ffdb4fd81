// The bench machine as a block service: brought up as `zetrosim run` brings
// it up (DriverEntry, discovery, start-up, then, with the interrupt routine
// on its own thread, a bus scan), its disks served one request at a time per
// calling thread. A read or write becomes READ/WRITE CDBs through
// ZetroStartIo, split at the transfer limit the port configuration reports;
// a flush becomes SYNCHRONIZE CACHE. The driver's interrupt routine
// completes them (full duplex: on the requesters' threads and on the
// interrupt thread, below).
//
// Data moves between the caller's buffer and a request slot's own DMA
// buffer, scattered over pages placed apart in physical memory, so that the
// driver builds real scatter/gather lists.
//
// A requester takes its command's completion itself where it can: with the
// line up after the start, it runs the interrupt routine on its own thread
// (under the interrupt lock, at the device's level, as any processor may),
// unless another thread runs it already, whose hand-back then marks the
// request done; the requester sleeps only when its completion is not on its
// way (held, delayed, or the request queued by the port driver). The
// interrupt thread takes whatever the requesters leave, and sleeps between
// polls while it finds nothing. With the bench's fast paths off
// (ZETRO_SLOW_PATHS=1) every completion is left to the interrupt thread.
//
// Completions are immediate in virtual time. Virtual time moves only for a
// request that is late: then, while the controller has nothing left for the
// interrupt thread, to the port driver's next due work when the request
// waits in its queue (a retry after a BUSY answer, a pause), else in growing
// steps towards the port driver's request timeout, counted from the
// request's hand-over to the driver and reached after 17 looks 5 ms apart
// (at least 85 ms of real time), at which the bus is reset as the port
// driver would reset it. A BUSY answer is retried by the port driver alone;
// what it hands back is the request's outcome.
//
// Thread-safe: any number of threads may call read(), write() and flush() at
// once; they submit through the bench's start-I/O serialisation, and the
// controller carries out each command once its requester has let go of the
// start-I/O lock (the adapter's concurrent starts), so that the commands of
// several requesters run at once.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/fast_paths.h"
#include "tools/nbdkit/free_slots.h"
#include "tools/nbdkit/scsi_commands.h"
#include "tools/nbdkit/service_options.h"
#include "tools/zetrosim/life.h"
#include "tools/zetrosim/sim_machine.h"

namespace zsim::nbd {

struct ServedDisk {
    unsigned target = 0;
    uint64_t size_bytes = 0;
    uint32_t block_size = 0;
    bool fua = false;          // MODE SENSE: DPOFUA, the disk honours the FUA bit
    bool write_cache = false;  // MODE SENSE caching page: WCE
    bool read_only = false;    // an image the server may only read
    std::string source;        // the image's path, or "memory"
};

// What the service has done, for the report.
struct ServiceCounters {
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t flushes = 0;
    uint64_t fua_writes = 0;
    uint64_t bytes_read = 0;
    uint64_t bytes_written = 0;
    uint64_t commands = 0;  // SCSI commands started (the port driver's retries are its own)
    uint64_t failed = 0;    // requests answered with an error
    uint64_t unserved = 0;  // of them, requests the driver took and could not serve
    // The port driver's: BUSY answers of the driver, how many it started
    // again after a pause, how many it handed back BUSY after its last retry.
    uint64_t busy_answers = 0;
    uint64_t busy_retries = 0;
    uint64_t busy_exhausted = 0;
    uint64_t bus_resets = 0;
    uint64_t garbage_injected = 0;
    uint64_t driver_ns = 0;   // from each command's start to its completion
    uint64_t request_ns = 0;  // inside read(), write() and flush()
};

class DiskService {
public:
    // Brings the machine up; nullptr with `error` set when a disk cannot be
    // made or the driver does not come up.
    static std::unique_ptr<DiskService> Start(const ServiceOptions& options, std::string& error);
    // Whether every image opens, before anything is brought up; false with
    // `error` set for the first that does not.
    static bool CheckImages(const ServiceOptions& options, std::string& error);
    ~DiskService();
    DiskService(const DiskService&) = delete;
    DiskService& operator=(const DiskService&) = delete;

    const std::vector<ServedDisk>& disks() const { return disks_; }
    const ServedDisk* disk(unsigned target) const;
    // Bytes one command moves at most.
    uint32_t transfer_limit() const { return transfer_limit_; }
    // What bring-up and the bus scan reported, one line each.
    const std::vector<cli::LifeStep>& steps() const { return steps_; }

    // `offset` and `count` must be multiples of the disk's block size and
    // lie inside it (EINVAL, ENOSPC otherwise).
    Verdict read(unsigned target, void* buffer, uint32_t count, uint64_t offset);
    Verdict write(unsigned target, const void* buffer, uint32_t count, uint64_t offset, bool fua);
    Verdict flush(unsigned target);

    // Called on the thread that found it, for each violation the verifier
    // records. From the first one on, every request fails with EIO: what the
    // driver does after breaking a rule is not data a client may trust.
    void on_violation(std::function<void(const std::string& rule, const std::string& detail)> callback);
    bool violated() const { return violated_.load(); }

    // Lets the controller deliver what it still holds, waits for the
    // interrupt thread to take it and stops the thread. No request may run
    // during or after it.
    void stop();
    // The trace file (trace=FILE) has failed a write: a full disk, say.
    bool trace_failed() const { return trace_ != nullptr && std::ferror(trace_) != 0; }
    // Flushes and closes the trace file; false when a write failed. After
    // stop().
    bool close_trace();
    ServiceCounters counters() const;
    std::vector<Violation> violations() const;
    // The report: what was served, what failed and why, what the driver
    // dropped, and the verifier's findings.
    std::string report() const;

    cli::SimMachine& sim() { return *sim_; }

private:
    struct IoSlot;
    struct Completed {
        UCHAR srb_status = 0;
        UCHAR scsi_status = 0;
        uint32_t moved = 0;
        std::array<uint8_t, cli::kSenseBufferSize> sense{};
    };

    explicit DiskService(const ServiceOptions& options);
    bool bring_up(std::string& error);
    bool probe_disk(unsigned target, ServedDisk& disk, std::string& error);
    Verdict check_range(unsigned target, uint32_t count, uint64_t offset, const ServedDisk*& disk) const;
    IoSlot& acquire();
    void release(IoSlot& io);
    // A slot taken for one command, given back however the command ends
    // (an exception included: the host out of memory).
    struct HeldSlot {
        DiskService& service;
        IoSlot& io;
        explicit HeldSlot(DiskService& owner) : service(owner), io(owner.acquire()) {}
        ~HeldSlot() { service.release(io); }
        HeldSlot(const HeldSlot&) = delete;
        HeldSlot& operator=(const HeldSlot&) = delete;
    };
    Completed execute(IoSlot& io, unsigned target, const Cdb& cdb, bool data_in, uint32_t length);
    void wait(IoSlot& io, uint64_t command);
    // Runs the interrupt routine here while the line is up and no other
    // thread runs it; false when it made no call (or requesters do not take
    // their own interrupts).
    bool take_interrupts();
    void nudge(IoSlot& io, uint64_t command, unsigned& late_looks, uint64_t& handed_seen);
    void inject_controller_faults();
    // A request answered with an error; `reached_driver` when its commands
    // went to the driver (not refused for its range or a violation before).
    void count_failure(const Verdict& verdict, const char* what, unsigned target, uint64_t offset,
                       uint32_t count, bool reached_driver);
    Verdict violation_verdict() const;

    ServiceOptions options_;
    std::unique_ptr<cli::SimMachine> sim_;
    FILE* trace_ = nullptr;
    std::vector<cli::LifeStep> steps_;
    std::vector<ServedDisk> disks_;
    uint32_t transfer_limit_ = 0;

    void completed(const SCSI_REQUEST_BLOCK* srb);

    std::vector<std::unique_ptr<IoSlot>> slots_;
    // The slot of each request, found by the request's address alone: once
    // the port driver has taken a request back, its submitter may reuse it,
    // so completed() never reads it. Filled during bring-up and never
    // changed after slots_published_ (read without a lock from then on).
    std::unordered_map<const SCSI_REQUEST_BLOCK*, IoSlot*> slot_by_request_;
    std::atomic<bool> slots_published_{false};
    // Requesters run the interrupt routine themselves (the fast paths on).
    const bool take_own_interrupts_ = FastPaths();
    // Free slots, the longest free first: a record goes back to work as late
    // as it can, so a stray late or duplicated completion for its last
    // request is most likely dropped before the record is marked again.
    FreeSlots<IoSlot*> free_;

    std::mutex reset_mutex_;  // one bus reset at a time
    std::mutex random_mutex_;
    std::mt19937_64 random_;
    double garbage_rate_ = 0;

    struct AtomicCounters {
        std::atomic<uint64_t> reads{0}, writes{0}, flushes{0}, fua_writes{0}, bytes_read{0}, bytes_written{0},
            commands{0}, failed{0}, unserved{0}, bus_resets{0}, garbage_injected{0}, driver_ns{0},
            request_ns{0};
    };
    AtomicCounters counters_;
    mutable std::mutex failures_mutex_;
    std::vector<std::pair<std::string, uint64_t>> failures_;  // detail without the byte counts -> count
    std::vector<std::string> unserved_;                       // the first requests that could not be served
    bool settled_ = true;                                     // stop() found the driver holding nothing
    HeldState held_after_stop_;
    bool stopped_ = false;
    std::atomic<bool> violated_{false};
};

}  // namespace zsim::nbd
