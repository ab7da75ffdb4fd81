/*
 * Takes one simulated machine with its storage driver through a whole adapter life: bring-up, bus
 * scan, a first workload, an event round trip, an identify, a stop and restart, and a second
 * workload. What each stage finds becomes a LifeStep holding a line of text, named fields and a
 * verdict, and the recorder can print it live as it is stored. Stages mostly note a failure and
 * carry on; a failed bring-up or a stop request ends the run early. Each way out goes through one
 * closing routine, which gathers the driver's counters and turns failed steps, phase statistics
 * and verifier violations into the report's failure lines. In full duplex an interrupt thread runs
 * beside the stages, and it is halted around the adapter stop and before the final counters are
 * read.
 */
#include "tools/zetrosim/life.h"

#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

#include "driver/management/event_pool.h"
#include "driver/management/management.h"
#include "driver/management/pass_through.h"
#include "sim/format.h"
#include "sim/scsi.h"

namespace zsim::cli {

namespace {

using scsi::kInquiry;
using scsi::kModeSense6;
using scsi::kReadCapacity10;
using scsi::kReportLuns;
constexpr uint8_t kAllPages = 0x3F;
constexpr uint32_t kInquiryLength = 36;
// Room for the 8-byte list header and one 8-byte LUN entry, so one LUN is the most this buffer can
// describe in full.
constexpr uint32_t kReportLunsLength = 16;
constexpr uint32_t kCapacityLength = 8;
constexpr uint32_t kCapacity10TooLarge = 0xFFFFFFFF;
constexpr uint8_t kCapacity16Length = 32;
// The length travels in a single byte of the six-byte command, so it cannot grow past 255.
constexpr uint32_t kModeSenseLength = 192;
// The three text fields lie back to back in the INQUIRY data: 8 + 8 = 16, 16 + 16 = 32, and 32 + 4
// = 36, which is exactly kInquiryLength. A shorter request would cut the revision.
constexpr size_t kVendorOffset = 8;
constexpr size_t kVendorLength = 8;
constexpr size_t kProductOffset = 16;
constexpr size_t kProductLength = 16;
constexpr size_t kRevisionOffset = 32;
constexpr size_t kRevisionLength = 4;
// Has to match the number of parameter bytes Identify sends, because the position of the returned
// data is computed from it.
constexpr uint32_t kIdentifyParamLength = 1;
// Virtual time moved per step while waiting for the event, 10 microseconds.
constexpr uint64_t kEventLatencyNs = 10'000;

// Reads a big-endian field, the order SCSI data uses: 00 00 02 00 gives 512. Data too short for
// the field gives 0, so a failed command with no data can still be formatted; callers must judge
// success by the status, not by the value.
uint32_t Be32(const std::vector<uint8_t>& data, size_t offset) {
    if (data.size() < offset + 4) {
        return 0;
    }
    // The bytes are widened to unsigned before the shift; as a plain int, a top byte of 80h or
    // more would be shifted into the sign bit.
    return static_cast<uint32_t>(data[offset]) << 24 | static_cast<uint32_t>(data[offset + 1]) << 16 |
           static_cast<uint32_t>(data[offset + 2]) << 8 | data[offset + 3];
}

// For fields of the driver's control structures, which are in host order on a little-endian
// machine. Short data gives 0, which for a ReturnCode looks the same as a real 0, so callers check
// the request status as well or expect a nonzero code.
uint32_t Le32(const std::vector<uint8_t>& data, size_t offset) {
    if (data.size() < offset + 4) {
        return 0;
    }
    uint32_t value;
    // Copied rather than read through a cast pointer, since the offset need not be aligned for a
    // 32-bit load.
    std::memcpy(&value, data.data() + offset, sizeof(value));
    return value;
}

// Makes a fixed-width device field printable. It stops at the end of the data, so missing data
// gives a shorter or empty string. Bytes outside printable ASCII turn into dots, and the space
// padding is cut from the end only; zero padding therefore shows as dots and stays.
std::string Ascii(const std::vector<uint8_t>& data, size_t offset, size_t length) {
    std::string text;
    for (size_t i = offset; i < offset + length && i < data.size(); ++i) {
        text += (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '.';
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

std::string SizeText(uint64_t bytes) {
    // GiB is used for exact multiples only, so no fraction is hidden: 2^31 bytes print as "2 GiB",
    // but 1.5 GiB prints as "1536.0 MiB".
    if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0) {
        return Format("%" PRIu64 " GiB", bytes >> 30);
    }
    if (bytes >= (1ull << 20)) {
        return Format("%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    }
    return Format("%" PRIu64 " bytes", bytes);
}

const char* LinkSpeedText(unsigned speed) {
    switch (speed) {
        case 1:
            return "2.5 GT/s";
        case 2:
            return "5.0 GT/s";
        case 3:
            return "8.0 GT/s";
        case 4:
            return "16.0 GT/s";
        case 5:
            return "32.0 GT/s";
        default:
            return "unknown speed";
    }
}

// Keeps a reference to the caller's vector, which must outlive the recorder. With a null stream
// the steps are stored without being printed.
class Recorder {
public:
    Recorder(std::vector<LifeStep>& steps, FILE* live) : steps_(steps), live_(live) {}
    void add(LifeStep step) {
        if (live_ != nullptr) {
            std::fprintf(live_, "  %-26s %s%s\n", step.name.c_str(), step.detail.c_str(),
                         step.ok ? "" : "  [FAILED]");
            // Flushed per step so that the line is visible while the next stage, possibly a long
            // workload, is still running.
            std::fflush(live_);
        }
        // Moved only after printing, as the move takes the strings the print uses.
        steps_.push_back(std::move(step));
    }
    void add(const std::vector<LifeStep>& steps) {
        for (const LifeStep& step : steps) {
            add(step);
        }
    }

private:
    std::vector<LifeStep>& steps_;
    FILE* live_;
};

}  // namespace

// Runs the three start-up calls in the order the port driver makes them and gives up at the first
// that fails, since each needs the one before. The failing call's step is still appended, so the
// last entry tells where it stopped.
bool BringUp(SimMachine& sim, std::vector<LifeStep>& steps) {
    const NTSTATUS status = sim.load();
    const size_t registrations = sim.machine().port().registrations().size();
    steps.push_back(
        LifeStep{"DriverEntry",
                 Format("0x%08" PRIx32 ", %zu registrations", static_cast<uint32_t>(status), registrations),
                 status == STATUS_SUCCESS}
            .number("status", static_cast<uint32_t>(status))
            .number("registrations", registrations));
    if (status != STATUS_SUCCESS) {
        return false;
    }
    const ULONG found = sim.find();
    // Fetched before the result is checked, but followed only when the adapter was found: the
    // formatting below evaluates just the chosen arm, and the extra fields sit behind the same
    // test.
    const DeviceExtension* record = sim.record();
    const bool found_ok = found == SP_RETURN_FOUND;
    LifeStep step{"ZetroFindAdapter",
                  found_ok ? Format("SP_RETURN_FOUND: %s mode, %" PRIu32 " reply frames, %s elements, "
                                    "link state 0x%08" PRIx32,
                                    record->RequestCount == DUMP_REQUEST_COUNT ? "dump" : "normal",
                                    record->RequestCount, record->Use64BitSgl ? "64-bit" : "32-bit",
                                    record->LinkCtrlSts)
                           : Format("returned %" PRIu32, found),
                  found_ok};
    step.number("returned", found);
    if (found_ok) {
        step.text("mode", record->RequestCount == DUMP_REQUEST_COUNT ? "dump" : "normal")
            .number("reply_frames", record->RequestCount)
            .number("sg_element_bits", record->Use64BitSgl ? 64 : 32)
            .number("link_state", record->LinkCtrlSts);
    }
    steps.push_back(step);
    if (!found_ok) {
        return false;
    }
    const BOOLEAN started = sim.initialize();
    steps.push_back(LifeStep{
        "ZetroHwInitialize",
        Format("%s, event notification %s, %.1f s of virtual time so far", started ? "TRUE" : "FALSE",
               sim.record()->EventsEnabled ? "on" : "off", static_cast<double>(sim.now_ns()) / kNsPerSecond),
        started != FALSE}
                        .text("returned", started ? "TRUE" : "FALSE")
                        .text("event_notification", sim.record()->EventsEnabled ? "on" : "off")
                        .number("sim_ns", sim.now_ns()));
    return started != FALSE;
}

// Probes targets 0 to targets - 1 and appends exactly one step for each, in target order, so a
// step's index in the result is its target number. RunLife relies on that to look up the added
// disk. An empty target is a normal result and counts as ok.
std::vector<LifeStep> ScanBus(SimMachine& sim, unsigned targets) {
    std::vector<LifeStep> steps;
    for (unsigned target = 0; target < targets; ++target) {
        const std::string name = Format("scan target %u", target);
        CommandResult luns =
            sim.scsi(static_cast<uint8_t>(target),
                     {kReportLuns, 0, 0, 0, 0, 0, 0, 0, 0, kReportLunsLength, 0, 0}, true, kReportLunsLength);
        // SRB_STATUS strips the flag bits that can accompany the status, so the comparison sees
        // the bare code. A selection timeout ends the probe of this target, as the remaining
        // commands would have nobody to answer them.
        if (SRB_STATUS(luns.srb_status) == SRB_STATUS_SELECTION_TIMEOUT) {
            steps.push_back(LifeStep{name, "no device (REPORT LUNS: SELECTION_TIMEOUT)", true}
                                .number("target", target)
                                .text("device", "none"));
            continue;
        }
        CommandResult inquiry = sim.scsi(static_cast<uint8_t>(target), {kInquiry, 0, 0, 0, kInquiryLength, 0},
                                         true, kInquiryLength);
        CommandResult capacity =
            sim.scsi(static_cast<uint8_t>(target), {kReadCapacity10, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true,
                     kCapacityLength);
        CommandResult mode =
            sim.scsi(static_cast<uint8_t>(target), {kModeSense6, 0, kAllPages, 0, kModeSenseLength, 0}, true,
                     kModeSenseLength);
        // Only INQUIRY and READ CAPACITY decide the verdict. The REPORT LUNS and MODE SENSE
        // results are shown but not judged, because a short MODE SENSE transfer is expected to
        // come back as an overrun.
        bool ok = SRB_STATUS(inquiry.srb_status) == SRB_STATUS_SUCCESS &&
                  SRB_STATUS(capacity.srb_status) == SRB_STATUS_SUCCESS;
        // The disk returns its last block address, so the count is one more. Widening before the
        // addition keeps FFFFFFFFh + 1 from wrapping to 0.
        uint64_t blocks = static_cast<uint64_t>(Be32(capacity.data, 0)) + 1;
        uint32_t block_size = Be32(capacity.data, 4);
        // A last block address of FFFFFFFFh says the disk is too large for
        // READ CAPACITY(10): its real size takes READ CAPACITY(16), as a
        // disk stack asks.
        std::string sixteen;
        if (ok && Be32(capacity.data, 0) == kCapacity10TooLarge) {
            CommandResult large = sim.scsi(static_cast<uint8_t>(target),
                                           {scsi::kServiceActionIn16, scsi::kSaReadCapacity16, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, kCapacity16Length, 0, 0},
                                           true, kCapacity16Length);
            ok = SRB_STATUS(large.srb_status) == SRB_STATUS_SUCCESS;
            // The last address is now 64 bits in two halves: a high half of 1 and a low half of
            // FFFFFFFFh give 1FFFFFFFFh + 1 = 2^33 blocks. The block size follows at byte 8, not
            // at byte 4 as in the short answer.
            blocks = (static_cast<uint64_t>(Be32(large.data, 0)) << 32 | Be32(large.data, 4)) + 1;
            block_size = Be32(large.data, 8);
            sixteen = ", READ CAPACITY(16)";
        }
        // The c_str() pointers refer to temporaries that live until the end of this statement, so
        // the text has to be formatted in place; keeping one of those pointers for later would
        // leave it dangling. The LUN count is the list length in bytes divided by 8 per entry: 8
        // bytes are 1 LUN.
        steps.push_back(
            {name,
             Format(
                 "REPORT LUNS %s (%" PRIu32 " LUN), \"%s %s %s\", %" PRIu64 " blocks of %" PRIu32
                 " (%s)%s, MODE SENSE %s (%" PRIu32 " bytes%s)",
                 SrbStatusName(luns.srb_status).c_str(), Be32(luns.data, 0) / 8,
                 Ascii(inquiry.data, kVendorOffset, kVendorLength).c_str(),
                 Ascii(inquiry.data, kProductOffset, kProductLength).c_str(),
                 Ascii(inquiry.data, kRevisionOffset, kRevisionLength).c_str(), blocks, block_size,
                 SizeText(blocks * block_size).c_str(), sixteen.c_str(),
                 SrbStatusName(mode.srb_status).c_str(), mode.transferred,
                 // The pages are shorter than the length asked for: the
                 // port driver reports the short transfer as an overrun.
                 SRB_STATUS(mode.srb_status) == SRB_STATUS_DATA_OVERRUN && mode.transferred < kModeSenseLength
                     ? Format(" of %" PRIu32 ", the expected short transfer", kModeSenseLength).c_str()
                     : ""),
             ok});
        steps.back()
            .number("target", target)
            .text("device", "disk")
            .text("report_luns", SrbStatusName(luns.srb_status))
            .number("luns", Be32(luns.data, 0) / 8)
            .text("vendor", Ascii(inquiry.data, kVendorOffset, kVendorLength))
            .text("product", Ascii(inquiry.data, kProductOffset, kProductLength))
            .text("revision", Ascii(inquiry.data, kRevisionOffset, kRevisionLength))
            .number("blocks", blocks)
            .number("block_size", block_size)
            .text("mode_sense", SrbStatusName(mode.srb_status))
            .number("mode_sense_bytes", mode.transferred);
    }
    return steps;
}

// Sends an identify through the driver's pass-through control and picks the model and PCIe link
// out of the answer. It succeeds when the request status is good, the ReturnCode in the header is
// 0 and the link speed is not the unknown marker, so an answer with an unfilled link speed fails.
LifeStep Identify(SimMachine& sim) {
    const uint32_t area = PT_IDENTIFY_LENGTH;
    CommandResult result = sim.pass_through(PT_OPCODE_IDENTIFY, {0}, area, {});
    const uint32_t return_code = Le32(result.data, offsetof(SRB_IO_CONTROL, ReturnCode));
    // The returned data starts behind the control header, two further bytes and the parameter
    // byte: 28 + 2 + 1 = offset 31. The fields below are addressed relative to this point.
    const size_t data = sizeof(SRB_IO_CONTROL) + 2 + kIdentifyParamLength;
    const std::string model =
        Ascii(result.data, data + PassThroughFirmware::kModelOffset, PassThroughFirmware::kModelFieldSize);
    // An answer that ends before the byte gives 0 instead of a read past the end; LinkSpeedText
    // shows that as "unknown speed".
    const unsigned speed = result.data.size() > data + PT_LINK_SPEED_DATA_OFFSET
                               ? result.data[data + PT_LINK_SPEED_DATA_OFFSET]
                               : 0;
    const unsigned width = result.data.size() > data + PT_LINK_WIDTH_DATA_OFFSET
                               ? result.data[data + PT_LINK_WIDTH_DATA_OFFSET]
                               : 0;
    const bool ok = SRB_STATUS(result.srb_status) == SRB_STATUS_SUCCESS && return_code == 0 &&
                    speed != PassThroughFirmware::kLinkUnknown;
    return LifeStep{"pass-through identify",
                    Format("%s, ReturnCode 0x%08" PRIx32 ", model \"%s\", link speed %u (%s), width x%u",
                           SrbStatusName(result.srb_status).c_str(), return_code, model.c_str(), speed,
                           LinkSpeedText(speed), width),
                    ok}
        .text("status", SrbStatusName(result.srb_status))
        .number("return_code", return_code)
        .text("model", model)
        .number("link_speed", speed)
        .number("link_width", width);
}

// Translates the command-line options into the machine's configuration. The register log is not
// set here because it comes from the run's outputs, so RunLife adds it. The workload's seed is
// used for the machine too, which lets one number select both.
MachineConfig MachineConfigOf(const RunOptions& options) {
    MachineConfig config;
    config.dump_mode = options.dump_mode;
    config.dma64 = options.dma64;
    config.disks = options.disks;
    config.disk_size = options.disk_size;
    config.seed = options.workload.seed;
    config.upstream_switch = options.upstream_switch;
    config.timing = options.timing;
    config.busy_retries = options.busy_retries;
    config.request_timeout_ns = options.timeout_s * kNsPerSecond;
    config.regs_json = options.regs_json;
    return config;
}

// Judges one finished phase and appends a line for each check that fails, so a single phase can
// add several. The checks up to the settling one apply with or without injected faults; the
// per-status check at the end makes sense only without them.
void PhaseFailures(const PhaseStats& phase, bool faults, unsigned min_success,
                   std::vector<std::string>& failures) {
    if (phase.verify.mismatches != 0) {
        failures.push_back(phase.name + ": " + std::to_string(phase.verify.mismatches) +
                           " blocks did not verify");
    }
    if (phase.never_completed != 0) {
        failures.push_back(phase.name + ": " + std::to_string(phase.never_completed) +
                           " requests were never completed (still PENDING at the end of the phase)");
    }
    const uint64_t succeeded = phase.directions[0].ios + phase.directions[1].ios;
    const uint64_t ran = phase.directions[0].total() + phase.directions[1].total();
    // A phase that ran nothing is not reported here. One that ran requests without a single
    // success is, because its other figures would look clean merely for lack of data.
    if (ran != 0 && succeeded == 0) {
        failures.push_back(phase.name + ": no request completed with SUCCESS (" + std::to_string(ran) +
                           " failed): nothing was measured or verified");
    }
    if (phase.stuck != 0) {
        failures.push_back(phase.name + ": " + std::to_string(phase.stuck) +
                           " requests could not progress: outstanding with nothing due and no timeout left");
    }
    // Successes against the requests no fault hit, in whole percent without
    // rounding up: 89.99% does not pass 90.
    const uint64_t unhit = phase.unhit();
    // Compared by cross-multiplication to stay in integers: with a minimum of 90, 899 of 1000
    // gives 89900 < 90000 and fails, while 900 is equal and passes. Zero successes are left to the
    // check above, which avoids a second line for the same cause.
    if (succeeded != 0 && unhit != 0 && succeeded * 100 < unhit * min_success) {
        failures.push_back(Format("%s: only %" PRIu64 " of %" PRIu64
                                  " requests that no fault hit completed with SUCCESS (%.2f%%), below "
                                  "--min-success=%u%%: requests are not progressing",
                                  phase.name.c_str(), succeeded, unhit,
                                  100.0 * static_cast<double>(succeeded) / static_cast<double>(unhit),
                                  min_success));
    }
    if (!phase.settled) {
        const HeldState& held = phase.after_settle;
        failures.push_back(Format(
            "%s: the driver did not release what it held within %.0f s of virtual time "
            "after the phase: %" PRIu32 " held entries, %" PRIu32 " posted and %" PRIu32
            " held table slots, bounce buffer %s, recovery state %" PRIu32,
            phase.name.c_str(), static_cast<double>(phase.settle_ns) / kNsPerSecond, held.held,
            held.posted_slots, held.held_slots, held.bounce_busy ? "taken" : "free", held.recovery_state));
    }
    // With faults configured, requests are expected to end in error statuses, so these cannot be
    // held against the driver. The flag covers the whole run, not the single phase.
    if (faults) {
        return;
    }
    for (size_t d = 0; d < phase.directions.size(); ++d) {
        const DirectionStats& direction = phase.directions[d];
        for (size_t status = 0; status < direction.statuses.size(); ++status) {
            const uint64_t count = direction.statuses[status];
            // The array index is the SRB status itself. PENDING is passed over because requests
            // that never completed have their own line above.
            if (count != 0 && status != SRB_STATUS_SUCCESS && status != SRB_STATUS_PENDING) {
                failures.push_back(phase.name + ": " + std::to_string(count) + " " +
                                   (d == 0 ? "reads" : "writes") + " ended " +
                                   SrbStatusName(static_cast<UCHAR>(status)) + " without a fault injected" +
                                   (status == SRB_STATUS_BUS_RESET
                                        ? " (the bus is reset when a request outlasts the request timeout, "
                                          "--timeout)"
                                        : ""));
            }
        }
    }
}

// Runs the whole sequence on a machine of its own and returns the report. Failures are collected
// as text, and each return goes through finish, which must run while the machine still exists.
RunReport RunLife(const RunOptions& options, const RunOutputs& outputs) {
    const auto host_start = std::chrono::steady_clock::now();
    RunReport report;
    report.options = options;
    MachineConfig config = MachineConfigOf(options);
    config.regs_log = outputs.regs_log;
    SimMachine sim(config);
    if (outputs.trace != nullptr) {
        // The clock is attached before echoing starts, so no line is echoed without it.
        sim.machine().trace().set_echo_clock(&sim.machine().clock());
        sim.machine().trace().set_echo(outputs.trace);
    }
    // Bound to report.steps, so the steps recorded so far are already in the report when finish
    // runs early.
    Recorder record(report.steps, outputs.live);
    // Closes the run at any point. After a failed bring-up there may be no adapter or device
    // record, and then the driver counters keep their defaults while violations and times are
    // still taken. The report is captured by reference and returned as a copy.
    auto finish = [&] {
        if (sim.adapter() != nullptr && sim.record() != nullptr) {
            // The interrupt thread must be halted first, or the counters below could change while
            // they are read.
            sim.stop_interrupt_thread();
            const DeviceExtension* extension = sim.record();
            report.dropped_controller_values = extension->DroppedControllerValues;
            report.busy_answers = extension->BusyAnswers;
            report.error_log_entries = sim.adapter()->error_log().size();
            report.held = sim.held_state();
            report.later = sim.adapter()->later_counters();
        }
        report.violations = sim.machine().verifier().violations();
        report.sim_ns = sim.now_ns();
        report.host_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - host_start).count();
        // Said first and plainly: every failed write after it follows from it.
        if (const uint64_t refused = sim.disks().counters().out_of_memory; refused != 0) {
            uint64_t stored = 0;
            // Adds up what all possible targets hold, including a disk added during the run; a
            // target with no figure counts as 0.
            for (unsigned target = 0; target < DiskFirmware::kTargets; ++target) {
                stored += sim.disks().stored_bytes(target).value_or(0);
            }
            report.failures.push_back(
                "out of host memory: " + std::to_string(refused) +
                " writes refused (DATA PROTECT, space allocation failed) with " +
                Format("%.1f MiB", static_cast<double>(stored) / (1 << 20)) +
                " of written data held for the disks; write less (--size, --number-ios) or let the process "
                "have more memory");
        }
        for (const LifeStep& step : report.steps) {
            if (!step.ok) {
                report.failures.push_back(step.name + ": " + step.detail);
            }
        }
        for (const PhaseStats& phase : report.phases) {
            // Faults are a property of the run, so both phases are judged by the same rule.
            PhaseFailures(phase, !options.faults.empty(), options.workload.min_success, report.failures);
        }
        if (!report.violations.empty()) {
            report.failures.push_back(std::to_string(report.violations.size()) + " verifier violations");
        }
        if (report.interrupted) {
            report.failures.push_back("interrupted: the run stopped early, its figures are partial");
        }
        // Detached before the machine is destroyed at the end of RunLife, so nothing its teardown
        // traces reaches the caller's stream.
        sim.machine().trace().set_echo(nullptr);
        return report;
    };
    // Latches a stop request into the report: once seen it stays set, and finish turns it into a
    // failure line. It is called between stages, so a stage in progress is not cut short from
    // here.
    auto stopped = [&] {
        report.interrupted = report.interrupted || g_stop_requested.load();
        return report.interrupted;
    };

    // Collected in a separate vector because BringUp appends directly, without the live print;
    // recording them afterwards gives both the print and the storage.
    std::vector<LifeStep> bring_up;
    const bool up = BringUp(sim, bring_up);
    record.add(bring_up);
    if (!up) {
        report.failures.push_back("the adapter did not come up");
        return finish();
    }
    const std::vector<bool> types = sim.query_control_types();
    std::string supported;
    // Indexed by the control type number, so the order matters, and a further supported type would
    // need its name added here.
    const char* kTypeNames[] = {"query", "stop", "restart", "boot-config", "run-config"};
    // The size test comes first and guards the three lookups. Query, stop and restart are required
    // since the run later stops and restarts the adapter; the other types are merely listed.
    LifeStep control{"adapter control types", "", types.size() > 2 && types[0] && types[1] && types[2]};
    for (size_t type = 0; type < types.size(); ++type) {
        if (types[type]) {
            supported += supported.empty() ? "" : ", ";
            supported += kTypeNames[type];
            control.text("supported", kTypeNames[type]);
        }
    }
    control.detail = supported;
    record.add(control);
    // Started after bring-up has succeeded, so the thread never meets an adapter that is not yet
    // initialized.
    if (options.full_duplex) {
        sim.start_interrupt_thread();
    }
    // One target more than there are disks: with 2 disks it probes 0, 1 and 2, and the last shows
    // how the driver answers for an empty target.
    record.add(ScanBus(sim, options.disks + 1));

    WorkloadSetup setup;
    setup.options = options.workload;
    setup.options.iodepth = options.total_depth();  // the jobs share them out
    setup.faults = options.faults;
    setup.targets = options.disks;
    setup.disk_size = options.disk_size;
    setup.jobs = options.full_duplex ? options.numjobs : 1;
    // Progress needs a terminal on stderr, which keeps redirected output free of it.
    setup.progress = outputs.live != nullptr && isatty(STDERR_FILENO);
    setup.io_log = outputs.io_log;
    // Lives outside the lambda so that both phases are handed the same object.
    DiskState state;
    // The step is marked ok whatever the requests did; the phase's statistics are judged later, in
    // finish, by PhaseFailures.
    auto phase = [&](const char* name) {
        report.phases.push_back(RunWorkload(sim, setup, state, name));
        const PhaseStats& stats = report.phases.back();
        const uint64_t done = stats.directions[0].total() + stats.directions[1].total();
        record.add(
            LifeStep{std::string("workload ") + name, Format("%" PRIu64 " requests done", done), true}.number(
                "requests", done));
    };
    phase("phase 1");
    if (stopped()) {
        return finish();
    }

    // Event round trip: the controller reports a device change.
    if (!options.dump_mode) {
        // The wait is issued before the event is raised, so it is outstanding when the event
        // arrives. The disk is added before the event as well, so that the rescan has something to
        // find.
        Slot& waiting = sim.start_event_wait();
        // Targets count from 0, so the number of disks is also the first free target: with 2 disks
        // the new one is target 2.
        const unsigned added = options.disks;
        sim.disks().add_disk(added, options.disk_size);
        std::array<uint8_t, fmt::kEventDataSize> event{};
        event[0] = EVENT_DEVICE_CHANGE;
        event[1] = static_cast<uint8_t>(added);
        // Taken before the event so that the difference afterwards counts this event's
        // notifications alone.
        const size_t changes_before = sim.adapter()->bus_changes().size();
        sim.model().inject_event(event);
        sim.advance_to(sim.now_ns() + kEventLatencyNs);
        sim.service();
        std::optional<CommandResult> waited;
        // Tries to collect the completion before each step of time. Only steps that advance
        // virtual time are counted, so the wait gives up after 1000 x 10 us = 10 ms of it. While
        // the interrupt thread is behind, the loop yields without counting, because host
        // scheduling must not use up the virtual limit.
        for (int tries = 0; tries < 1000 && !(waited = sim.collect(waiting));) {
            if (sim.interrupt_thread_behind()) {
                std::this_thread::yield();  // the event is posted; let the interrupt thread take it
                continue;
            }
            sim.advance_to(sim.now_ns() + kEventLatencyNs);
            ++tries;
        }
        const size_t changes = sim.adapter()->bus_changes().size() - changes_before;
        record.add(LifeStep{"event wait",
                            waited ? "completed " + SrbStatusName(waited->srb_status) : "still pending",
                            waited && SRB_STATUS(waited->srb_status) == SRB_STATUS_SUCCESS}
                       .text("status", waited ? SrbStatusName(waited->srb_status) : "PENDING"));
        // Exactly one is demanded: 0 means the notification was lost, 2 that it was repeated.
        record.add(LifeStep{"bus change notification", Format("%zu on path 0", changes), changes == 1}
                       .number("path", 0)
                       .number("count", changes));
        CommandResult got = sim.control(CTL_EVENT_GET, {}, CTL_EVENT_GET_LENGTH);
        const uint32_t return_code = Le32(got.data, offsetof(SRB_IO_CONTROL, ReturnCode));
        // An answer too short to hold a record gives code 0, and the short form of the data is
        // never read past its end.
        const unsigned code =
            got.data.size() > CTL_EVENT_RECORD_OFFSET ? got.data[CTL_EVENT_RECORD_OFFSET] : 0;
        record.add(LifeStep{"event get",
                            Format("%s, ReturnCode %" PRIu32 ", event code 0x%02x",
                                   SrbStatusName(got.srb_status).c_str(), return_code, code),
                            return_code == 1 && code == EVENT_DEVICE_CHANGE}
                       .text("status", SrbStatusName(got.srb_status))
                       .number("return_code", return_code)
                       .number("event_code", code));
        // Two more than the original disks: with 2 of them, targets 0 to 3 are probed, the new
        // disk at 2 and an empty target behind it.
        std::vector<LifeStep> rescan = ScanBus(sim, options.disks + 2);
        for (LifeStep& step : rescan) {
            step.name = "re" + step.name;
        }
        record.add(rescan);
        // Seen only when the rescan of its target answered, and found a disk.
        const bool seen =
            rescan.size() > added && rescan[added].ok && rescan[added].detail.rfind("no device", 0) != 0;
        record.add(LifeStep{"added disk",
                            Format("target %u %s", added, seen ? "seen by the rescan" : "NOT seen"), seen}
                       .number("target", added)
                       .text("seen", seen ? "yes" : "no"));
    } else {
        record.add(LifeStep{"event round trip", "skipped: dump mode has no event notification", true}.text(
            "skipped", "dump mode has no event notification"));
    }

    record.add(Identify(sim));

    // Stop and restart, as around a power transition.
    sim.stop_interrupt_thread();
    // Taken before the stop, so the time reported with the restart step covers both halves of the
    // transition.
    const uint64_t before_stop = sim.now_ns();
    const SCSI_ADAPTER_CONTROL_STATUS stopped_status = sim.stop();
    const bool stop_ok = stopped_status == ScsiAdapterControlSuccess;
    record.add(LifeStep{"ScsiStopAdapter", stop_ok ? "success" : "failed", stop_ok}.text(
        "status", stop_ok ? "success" : "failed"));
    const SCSI_ADAPTER_CONTROL_STATUS restarted = sim.restart();
    const bool restart_ok = restarted == ScsiAdapterControlSuccess;
    record.add(LifeStep{
        "ScsiRestartAdapter",
        Format("%s after %.1f s of virtual time, event notification %s", restart_ok ? "success" : "failed",
               static_cast<double>(sim.now_ns() - before_stop) / kNsPerSecond,
               sim.record()->EventsEnabled ? "on" : "off"),
        restart_ok}
                   .text("status", restart_ok ? "success" : "failed")
                   .number("sim_ns", sim.now_ns() - before_stop)
                   .text("event_notification", sim.record()->EventsEnabled ? "on" : "off"));
    if (stopped()) {
        return finish();
    }
    // The thread returns only after the restart, matching its first start after initialization.
    if (options.full_duplex) {
        sim.start_interrupt_thread();
    }
    // A different seed gives phase 2 its own request sequence while keeping it reproducible: seed
    // 1 runs the phases with 1 and 2.
    setup.options.seed = options.workload.seed + 1;
    phase("phase 2");
    // Called for its side effect: a stop requested during phase 2 still has to mark the report as
    // interrupted before finish reads it.
    stopped();
    return finish();
}

}  // namespace zsim::cli
