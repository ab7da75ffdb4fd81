#include "tools/zetrosim/report.h"

#include <cinttypes>
#include <cmath>
#include <ctime>
#include <initializer_list>
#include <sstream>
#include <vector>

#include "sim/format.h"
#include "sim/scsi.h"
#include "tools/zetrosim/commands.h"

namespace zsim::cli {

namespace {

// Indexed by position in PhaseStats::directions, and also used as the JSON keys, so the order must
// stay read first, write second.
constexpr const char* kDirectionNames[] = {"read", "write"};
constexpr double kMiB = 1024.0 * 1024.0;
// Limits the text report only; the JSON lists every violation.
constexpr size_t kShownViolations = 10;
constexpr double kThousand = 1000.0;
constexpr unsigned kPercentilesPerRow = 4;

// fio's way of showing a count: up to four digits, then k, M, G.
std::string Count(double value) {
    const char* suffixes[] = {"", "k", "M", "G"};
    size_t unit = 0;
    // Scaling starts at 10000, so 9999 is printed as it is, while 12345 becomes 12.345 and prints
    // as "12.3k". The second condition stops at the last suffix; larger values then just gain
    // digits.
    while (value >= 10000 && unit + 1 < std::size(suffixes)) {
        value /= kThousand;
        ++unit;
    }
    // Unscaled counts get no decimals; through the format below, 42 would read "42.0".
    if (unit == 0) {
        return Format("%.0f", value);
    }
    return Format(value < 10 ? "%.2f%s" : (value < 100 ? "%.1f%s" : "%.0f%s"), value, suffixes[unit]);
}

// "241MiB/s (252MB/s)" for bytes per second.
std::string Bandwidth(double bytes_per_second) {
    auto scaled = [](double value, double step, const char* const* units) {
        size_t unit = 0;
        while (value >= 10000 && unit < 3) {
            value /= step;
            ++unit;
        }
        // Nothing moved is 0B/s, as fio writes it, not 0.0B/s.
        return Format(value == 0 ? "%.0f%s" : value < 100 ? "%.1f%s" : "%.0f%s", value, units[unit]);
    };
    const char* binary[] = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
    const char* decimal[] = {"B/s", "kB/s", "MB/s", "GB/s"};
    return scaled(bytes_per_second, 1024.0, binary) + " (" + scaled(bytes_per_second, kThousand, decimal) +
           ")";
}

// Takes the largest binary unit the value reaches, with KiB as the floor: 512 bytes read "0.5KiB"
// and zero reads "0.0KiB".
std::string Bytes(uint64_t bytes) {
    if (bytes >= (1ull << 30)) {
        return Format("%.1fGiB", static_cast<double>(bytes) / (1ull << 30));
    }
    if (bytes >= (1ull << 20)) {
        return Format("%.1fMiB", static_cast<double>(bytes) / kMiB);
    }
    return Format("%.1fKiB", static_cast<double>(bytes) / 1024.0);
}

// Seconds go in and the unit follows the size: 0.0125 prints as "12.500ms", and zero falls through
// to "0.000us".
std::string Duration(double seconds) {
    if (seconds >= 1) {
        return Format("%.3fs", seconds);
    }
    if (seconds >= 1e-3) {
        return Format("%.3fms", seconds * 1e3);
    }
    return Format("%.3fus", seconds * 1e6);
}

// fio's unit for a latency line: nsec, or usec (or msec) when every figure
// is above a thousand of the smaller unit.
struct Unit {
    const char* name;
    // Nanoseconds in one unit; figures are divided by it just before printing.
    double divisor;
};

// All three figures must pass the limit, so in practice the minimum decides. With a minimum of 900
// ns the line stays in nsec even if the mean is 40000 ns, which keeps the smallest figure from
// rounding away to 1 or 0.
Unit LatencyUnit(const LatencyStats& lat) {
    const auto above = [&](double limit) {
        return static_cast<double>(lat.min()) > limit && static_cast<double>(lat.max()) > limit &&
               lat.mean() > limit;
    };
    if (above(1e6)) {
        return {"msec", 1e6};
    }
    if (above(1e3)) {
        return {"usec", 1e3};
    }
    return {"nsec", 1};
}

// fio's unit for the percentile list: by the smallest and largest values shown.
Unit PercentileUnit(uint64_t smallest, uint64_t largest) {
    // Both ends must pass. Values from 5000000 to 50000000 ns fail here because the largest is
    // under 100 ms, so they are shown in usec as 5000 to 50000, which still fits the five-wide
    // columns of the percentile list.
    if (smallest > 2'000'000 && largest > 99'999'999) {
        return {"msec", 1e6};
    }
    if (smallest > 2'000 && largest > 99'999) {
        return {"usec", 1e3};
    }
    return {"nsec", 1};
}

// What each fault kind is seen as.
// The injected kinds among `kinds`, as "(hold, drop)"; empty when none.
std::string InjectedAmong(const RunOptions& options, std::initializer_list<Fault> kinds);

double Rate(const RunOptions& options, Fault fault);

std::string InjectedAmong(const RunOptions& options, std::initializer_list<Fault> kinds) {
    std::string names;
    for (const Fault fault : kinds) {
        if (Rate(options, fault) > 0) {
            names += (names.empty() ? "" : ", ") + std::string(FaultName(fault));
        }
    }
    return names.empty() ? names : " (" + names + ")";
}

// The first entry of the kind wins. A kind that was not configured gives 0, which the text report
// uses to decide whether its line can be left out.
double Rate(const RunOptions& options, Fault fault) {
    for (const FaultRate& rate : options.faults) {
        if (rate.kind == fault) {
            return rate.rate;
        }
    }
    return 0;
}

// fio's latency distribution: the share of requests below 2, 4, 10, 20,
// 50, 100, 250, 500, 750 and 1000 of each unit (each bucket from the bound
// before it), then 2000 ms and >=2000 ms.
struct DistributionBucket {
    std::string label;
    // Out of 100, not the fraction that share() gives.
    double percent;
};
struct DistributionUnit {
    const char* name;      // for the text report
    const char* json_key;  // fio's JSON key
    std::vector<DistributionBucket> buckets;
};

// Returns all three units with every bucket, empty ones included. The text report drops the empty
// buckets itself, while the JSON writes them, so its set of keys does not depend on the run.
std::vector<DistributionUnit> Distribution(const LatencyStats& lat) {
    static constexpr uint64_t kBounds[] = {2, 4, 10, 20, 50, 100, 250, 500, 750, 1000};
    static constexpr uint64_t kLastBound = 2000;
    std::vector<DistributionUnit> units = {
        {"nsec", "latency_ns", {}}, {"usec", "latency_us", {}}, {"msec", "latency_ms", {}}};
    // Runs parallel to `units`: the nanoseconds in one nsec, usec and msec.
    const uint64_t scale[] = {1, 1000, 1000000};
    // Declared outside both loops so that each unit carries on where the one before ended. After
    // the nsec bound of 1000, the first usec bucket, labelled "2", covers 1000 to 2000 ns.
    // Resetting it per unit would count the fast requests again in the larger units.
    uint64_t low = 0;
    for (size_t u = 0; u < units.size(); ++u) {
        for (uint64_t bound : kBounds) {
            const uint64_t high = bound * scale[u];
            units[u].buckets.push_back({std::to_string(bound), lat.share(low, high) * 100.0});
            low = high;
        }
    }
    // At this point `low` is 1000 ms, so the "2000" bucket covers 1000 to 2000 ms and the last one
    // takes everything slower. Both exist only for msec.
    const uint64_t last = kLastBound * scale[2];
    units[2].buckets.push_back({std::to_string(kLastBound), lat.share(low, last) * 100.0});
    units[2].buckets.push_back({">=" + std::to_string(kLastBound), lat.share(last, UINT64_MAX) * 100.0});
    return units;
}

// The caller makes sure there is at least one sample. The summary line and the percentile list
// choose their units separately, so one may be in nsec and the other in usec.
void WriteLatency(const LatencyStats& lat, FILE* out) {
    const Unit unit = LatencyUnit(lat);
    std::fprintf(out, "    lat (%s, simulated): min=%.0f, max=%.0f, avg=%.2f, stdev=%.2f\n", unit.name,
                 static_cast<double>(lat.min()) / unit.divisor, static_cast<double>(lat.max()) / unit.divisor,
                 lat.mean() / unit.divisor, lat.stddev() / unit.divisor);
    // The first and last entries stand for the smallest and largest values shown, which relies on
    // kPercentiles being in ascending order.
    const Unit percent_unit = PercentileUnit(lat.percentile(kPercentiles[0]),
                                             lat.percentile(kPercentiles[std::size(kPercentiles) - 1]));
    std::fprintf(out, "    lat percentiles (%s):", percent_unit.name);
    for (size_t i = 0; i < std::size(kPercentiles); ++i) {
        // A new row starts before every fourth entry. The entry that ends a row gets a comma
        // without a trailing space, and the very last one gets nothing.
        std::fprintf(out, "%s%5.2fth=[%5.0f]%s", i % kPercentilesPerRow == 0 ? "\n     | " : "",
                     kPercentiles[i],
                     static_cast<double>(lat.percentile(kPercentiles[i])) / percent_unit.divisor,
                     i + 1 == std::size(kPercentiles)
                         ? ""
                         : (i % kPercentilesPerRow == kPercentilesPerRow - 1 ? "," : ", "));
    }
    std::fprintf(out, "\n");
    for (const DistributionUnit& shares : Distribution(lat)) {
        std::string line;
        for (const DistributionBucket& bucket : shares.buckets) {
            if (bucket.percent > 0) {
                // The inner Format result is a temporary that lives until the end of this whole
                // expression, so its c_str() is valid for the outer call. Storing that pointer in
                // a variable first would leave it dangling.
                line += Format("%s%s=%s", line.empty() ? "" : ", ", bucket.label.c_str(),
                               bucket.percent < 0.01 ? "<0.01%" : Format("%.2f%%", bucket.percent).c_str());
            }
        }
        // A unit in which no request fell prints no line at all.
        if (!line.empty()) {
            std::fprintf(out, "    lat (%s)   : %s\n", shares.name, line.c_str());
        }
    }
}

// Appends one object to the caller's stream, in plain nanoseconds whatever the size, so readers
// need no unit. Unlike the text form it is also called for a direction without samples.
void JsonLatency(std::ostringstream& json, const LatencyStats& lat) {
    json << "{\"min\": " << lat.min() << ", \"max\": " << lat.max() << ", \"mean\": " << lat.mean()
         << ", \"stddev\": " << lat.stddev() << ", \"N\": " << lat.count() << ", \"percentile\": {";
    for (size_t i = 0; i < std::size(kPercentiles); ++i) {
        // The keys have six decimals, as "%f" gives them: the 99th percentile is stored under
        // "99.000000".
        json << (i ? ", " : "") << "\"" << Format("%f", kPercentiles[i])
             << "\": " << lat.percentile(kPercentiles[i]);
    }
    json << "}}";
}

}  // namespace

const char* SenseKeyName(uint8_t key) {
    static const char* const kNames[] = {
        "NO SENSE",       "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
        "HARDWARE ERROR", "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
        "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
        "EQUAL",          "VOLUME OVERFLOW", "MISCOMPARE",     "COMPLETED"};
    // The mask keeps the index inside the sixteen names whatever the upper bits hold: 0x13 reads
    // as 3, "MEDIUM ERROR".
    return kNames[key & 0x0F];
}

const char* AscName(uint8_t asc, uint8_t ascq) {
    struct Entry {
        uint8_t asc;
        uint8_t ascq;
        const char* text;
    };
    static const Entry kEntries[] = {
        {scsi::kAscNone, 0x00, "no additional sense information"},
        {scsi::kAscWriteError, 0x00, "write error"},
        {scsi::kAscUnrecoveredReadError, 0x00, "unrecovered read error"},
        {scsi::kAscRecoveredWithCorrection, 0x00, "recovered data with error correction applied"},
        {scsi::kAscInvalidOpcode, 0x00, "invalid command operation code"},
        {scsi::kAscLbaOutOfRange, 0x00, "logical block address out of range"},
        {scsi::kAscInvalidFieldInCdb, 0x00, "invalid field in CDB"},
        {scsi::kAscWriteProtected, scsi::kAscqSpaceAllocationFailed, "space allocation failed write protect"},
        {scsi::kAscSavingNotSupported, 0x00, "saving parameters not supported"}};
    for (const Entry& entry : kEntries) {
        if (entry.asc == asc && entry.ascq == ascq) {
            return entry.text;
        }
    }
    return "unknown additional sense code";
}

void WritePhaseReport(const PhaseStats& phase, const RunOptions& options, FILE* out) {
    const double sim_seconds = static_cast<double>(phase.sim_ns) / 1e9;
    const uint64_t total = phase.directions[0].total() + phase.directions[1].total();
    std::fprintf(out,
                 "\n%s: %" PRIu64 " of %" PRIu64 " requests completed%s, %s host time, %s simulated time\n",
                 phase.name.c_str(), total, phase.requested, phase.interrupted ? " (interrupted)" : "",
                 Duration(phase.host_seconds).c_str(), Duration(sim_seconds).c_str());
    for (size_t d = 0; d < phase.directions.size(); ++d) {
        const DirectionStats& direction = phase.directions[d];
        if (direction.total() == 0) {
            continue;
        }
        const double ios = static_cast<double>(direction.ios);
        const double bytes = static_cast<double>(direction.io_bytes);
        std::fprintf(out, "  %5s: IOPS=%s, BW=%s(%s/%s host time)\n", kDirectionNames[d],
                     Count(phase.host_seconds > 0 ? ios / phase.host_seconds : 0).c_str(),
                     Bandwidth(phase.host_seconds > 0 ? bytes / phase.host_seconds : 0).c_str(),
                     Bytes(direction.io_bytes).c_str(), Duration(phase.host_seconds).c_str());
        std::fprintf(out, "         IOPS=%s, BW=%s(%s/%s simulated time)\n",
                     Count(sim_seconds > 0 ? ios / sim_seconds : 0).c_str(),
                     Bandwidth(sim_seconds > 0 ? bytes / sim_seconds : 0).c_str(),
                     Bytes(direction.io_bytes).c_str(), Duration(sim_seconds).c_str());
        std::fprintf(out, "    %" PRIu64 " completed with SUCCESS, %" PRIu64 " failed (not counted above)\n",
                     direction.ios, direction.errors);
        if (direction.lat.count() != 0) {
            WriteLatency(direction.lat, out);
        }
        std::fprintf(out, "    statuses:");
        for (size_t status = 0; status < direction.statuses.size(); ++status) {
            if (direction.statuses[status] != 0) {
                std::fprintf(out, " %s=%" PRIu64, SrbStatusName(static_cast<UCHAR>(status)).c_str(),
                             direction.statuses[status]);
            }
        }
        std::fprintf(out, "\n");
    }
    if (phase.verify.enabled) {
        std::fprintf(out,
                     "  verify: %" PRIu64 " blocks checked, %" PRIu64 " skipped, %" PRIu64 " mismatches\n",
                     phase.verify.blocks_checked, phase.verify.blocks_skipped, phase.verify.mismatches);
        if (phase.verify.first_mismatch) {
            std::fprintf(out, "    first mismatch: %s\n", phase.verify.first_mismatch->c_str());
        }
    } else {
        std::fprintf(out, "  verify: off\n");
    }
    bool heading = false;
    for (size_t kind = 0; kind < kFaultCount; ++kind) {
        const Fault fault = static_cast<Fault>(kind);
        const double rate = Rate(options, fault);
        if (rate == 0 && phase.faults[kind].injected == 0) {
            continue;
        }
        if (!heading) {
            std::fprintf(out, "  faults (injected, observed):\n");
            heading = true;
        }
        // A reset completes every request outstanding, not only the held or
        // dropped one, and a late or duplicated completion and a stray value
        // are all a value the driver drops: those counts belong to no one
        // kind, and the recovery line gives them once.
        const FaultKindInfo& info = FaultInfo(fault);
        if (!info.own_symptom && fault == Fault::Delay) {
            std::fprintf(out, "    %-9s rate %-6g injected %" PRIu64 ", observed in the latency only\n",
                         info.name, rate, phase.faults[kind].injected);
        } else if (!info.own_symptom) {
            std::fprintf(
                out, "    %-9s rate %-6g injected %" PRIu64 ", observed only with others: %s (recovery)\n",
                info.name, rate, phase.faults[kind].injected, info.symptom);
        } else {
            std::fprintf(out, "    %-9s rate %-6g injected %" PRIu64 ", observed %" PRIu64 ": %s\n",
                         info.name, rate, phase.faults[kind].injected, phase.faults[kind].observed,
                         info.symptom);
        }
    }
    if (phase.bus_resets != 0 || phase.timed_out != 0 || phase.dropped_values != 0) {
        std::fprintf(out,
                     "  recovery: %u bus resets, %" PRIu64 " requests completed BUS_RESET%s, %" PRIu64
                     " controller values dropped by the driver%s\n",
                     phase.bus_resets, phase.timed_out,
                     InjectedAmong(options, {Fault::Hold, Fault::Drop}).c_str(), phase.dropped_values,
                     InjectedAmong(options, {Fault::Hold, Fault::Dup, Fault::Garbage}).c_str());
    }
    if (phase.busy_answers != 0 || phase.pauses != 0) {
        std::fprintf(
            out,
            "  busy: %" PRIu64 " BUSY answers, %" PRIu64 " started again by the port driver, %" PRIu64
            " handed back BUSY after the last retry; %" PRIu64 " pauses held %" PRIu64 " requests\n",
            phase.busy_answers, phase.busy_retries, phase.busy_exhausted, phase.pauses, phase.paused_starts);
    }
    if (phase.held_peak != 0 || phase.recoveries != 0 || !phase.settled) {
        std::fprintf(out,
                     "  held: peak %" PRIu64 ", %" PRIu64 " when the last request completed, %" PRIu32
                     " after %s of virtual time%s; %" PRIu64 " recoveries (%" PRIu64 " failed, %" PRIu64
                     " requests completed BUS_RESET by them), %" PRIu64 " requests served after the first\n",
                     phase.held_peak, phase.held_at_end, phase.after_settle.held,
                     Duration(static_cast<double>(phase.settle_ns) / 1e9).c_str(),
                     phase.settled ? "" : " (NOT released)", phase.recoveries, phase.recovery_failures,
                     phase.recovery_resets, phase.served_after_recovery);
    }
    if (phase.stuck != 0) {
        std::fprintf(out, "  stuck: %" PRIu64 " requests outstanding with nothing due, given up\n",
                     phase.stuck);
    }
    for (const SenseCount& sense : phase.sense) {
        std::fprintf(out, "  sense: key %Xh %s, ASC/ASCQ %02Xh/%02Xh %s: %" PRIu64 " requests\n", sense.key,
                     SenseKeyName(sense.key), sense.asc, sense.ascq, AscName(sense.asc, sense.ascq),
                     sense.count);
    }
    if (phase.never_completed != 0) {
        std::fprintf(out, "  never completed: %" PRIu64 " requests\n", phase.never_completed);
    }
}

void WriteTextReport(const RunReport& report, FILE* out) {
    for (const PhaseStats& phase : report.phases) {
        WritePhaseReport(phase, report.options, out);
    }
    std::fprintf(out,
                 "\ndriver: DroppedControllerValues=%" PRIu32 ", BusyAnswers=%" PRIu32
                 ", error log entries=%zu\n",
                 report.dropped_controller_values, report.busy_answers, report.error_log_entries);
    if (report.held.held_peak != 0 || report.held.recoveries != 0 || report.held.held != 0) {
        std::fprintf(out,
                     "driver held state: HeldRequests=%" PRIu32 ", HeldRequestsPeak=%" PRIu32
                     ", Recoveries=%" PRIu32 ", RecoveryFailures=%" PRIu32 ", RecoveryResets=%" PRIu32 "\n",
                     report.held.held, report.held.held_peak, report.held.recoveries,
                     report.held.recovery_failures, report.held.recovery_resets);
    }
    if (report.later.busy_answers != 0 || report.later.pauses != 0) {
        std::fprintf(out,
                     "port driver: %" PRIu64 " BUSY answers, %" PRIu64 " retried, %" PRIu64
                     " handed back BUSY, %" PRIu64 " pauses, %" PRIu64 " resumes, %" PRIu64
                     " requests held by a pause, %" PRIu64 " timer calls\n",
                     report.later.busy_answers, report.later.busy_retries, report.later.busy_exhausted,
                     report.later.pauses, report.later.resumes, report.later.paused_starts,
                     report.later.timer_calls);
    }
    if (report.violations.empty()) {
        std::fprintf(out, "verifier: no violations\n");
    } else {
        std::fprintf(out, "verifier: %zu violations\n", report.violations.size());
        for (size_t i = 0; i < report.violations.size() && i < kShownViolations; ++i) {
            std::fprintf(out, "  %s: %s\n", report.violations[i].rule.c_str(),
                         report.violations[i].detail.c_str());
        }
        if (report.violations.size() > kShownViolations) {
            std::fprintf(out, "  ... and %zu more (all of them in --json)\n",
                         report.violations.size() - kShownViolations);
        }
    }
    std::fprintf(out, "run: %s host time, %s simulated time\n", Duration(report.host_seconds).c_str(),
                 Duration(static_cast<double>(report.sim_ns) / 1e9).c_str());
    if (report.passed()) {
        std::fprintf(out, "result: PASS\n");
    } else {
        std::fprintf(out, "result: FAIL\n");
        for (const std::string& failure : report.failures) {
            std::fprintf(out, "  %s\n", failure.c_str());
        }
    }
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
                    out += Format("\\u%04x", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string JsonOptions(const RunOptions& options) {
    std::ostringstream json;
    auto text = [](const std::optional<std::string>& value) { return value ? JsonString(*value) : "null"; };
    const WorkloadOptions& workload = options.workload;
    json << "{\"rw\": " << JsonString(PatternName(workload.rw)) << ", \"rwmixread\": " << workload.rwmixread
         << ", \"bs\": " << workload.bs << ", \"iodepth\": " << workload.iodepth
         << ", \"number_ios\": " << workload.number_ios
         << ", \"size\": " << (workload.size ? std::to_string(*workload.size) : "null")
         << ", \"verify\": " << (workload.verify ? "true" : "false") << ", \"seed\": " << workload.seed
         << ", \"full_duplex\": " << (options.full_duplex ? "true" : "false")
         << ", \"numjobs\": " << options.numjobs
         << ", \"mode\": " << JsonString(options.dump_mode ? "dump" : "normal")
         << ", \"dma\": " << (options.dma64 ? 64 : 32) << ", \"disks\": " << options.disks
         << ", \"disk_size\": " << options.disk_size << ", \"read_us\": " << options.timing.read_us
         << ", \"write_us\": " << options.timing.write_us << ", \"jitter_us\": " << options.timing.jitter_us
         << ", \"bandwidth_mbs\": " << options.timing.bandwidth_mbs
         << ", \"device_queue\": " << options.timing.queue << ", \"busy_retries\": " << options.busy_retries
         << ", \"min_success\": " << workload.min_success << ", \"faults\": {";
    for (size_t i = 0; i < options.faults.size(); ++i) {
        json << (i ? ", " : "") << JsonString(FaultName(options.faults[i].kind)) << ": "
             << options.faults[i].rate;
    }
    json << "}, \"trace\": " << text(options.trace) << ", \"json\": " << text(options.json)
         << ", \"regs_log\": " << text(options.regs_log)
         << ", \"regs_json\": " << (options.regs_json ? "true" : "false")
         << ", \"io_log\": " << text(options.io_log) << "}";
    return json.str();
}

std::string JsonPhase(const PhaseStats& phase, const RunOptions& options) {
    std::ostringstream json;
    const double sim_seconds = static_cast<double>(phase.sim_ns) / 1e9;
    json << "{\"name\": " << JsonString(phase.name) << ", \"requested\": " << phase.requested
         << ", \"interrupted\": " << (phase.interrupted ? "true" : "false")
         << ", \"host_runtime_ms\": " << phase.host_seconds * 1e3 << ", \"sim_ns\": " << phase.sim_ns
         << ", \"bus_resets\": " << phase.bus_resets << ", \"timed_out\": " << phase.timed_out
         << ", \"never_completed\": " << phase.never_completed
         << ", \"dropped_controller_values\": " << phase.dropped_values << ", \"stuck\": " << phase.stuck
         << ",\n     \"busy\": {\"answers\": " << phase.busy_answers
         << ", \"retries\": " << phase.busy_retries << ", \"exhausted\": " << phase.busy_exhausted
         << ", \"pauses\": " << phase.pauses << ", \"paused_starts\": " << phase.paused_starts << "}"
         << ",\n     \"held\": {\"peak\": " << phase.held_peak << ", \"at_end\": " << phase.held_at_end
         << ", \"after_settle\": " << phase.after_settle.held
         << ", \"posted_slots_after_settle\": " << phase.after_settle.posted_slots
         << ", \"held_slots_after_settle\": " << phase.after_settle.held_slots
         << ", \"bounce_busy_after_settle\": " << (phase.after_settle.bounce_busy ? "true" : "false")
         << ", \"settled\": " << (phase.settled ? "true" : "false") << ", \"settle_ns\": " << phase.settle_ns
         << ", \"recoveries\": " << phase.recoveries << ", \"recovery_failures\": " << phase.recovery_failures
         << ", \"recovery_resets\": " << phase.recovery_resets
         << ", \"served_after_recovery\": " << phase.served_after_recovery << "}";
    for (size_t d = 0; d < phase.directions.size(); ++d) {
        const DirectionStats& direction = phase.directions[d];
        const double ios = static_cast<double>(direction.ios);
        const double bytes = static_cast<double>(direction.io_bytes);
        json << ",\n     " << JsonString(kDirectionNames[d]) << ": {\"total_ios\": " << direction.ios
             << ", \"io_bytes\": " << direction.io_bytes << ", \"error_ios\": " << direction.errors
             << ", \"iops\": " << (phase.host_seconds > 0 ? ios / phase.host_seconds : 0)
             << ", \"bw_bytes\": " << (phase.host_seconds > 0 ? bytes / phase.host_seconds : 0)
             << ", \"sim_iops\": " << (sim_seconds > 0 ? ios / sim_seconds : 0)
             << ", \"sim_bw_bytes\": " << (sim_seconds > 0 ? bytes / sim_seconds : 0) << ", \"lat_ns\": ";
        JsonLatency(json, direction.lat);
        for (const DistributionUnit& unit : Distribution(direction.lat)) {
            json << ", \"" << unit.json_key << "\": {";
            for (size_t b = 0; b < unit.buckets.size(); ++b) {
                json << (b ? ", " : "") << JsonString(unit.buckets[b].label) << ": "
                     << unit.buckets[b].percent;
            }
            json << "}";
        }
        json << ", \"statuses\": {";
        bool first = true;
        for (size_t status = 0; status < direction.statuses.size(); ++status) {
            if (direction.statuses[status] != 0) {
                json << (first ? "" : ", ") << JsonString(SrbStatusName(static_cast<UCHAR>(status))) << ": "
                     << direction.statuses[status];
                first = false;
            }
        }
        json << "}}";
    }
    json << ",\n     \"verify\": {\"enabled\": " << (phase.verify.enabled ? "true" : "false")
         << ", \"blocks_checked\": " << phase.verify.blocks_checked
         << ", \"blocks_skipped\": " << phase.verify.blocks_skipped
         << ", \"mismatches\": " << phase.verify.mismatches << ", \"first_mismatch\": "
         << (phase.verify.first_mismatch ? JsonString(*phase.verify.first_mismatch) : "null")
         << "},\n     \"faults\": {";
    for (size_t kind = 0; kind < kFaultCount; ++kind) {
        const Fault fault = static_cast<Fault>(kind);
        json << (kind ? ", " : "") << JsonString(FaultName(fault)) << ": {\"rate\": " << Rate(options, fault)
             << ", \"injected\": " << phase.faults[kind].injected << ", \"observed\": ";
        // A symptom several kinds share is no kind's own count: see the
        // phase's timed_out and dropped_controller_values.
        if (!FaultInfo(fault).own_symptom) {
            json << "null";
        } else {
            json << phase.faults[kind].observed;
        }
        json << "}";
    }
    json << "},\n     \"sense\": [";
    for (size_t i = 0; i < phase.sense.size(); ++i) {
        const SenseCount& sense = phase.sense[i];
        json << (i ? ", " : "") << "{\"key\": " << static_cast<unsigned>(sense.key)
             << ", \"key_name\": " << JsonString(SenseKeyName(sense.key))
             << ", \"asc\": " << static_cast<unsigned>(sense.asc)
             << ", \"ascq\": " << static_cast<unsigned>(sense.ascq)
             << ", \"asc_name\": " << JsonString(AscName(sense.asc, sense.ascq))
             << ", \"count\": " << sense.count << "}";
    }
    json << "]}";
    return json.str();
}

std::string JsonReport(const RunReport& report) {
    const RunOptions& options = report.options;
    std::ostringstream json;
    const std::time_t now = std::time(nullptr);
    char when[64] = "";
    std::strftime(when, sizeof(when), "%a %b %e %H:%M:%S %Y", std::gmtime(&now));
    json << "{\n  \"zetrosim_version\": " << JsonString(kVersion) << ",\n  \"timestamp\": " << now
         << ",\n  \"time\": " << JsonString(when) << ",\n  \"runtime_ms\": " << report.host_seconds * 1e3
         << ",\n  \"sim_ns\": " << report.sim_ns << ",\n  \"options\": " << JsonOptions(options)
         << ",\n  \"steps\": [";
    for (size_t i = 0; i < report.steps.size(); ++i) {
        const LifeStep& step = report.steps[i];
        json << (i ? ",\n" : "\n") << "    {\"name\": " << JsonString(step.name)
             << ", \"ok\": " << (step.ok ? "true" : "false") << ", \"detail\": " << JsonString(step.detail)
             << ", \"values\": {";
        for (size_t f = 0; f < step.fields.size(); ++f) {
            // A key given twice (the supported control types) becomes a list.
            size_t same = 0;
            for (const StepField& other : step.fields) {
                same += other.key == step.fields[f].key ? 1 : 0;
            }
            bool first_of_key = true;
            for (size_t e = 0; e < f; ++e) {
                first_of_key = first_of_key && step.fields[e].key != step.fields[f].key;
            }
            if (!first_of_key) {
                continue;
            }
            json << (f ? ", " : "") << JsonString(step.fields[f].key) << ": ";
            if (same > 1) {
                json << "[";
                bool first = true;
                for (const StepField& other : step.fields) {
                    if (other.key == step.fields[f].key) {
                        json << (first ? "" : ", ") << (other.number ? other.value : JsonString(other.value));
                        first = false;
                    }
                }
                json << "]";
            } else {
                json << (step.fields[f].number ? step.fields[f].value : JsonString(step.fields[f].value));
            }
        }
        json << "}}";
    }
    json << "\n  ],\n  \"phases\": [";
    for (size_t p = 0; p < report.phases.size(); ++p) {
        json << (p ? ",\n    " : "\n    ") << JsonPhase(report.phases[p], options);
    }
    json << "\n  ],\n  \"driver\": {\"dropped_controller_values\": " << report.dropped_controller_values
         << ", \"busy_answers\": " << report.busy_answers
         << ", \"error_log_entries\": " << report.error_log_entries
         << ", \"held_requests\": " << report.held.held
         << ", \"held_requests_peak\": " << report.held.held_peak
         << ", \"recoveries\": " << report.held.recoveries
         << ", \"recovery_failures\": " << report.held.recovery_failures
         << ", \"recovery_resets\": " << report.held.recovery_resets
         << "},\n  \"port_driver\": {\"busy_answers\": " << report.later.busy_answers
         << ", \"busy_retries\": " << report.later.busy_retries
         << ", \"busy_exhausted\": " << report.later.busy_exhausted << ", \"pauses\": " << report.later.pauses
         << ", \"resumes\": " << report.later.resumes << ", \"paused_starts\": " << report.later.paused_starts
         << ", \"timer_calls\": " << report.later.timer_calls << "},\n  \"violations\": [";
    for (size_t i = 0; i < report.violations.size(); ++i) {
        json << (i ? ", " : "") << "{\"rule\": " << JsonString(report.violations[i].rule)
             << ", \"detail\": " << JsonString(report.violations[i].detail) << "}";
    }
    json << "],\n  \"failures\": [";
    for (size_t i = 0; i < report.failures.size(); ++i) {
        json << (i ? ", " : "") << JsonString(report.failures[i]);
    }
    json << "],\n  \"interrupted\": " << (report.interrupted ? "true" : "false")
         << ",\n  \"result\": " << JsonString(report.passed() ? "pass" : "fail") << "\n}\n";
    return json.str();
}

}  // namespace zsim::cli
