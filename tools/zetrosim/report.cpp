#include "tools/zetrosim/report.h"

#include <cinttypes>
#include <sstream>

namespace zsim::cli {

namespace {

constexpr double kPercentiles[] = {50, 90, 99, 99.9};
constexpr const char* kDirectionNames[] = {"read", "write"};
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kNsPerUs = 1000.0;
constexpr size_t kShownViolations = 10;

double Iops(const DirectionStats& direction, double seconds) {
    return seconds > 0 ? static_cast<double>(direction.requests) / seconds : 0;
}

double MiBs(const DirectionStats& direction, double seconds) {
    return seconds > 0 ? static_cast<double>(direction.bytes) / kMiB / seconds : 0;
}

uint64_t Mean(const std::vector<uint64_t>& values) {
    if (values.empty()) {
        return 0;
    }
    unsigned __int128 sum = 0;
    for (uint64_t value : values) {
        sum += value;
    }
    return static_cast<uint64_t>(sum / values.size());
}

std::string Us(uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", static_cast<double>(ns) / kNsPerUs);
    return text;
}

std::string PercentName(double percent) {
    char text[16];
    std::snprintf(text, sizeof(text), "%g", percent);
    return text;
}

}  // namespace

void WritePhaseReport(const PhaseStats& phase, FILE* out) {
    std::fprintf(out, "\n%s: %" PRIu64 " requests in %.3f s host time, %.6f s simulated time\n",
                 phase.name.c_str(), phase.directions[0].requests + phase.directions[1].requests,
                 phase.host_seconds, static_cast<double>(phase.sim_ns) / 1e9);
    for (size_t d = 0; d < phase.directions.size(); ++d) {
        const DirectionStats& direction = phase.directions[d];
        if (direction.requests == 0) {
            continue;
        }
        std::fprintf(out, "  %-5s: IOPS=%.0f, BW=%.1fMiB/s (%" PRIu64 " requests, %.1f MiB)\n",
                     kDirectionNames[d], Iops(direction, phase.host_seconds),
                     MiBs(direction, phase.host_seconds), direction.requests,
                     static_cast<double>(direction.bytes) / kMiB);
        const std::vector<uint64_t>& lat = direction.latencies_ns;
        std::fprintf(out, "    lat (usec, simulated): min=%s, avg=%s, max=%s\n", Us(lat.front()).c_str(),
                     Us(Mean(lat)).c_str(), Us(lat.back()).c_str());
        std::fprintf(out, "    percentiles (usec):");
        for (double percent : kPercentiles) {
            std::fprintf(out, " %sth=[%s]", PercentName(percent).c_str(),
                         Us(Percentile(lat, percent)).c_str());
        }
        std::fprintf(out, "\n    statuses:");
        for (const auto& [status, count] : direction.statuses) {
            std::fprintf(out, " %s=%" PRIu64, SrbStatusName(status).c_str(), count);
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
    if (phase.bus_resets != 0 || phase.garbage_injected != 0 || phase.duplicates_injected != 0) {
        std::fprintf(
            out, "  recovery: %u bus resets, %" PRIu64 " garbage values, %" PRIu64 " duplicates injected\n",
            phase.bus_resets, phase.garbage_injected, phase.duplicates_injected);
    }
}

void WriteTextReport(const RunReport& report, FILE* out) {
    for (const PhaseStats& phase : report.phases) {
        WritePhaseReport(phase, out);
    }
    std::fprintf(out,
                 "\ndriver: DroppedControllerValues=%" PRIu32 ", BusyAnswers=%" PRIu32
                 ", error log entries=%zu\n",
                 report.dropped_controller_values, report.busy_answers, report.error_log_entries);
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
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof(escape), "\\u%04x", c);
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string JsonReport(const RunReport& report) {
    const RunOptions& options = report.options;
    std::ostringstream json;
    json << "{\n  \"options\": {\"rw\": " << JsonString(PatternName(options.workload.rw))
         << ", \"bs\": " << options.workload.bs << ", \"iodepth\": " << options.workload.iodepth
         << ", \"number_ios\": " << options.workload.number_ios
         << ", \"verify\": " << (options.workload.verify ? "true" : "false")
         << ", \"seed\": " << options.workload.seed
         << ", \"mode\": " << JsonString(options.dump_mode ? "dump" : "normal")
         << ", \"dma\": " << (options.dma64 ? 64 : 32) << ", \"disks\": " << options.disks
         << ", \"disk_size\": " << options.disk_size
         << ", \"full_duplex\": " << (options.full_duplex ? "true" : "false") << ", \"faults\": {";
    for (size_t i = 0; i < options.faults.size(); ++i) {
        json << (i ? ", " : "") << JsonString(FaultName(options.faults[i].kind)) << ": "
             << options.faults[i].rate;
    }
    json << "}},\n  \"steps\": [";
    for (size_t i = 0; i < report.steps.size(); ++i) {
        const LifeStep& step = report.steps[i];
        json << (i ? ",\n" : "\n") << "    {\"name\": " << JsonString(step.name)
             << ", \"detail\": " << JsonString(step.detail) << ", \"ok\": " << (step.ok ? "true" : "false")
             << "}";
    }
    json << "\n  ],\n  \"phases\": [";
    for (size_t p = 0; p < report.phases.size(); ++p) {
        const PhaseStats& phase = report.phases[p];
        json << (p ? ",\n" : "\n") << "    {\"name\": " << JsonString(phase.name)
             << ", \"host_seconds\": " << phase.host_seconds << ", \"sim_ns\": " << phase.sim_ns
             << ", \"bus_resets\": " << phase.bus_resets;
        for (size_t d = 0; d < phase.directions.size(); ++d) {
            const DirectionStats& direction = phase.directions[d];
            const std::vector<uint64_t>& lat = direction.latencies_ns;
            json << ",\n     " << JsonString(kDirectionNames[d]) << ": {\"requests\": " << direction.requests
                 << ", \"bytes\": " << direction.bytes
                 << ", \"iops\": " << Iops(direction, phase.host_seconds)
                 << ", \"bw_mib_s\": " << MiBs(direction, phase.host_seconds)
                 << ", \"lat_ns\": {\"min\": " << (lat.empty() ? 0 : lat.front())
                 << ", \"mean\": " << Mean(lat) << ", \"max\": " << (lat.empty() ? 0 : lat.back());
            for (double percent : kPercentiles) {
                json << ", \"p" << PercentName(percent) << "\": " << Percentile(lat, percent);
            }
            json << "}, \"statuses\": {";
            bool first = true;
            for (const auto& [status, count] : direction.statuses) {
                json << (first ? "" : ", ") << JsonString(SrbStatusName(status)) << ": " << count;
                first = false;
            }
            json << "}}";
        }
        json << ",\n     \"verify\": {\"enabled\": " << (phase.verify.enabled ? "true" : "false")
             << ", \"blocks_checked\": " << phase.verify.blocks_checked
             << ", \"blocks_skipped\": " << phase.verify.blocks_skipped
             << ", \"mismatches\": " << phase.verify.mismatches << ", \"first_mismatch\": "
             << (phase.verify.first_mismatch ? JsonString(*phase.verify.first_mismatch) : "null") << "}}";
    }
    json << "\n  ],\n  \"driver\": {\"DroppedControllerValues\": " << report.dropped_controller_values
         << ", \"BusyAnswers\": " << report.busy_answers
         << ", \"error_log_entries\": " << report.error_log_entries << "},\n  \"violations\": [";
    for (size_t i = 0; i < report.violations.size(); ++i) {
        json << (i ? ", " : "") << "{\"rule\": " << JsonString(report.violations[i].rule)
             << ", \"detail\": " << JsonString(report.violations[i].detail) << "}";
    }
    json << "],\n  \"failures\": [";
    for (size_t i = 0; i < report.failures.size(); ++i) {
        json << (i ? ", " : "") << JsonString(report.failures[i]);
    }
    json << "],\n  \"sim_ns\": " << report.sim_ns
         << ",\n  \"result\": " << JsonString(report.passed() ? "pass" : "fail") << "\n}\n";
    return json.str();
}

}  // namespace zsim::cli
