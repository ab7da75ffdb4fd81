// `zetrosim shell`: the simulated machine driven by commands, one a line,
// typed or read from a file. A file of commands is a reproducible scenario;
// `expect` lines make it check itself.

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "driver/management/event_pool.h"
#include "driver/management/management.h"
#include "sim/format.h"
#include "sim/scsi.h"
#include "tools/zetrosim/commands.h"
#include "tools/zetrosim/life.h"
#include "tools/zetrosim/report.h"

namespace zsim::cli {

namespace {

// Drives one simulated machine line by line. ShellCommand opens the command file or takes standard
// input, brings the driver up, and feeds each line to Shell::line, which splits it into words,
// runs the matching branch and returns an exit status. Requests leave their SRB status and
// ReturnCode in the Shell, and a later expect line is compared with them. A refused or failed
// request is therefore not an error by itself: only expect lines, bad commands and outputs that
// cannot be written give another status than kExitOk. A scenario ends at the first such status,
// while a session at a terminal goes on.
const char kShellUsage[] =
    "usage: zetrosim shell [options] [FILE]\n"
    "\n"
    "Brings up the driver on the simulated machine, then runs commands read from\n"
    "FILE or standard input (FILE -), one a line ('#' starts a comment). Numbers\n"
    "are decimal or 0x-prefixed; pass-through parameters and data bytes are hex.\n"
    "Exit status: 0 when every command and expectation held, 1 when an\n"
    "expectation failed, 2 for a bad command.\n"
    "\n"
    "options:\n";

// Shared by the help command and by --help, so a new command needs its entry here as well as its
// branch in Shell::line.
const char kCommands[] =
    "commands:\n"
    "  help                          this list\n"
    "  read TARGET LBA [BLOCKS]      READ(10), shows the status and the data as a hex dump\n"
    "  write TARGET LBA BLOCKS BYTE  WRITE(10) of blocks filled with BYTE (hex)\n"
    "  scan [TARGET]                 REPORT LUNS, INQUIRY, READ CAPACITY, MODE SENSE of TARGET,\n"
    "                                or of every target up to the first free one after the disks\n"
    "  workload [options]            a workload phase: --rw --rwmixread --bs --iodepth --number-ios\n"
    "                                --size --verify --seed --full-duplex --numjobs --faults --json\n"
    "                                --io-log, as zetrosim run takes them\n"
    "  events-on | events-off        control requests switching event notification\n"
    "  event-wait                    holds a wait-for-event request with the driver\n"
    "  event-get                     takes the oldest event, shows ReturnCode and the record\n"
    "  passthrough OPCODE LENGTH [PARAM...]\n"
    "                                pass-through with a data area of LENGTH bytes; shows\n"
    "                                ReturnCode decoded and the data area as a hex dump\n"
    "  inject event CODE [BYTE...]   the controller reports an event (hex bytes)\n"
    "  inject fault KIND [TARGET]    once: a kind of --faults (see zetrosim run --help)\n"
    "  disk add TARGET [SIZE] | disk remove TARGET\n"
    "  stop | restart | reset-bus    ScsiStopAdapter, ScsiRestartAdapter, ZetroResetBus\n"
    "  state                         the adapter record's state and the counters\n"
    "  trace                         the driver's trace written since the last `trace`\n"
    "  advance MICROSECONDS          lets virtual time pass\n"
    "  expect status NAME|HEX        the last request's SRB status (e.g. SUCCESS, 0x06)\n"
    "  expect return HEX             the last control request's ReturnCode\n"
    "  echo TEXT                     prints TEXT\n"
    "  quit                          ends the shell\n";

// The most bytes one dump shows, eight full rows; what lies beyond is only counted.
constexpr size_t kDumpLimit = 128;
constexpr uint64_t kEventDeliveryNs = 100'000;  // past the controller's completion latency
constexpr size_t kDumpWidth = 16;

// Prints data from offset on, with row labels counted from offset and not from the start of data.
// The range is clipped to what is there, so a short or empty result gives fewer rows or none. For
// 512 bytes from offset 0, rows 0000 to 0070 appear and the last line says 384 more bytes.
void HexDump(const std::vector<uint8_t>& data, size_t offset, size_t length) {
    const size_t end = std::min(data.size(), offset + std::min(length, kDumpLimit));
    for (size_t row = offset; row < end; row += kDumpWidth) {
        std::printf("    %04zx:", row - offset);
        std::string ascii;
        for (size_t i = row; i < row + kDumpWidth && i < end; ++i) {
            std::printf(" %02x", data[i]);
            ascii += (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '.';
        }
        // Pads a short last row by three columns for each absent byte, which keeps the text column
        // aligned: a row of 4 bytes gets 3 * 12 = 36 spaces, a full row none.
        std::printf("%*s  %s\n", static_cast<int>(3 * (row + kDumpWidth > end ? row + kDumpWidth - end : 0)),
                    "", ascii.c_str());
    }
    // Both tests are needed: they make sure that the smaller of length and the bytes present is
    // above the limit, so the unsigned subtraction cannot wrap.
    if (length > kDumpLimit && data.size() > offset + kDumpLimit) {
        std::printf("    ... %zu more bytes\n", std::min(length, data.size() - offset) - kDumpLimit);
    }
}

// Reads hexadecimal with or without the prefix by giving ParseNumber a prefixed form: ff and 0xff
// are both 255. Text that is empty or longer than 16 characters, prefix included, is refused; 16
// digits are what 64 bits hold.
std::optional<uint64_t> Hex(const std::string& text) {
    if (text.empty() || text.size() > 16) {
        return std::nullopt;
    }
    const std::string digits = text.rfind("0x", 0) == 0 ? text.substr(2) : text;
    return ParseNumber("0x" + digits);
}

// `text` with every byte outside printable ASCII written as \xNN.
std::string Printable(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // Plain char may be signed, and then byte 0xE9 would be negative: it would fail the range
        // test correctly but print as ffffffe9.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += Format("\\x%02x", byte);
        }
    }
    return out;
}

// The SRB status a name (SUCCESS, BUS_RESET...) or hex value stands for.
std::optional<UCHAR> StatusByName(const std::string& text) {
    // Plain status codes lie below 0x40; the bits 0x40 and 0x80 are flags for a frozen queue and
    // valid autosense. A name that carries a flag is therefore not found here, and expect compares
    // it as text.
    for (unsigned status = 0; status < 0x40; ++status) {
        if (text == SrbStatusName(static_cast<UCHAR>(status))) {
            return static_cast<UCHAR>(status);
        }
    }
    // A value needs its 0x prefix and may use all eight bits, flags included, such as 0x92 for
    // 0x12 with autosense.
    if (text.size() > 2 && text.rfind("0x", 0) == 0) {
        if (const auto value = ParseNumber(text); value && *value <= 0xFF) {
            return static_cast<UCHAR>(*value);
        }
    }
    return std::nullopt;
}

// The low byte is the completion code and bits 16 to 23 are the detail status: 0x00020004 shows
// completion code 0x04 and detail status 0x02. The other two bytes appear only in the full value.
std::string DecodeReturnCode(uint32_t code) {
    char text[96];
    std::snprintf(text, sizeof(text), "0x%08" PRIx32 " (completion code 0x%02x, detail status 0x%02x)", code,
                  code & 0xFF, (code >> 16) & 0xFF);
    return text;
}

// Uses memcpy because the result is a plain byte buffer, with no SRB_IO_CONTROL object to read
// through a pointer. Data too short for the header gives 0, which looks the same as a ReturnCode
// of 0.
uint32_t ReturnCodeOf(const CommandResult& result) {
    uint32_t code = 0;
    if (result.data.size() >= sizeof(SRB_IO_CONTROL)) {
        std::memcpy(&code, result.data.data() + offsetof(SRB_IO_CONTROL, ReturnCode), sizeof(code));
    }
    return code;
}

// One session: the machine and what commands leave behind for later ones. The configuration is
// kept beside the machine because workload and disk add take their defaults from it. The two last_
// results stay empty until a request sets them, which lets expect tell no request yet from a
// status of 0.
class Shell {
public:
    Shell(const MachineConfig& config, const RunOptions& options)
        : sim_(config), config_(config), options_(options) {}

    // Call it once, before line(): the commands work on the adapter that BringUp starts, so the
    // shell ends when this returns false. The steps are printed in either case.
    bool start() {
        std::vector<LifeStep> steps;
        const bool up = BringUp(sim_, steps);
        for (const LifeStep& step : steps) {
            std::printf("%s: %s\n", step.name.c_str(), step.detail.c_str());
        }
        // Counts the bring-up's trace as seen, so the first trace command shows only what came
        // after it.
        trace_seen_ = sim_.machine().trace().text().size();
        return up;
    }

    // Runs one line; returns the exit status it asks for (kExitOk to go on).
    int line(const std::string& text, size_t number, bool& quit);

private:
    // Returns the status for a bad command, so that a branch can report and leave in one
    // statement.
    int usage(size_t number, const std::string& message) {
        std::fprintf(stderr, "zetrosim shell: line %zu: %s\n", number, message.c_str());
        return kExitUsage;
    }
    // Prints a request's outcome and keeps its status for a later expect status; a request that
    // timed out is remembered in the same way.
    void show(const char* what, const CommandResult& result) {
        last_status_ = result.srb_status;
        std::printf("%s: %s", what, SrbStatusName(result.srb_status).c_str());
        if (!result.completed) {
            std::printf(" (timed out, bus reset)");
        }
        std::printf(", %" PRIu32 " bytes\n", result.transferred);
        // Decoded only when the sense data reaches the ASCQ, the last of the three bytes read
        // here; shorter or absent sense prints nothing. The key shares its byte with other bits,
        // hence the mask.
        if (result.sense.size() > scsi::kSenseAscqByte) {
            const uint8_t key = result.sense[scsi::kSenseKeyByte] & scsi::kSenseKeyMask;
            const uint8_t asc = result.sense[scsi::kSenseAscByte];
            const uint8_t ascq = result.sense[scsi::kSenseAscqByte];
            std::printf("  sense: key %Xh %s, ASC/ASCQ %02Xh/%02Xh %s\n", key, SenseKeyName(key), asc, ascq,
                        AscName(asc, ascq));
        }
    }
    int control(const char* what, uint32_t code, uint32_t length);

    // Words after the command: between `least` and `most`, or a usage error.
    bool words_between(const std::vector<std::string>& words, size_t least, size_t most) const {
        // words[0] is the command itself, which is why both bounds grow by one: limits of 0 and 1
        // accept one or two words.
        return words.size() >= least + 1 && words.size() <= most + 1;
    }

    SimMachine sim_;
    MachineConfig config_;
    RunOptions options_;
    // Handed to each workload in turn, so it carries over from one phase to the next; disk remove
    // drops the part for its target.
    DiskState state_;
    std::optional<UCHAR> last_status_;
    std::optional<uint32_t> last_return_;
    // The slot of an event wait that was still pending when last looked at, null for none. The
    // slot belongs to sim_.
    Slot* waiting_ = nullptr;
    // An offset into the whole trace text: everything before it has been printed or skipped.
    size_t trace_seen_ = 0;
    unsigned workloads_ = 0;
};

// Sends a request without input data and keeps both results, the SRB status through show() and the
// ReturnCode. It returns kExitOk whatever the driver answered, and leaves the judging to expect.
// An event record is dumped only when ReturnCode is 1, and the dump starts past the part of the
// reply that comes before the record.
int Shell::control(const char* what, uint32_t code, uint32_t length) {
    CommandResult result = sim_.control(code, {}, length);
    show(what, result);
    last_return_ = ReturnCodeOf(result);
    if (code == CTL_EVENT_GET) {
        std::printf("  ReturnCode %" PRIu32 "\n", *last_return_);
        if (*last_return_ == 1) {
            HexDump(result.data, CTL_EVENT_RECORD_OFFSET, CTL_EVENT_GET_LENGTH - CTL_EVENT_RECORD_OFFSET);
        }
    }
    return kExitOk;
}

// Cuts the line at the first #, splits the rest on white space and picks the command in one if
// chain. The cut comes before any parsing, so echo cannot print a # either. A blank or comment
// line returns at once, without looking at a held event wait.
int Shell::line(const std::string& raw, size_t number, bool& quit) {
    const std::string text = raw.substr(0, raw.find('#'));
    std::istringstream stream(text);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    if (words.empty()) {
        return kExitOk;
    }
    const std::string& command = words[0];
    // A missing word and a word that is no number both give an empty optional, so one test in the
    // branches covers the two.
    auto number_at = [&](size_t index) -> std::optional<uint64_t> {
        return index < words.size() ? ParseNumber(words[index]) : std::nullopt;
    };

    // A held event wait is reported as soon as it completes.
    if (waiting_ != nullptr) {
        // Looked at before the command runs, so an expect status on this same line already sees
        // the status of the wait. That status replaces the one of the request before it.
        if (auto done = sim_.collect(*waiting_)) {
            std::printf("event-wait completed: %s\n", SrbStatusName(done->srb_status).c_str());
            last_status_ = done->srb_status;
            waiting_ = nullptr;
        }
    }

    // Commands that take no words after them.
    for (const char* bare : {"help", "quit", "exit", "events-on", "events-off", "event-get", "event-wait",
                             "stop", "restart", "reset-bus", "state", "trace"}) {
        if (command == bare && words.size() != 1) {
            return usage(number, command + " takes no arguments, got '" + Printable(words[1]) + "'");
        }
    }
    if (command == "help") {
        std::fputs(kCommands, stdout);
    } else if (command == "quit" || command == "exit") {
        quit = true;
    } else if (command == "echo") {
        // Taken from the line and not from the words, so that runs of spaces inside the text
        // survive. The 4 skips the command and the 1 its separator, which is counted only when
        // another word follows.
        std::printf("%s\n",
                    Printable(text.substr(text.find("echo") + 4 + (words.size() > 1 ? 1 : 0))).c_str());
    } else if (command == "read" || command == "write") {
        const bool write = command == "write";
        const auto target = number_at(1);
        const auto lba = number_at(2);
        const auto blocks = words.size() > 3 ? number_at(3) : std::optional<uint64_t>(1);
        const auto fill = write && words.size() > 4 ? Hex(words[4]) : std::optional<uint64_t>(0);
        // Each optional is tested before it is dereferenced, so the order of these conditions
        // matters. The upper bound on blocks is what the command buffer holds. A write without its
        // BYTE gets past the fill test with 0 and is caught by the word count, which must be
        // exactly 5.
        if (!target || *target >= DiskFirmware::kTargets || !lba || *lba > UINT32_MAX || !blocks ||
            *blocks < 1 || *blocks > kCommandBufferSize / kBlockSize || !fill || *fill > 0xFF ||
            (write && words.size() != 5) || (!write && words.size() > 4)) {
            return usage(number,
                         write ? std::string("write needs TARGET (0..63) LBA BLOCKS (1..128) BYTE (hex)")
                               : std::string("read needs TARGET (0..63) LBA [BLOCKS] (1..128, default 1)"));
        }
        const uint32_t count = static_cast<uint32_t>(*blocks);
        // The ten-byte CDB has the LBA in bytes 2 to 5 and the block count in bytes 7 and 8, high
        // byte first: LBA 0x12345 goes out as 00 01 23 45. The limits checked above keep both
        // values within their fields.
        std::vector<uint8_t> cdb = {write ? scsi::kWrite10 : scsi::kRead10,
                                    0,
                                    static_cast<uint8_t>(*lba >> 24),
                                    static_cast<uint8_t>(*lba >> 16),
                                    static_cast<uint8_t>(*lba >> 8),
                                    static_cast<uint8_t>(*lba),
                                    0,
                                    static_cast<uint8_t>(count >> 8),
                                    static_cast<uint8_t>(count),
                                    0};
        const std::vector<uint8_t> out(count * kBlockSize, static_cast<uint8_t>(*fill));
        CommandResult result = sim_.scsi(static_cast<uint8_t>(*target), cdb, !write, count * kBlockSize, out);
        show(command.c_str(), result);
        if (!write) {
            HexDump(result.data, 0, result.data.size());
        }
    } else if (command == "scan") {
        // With no word given, the 0 serves only to pass the range test; the number of words
        // decides below between one target and a whole scan.
        const auto target = words.size() > 1 ? number_at(1) : std::optional<uint64_t>(0);
        if (!words_between(words, 0, 1) || !target || *target >= DiskFirmware::kTargets) {
            return usage(number, "scan takes one target between 0 and 63, or none for every disk");
        }
        std::vector<LifeStep> steps;
        if (words.size() == 1) {
            unsigned last = 0;
            // Counts disks up from target 0 to the first gap. With disks at 0, 1 and 3, last
            // becomes 2 and three targets are scanned, the third being the free one; the disk at 3
            // is not reached. The min keeps the scan on the bus when every target has a disk.
            while (last < DiskFirmware::kTargets && sim_.disks().has_disk(last)) {
                ++last;
            }
            steps = ScanBus(sim_, std::min<unsigned>(last + 1, DiskFirmware::kTargets));
        } else {
            // ScanBus takes a number of targets and not a single one, so the scan runs up to the
            // wanted target and only its last step is kept. The erase needs at least one step in
            // the list.
            steps = ScanBus(sim_, static_cast<unsigned>(*target) + 1);
            steps.erase(steps.begin(), steps.end() - 1);
        }
        for (const LifeStep& step : steps) {
            std::printf("%s: %s\n", step.name.c_str(), step.detail.c_str());
        }
    } else if (command == "workload") {
        RunOptions run;
        // The default for a shell workload; it is set before parsing, so --number-ios can replace
        // it.
        run.workload.number_ios = 1000;
        run.disks = config_.disks;
        run.disk_size = config_.disk_size;
        run.timing = config_.timing;  // what the checks of the options weigh them against
        run.timeout_s = static_cast<unsigned>(config_.request_timeout_ns / kNsPerSecond);
        if (auto error = ParseOptions({words.begin() + 1, words.end()}, kScopeWorkload, "workload", run)) {
            return usage(number, *error);
        }
        if (run.help) {
            return usage(number, "workload takes the options of zetrosim run; see zetrosim shell --help");
        }
        // The disks there are now, after any disk add or remove; every
        // request stays within the smallest of them.
        std::vector<uint32_t> present;
        uint64_t smallest = UINT64_MAX;
        for (unsigned target = 0; target < DiskFirmware::kTargets; ++target) {
            if (const std::optional<uint64_t> size = sim_.disks().disk_size(target)) {
                // The numbers are kept as well as counted, because disk remove can leave gaps:
                // disks at 0 and 2 give the list {0, 2}.
                present.push_back(target);
                smallest = std::min(smallest, *size);
            }
        }
        // Has to come before the checks on size, which would otherwise work with the starting
        // value of smallest.
        if (present.empty()) {
            return usage(number, "workload: there is no disk; disk add one first");
        }
        if (run.workload.bs > smallest) {
            return usage(number, Format("workload: --bs %" PRIu32 " is larger than the smallest disk",
                                        run.workload.bs));
        }
        const uint64_t slots =
            WorkloadSlots(static_cast<unsigned>(present.size()), smallest, run.workload.bs);
        // Compares the depth of all jobs together, which is also the depth the workload is given
        // below. A depth above the slots could not be reached, since requests in flight must not
        // overlap.
        if (run.total_depth() > slots) {
            return usage(number,
                         Format("workload: --iodepth %u cannot be kept in flight: the disks hold %" PRIu64
                                " requests of --bs %" PRIu32 " that do not overlap",
                                run.total_depth(), slots, run.workload.bs));
        }
        // Set after parsing, so that the report and the JSON describe the machine that is running,
        // whatever the words on this line said.
        run.dump_mode = config_.dump_mode;
        run.dma64 = config_.dma64;
        run.timing = config_.timing;
        run.busy_retries = config_.busy_retries;
        OutputFiles files;
        // Opened only after the checks above, so a line rejected by them does not truncate an
        // existing file.
        if (!files.open(run)) {
            return kExitUsage;
        }
        if (files.io_log.file != nullptr) {
            std::fputs(kIoLogHeader, files.io_log.file);
        }
        WorkloadSetup setup;
        setup.options = run.workload;
        setup.options.iodepth = run.total_depth();  // the jobs share them out
        setup.faults = run.faults;
        setup.targets = static_cast<unsigned>(present.size());
        setup.target_numbers = present;
        setup.disk_size = smallest;
        setup.jobs = run.full_duplex ? run.numjobs : 1;
        setup.io_log = files.io_log.file;
        // Progress is asked for only when standard error is a terminal, which keeps it out of
        // captured logs.
        setup.progress = isatty(STDERR_FILENO) != 0;
        // The thread lives for this phase alone: it is stopped again before the report is written.
        // The stop below is called in either case, also when no thread was started.
        if (run.full_duplex) {
            sim_.start_interrupt_thread();
        }
        std::optional<StopOnSignals> stop_on_signals;
        stop_on_signals.emplace();  // Ctrl-C stops the workload, not the shell
        const PhaseStats phase = RunWorkload(sim_, setup, state_, "workload " + std::to_string(++workloads_));
        stop_on_signals.reset();
        sim_.stop_interrupt_thread();
        WritePhaseReport(phase, run, stdout);
        if (files.json.file != nullptr) {
            const std::string document =
                "{\"options\": " + JsonOptions(run) + ",\n \"phase\": " + JsonPhase(phase, run) + "}\n";
            std::fwrite(document.data(), 1, document.size(), files.json.file);
        }
        // A failed output ends the command here, before the phase is judged, so last_status_ still
        // holds the request before the workload.
        if (!files.close()) {
            return kExitFailed;
        }
        std::vector<std::string> failures;
        PhaseFailures(phase, !run.faults.empty(), run.workload.min_success, failures);
        for (const std::string& failure : failures) {
            std::printf("  %s\n", failure.c_str());
        }
        // A workload has no SRB status of its own, so its checks are reduced to one: SUCCESS when
        // no failure was listed, ERROR otherwise. The command itself still returns kExitOk after
        // failed checks; a scenario that should stop on them needs expect status SUCCESS on a
        // following line.
        last_status_ = failures.empty() ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR;
    } else if (command == "events-on") {
        // Switching events carries no data, so the request is the bare header.
        return control("events-on", CTL_EVENTS_ON, sizeof(SRB_IO_CONTROL));
    } else if (command == "events-off") {
        return control("events-off", CTL_EVENTS_OFF, sizeof(SRB_IO_CONTROL));
    } else if (command == "event-get") {
        return control("event-get", CTL_EVENT_GET, CTL_EVENT_GET_LENGTH);
    } else if (command == "event-wait") {
        Slot& slot = sim_.start_event_wait();
        // The request may come back at once. Only when it is still out is the slot remembered, and
        // PENDING is stored so that a scenario can expect it; later commands then look at the slot
        // again.
        if (auto done = sim_.collect(slot)) {
            std::printf("event-wait: %s\n", SrbStatusName(done->srb_status).c_str());
            last_status_ = done->srb_status;
        } else {
            std::printf("event-wait: pending\n");
            waiting_ = &slot;
            last_status_ = SRB_STATUS_PENDING;
        }
    } else if (command == "passthrough") {
        // The opcode and the parameters are read as hex even without a prefix, the length as an
        // ordinary number: passthrough 12 36 means opcode 0x12 and 36 bytes.
        const auto opcode = words.size() > 1 ? Hex(words[1]) : std::nullopt;
        const auto length = number_at(2);
        std::vector<uint8_t> params;
        for (size_t i = 3; i < words.size(); ++i) {
            const auto byte = Hex(words[i]);
            if (!byte || *byte > 0xFF) {
                return usage(number, "passthrough parameters are hex bytes, got " + words[i]);
            }
            params.push_back(static_cast<uint8_t>(*byte));
        }
        if (!opcode || *opcode > 0xFF || !length || *length > kCommandBufferSize / 2 || params.size() > 255) {
            return usage(number, "passthrough needs OPCODE (hex byte) LENGTH (0..32768) [PARAM...]");
        }
        CommandResult result =
            sim_.pass_through(static_cast<uint8_t>(*opcode), params, static_cast<uint32_t>(*length), {});
        show("passthrough", result);
        last_return_ = ReturnCodeOf(result);
        std::printf("  ReturnCode %s\n", DecodeReturnCode(*last_return_).c_str());
        // The data area comes after the header, two more bytes and the parameters. With the
        // 28-byte SRB_IO_CONTROL and three parameters the dump starts at offset 28 + 2 + 3 = 33.
        HexDump(result.data, sizeof(SRB_IO_CONTROL) + 2 + params.size(), *length);
    } else if (command == "inject" && words.size() >= 3 && words[1] == "event") {
        // Starts out as zeros, so bytes that the line does not give are sent as 0.
        std::array<uint8_t, fmt::kEventDataSize> event{};
        for (size_t i = 2; i < words.size(); ++i) {
            const auto byte = Hex(words[i]);
            if (!byte || *byte > 0xFF || i - 2 >= event.size()) {
                return usage(number, "inject event takes up to 32 hex bytes, got " + words[i]);
            }
            event[i - 2] = static_cast<uint8_t>(*byte);
        }
        // Taken before the event goes in, so that the difference printed below leaves out earlier
        // notifications. In between, time must first move past the delivery latency and service()
        // must run; counted sooner, the event might not have arrived.
        const size_t changes = sim_.adapter()->bus_changes().size();
        sim_.model().inject_event(event);
        sim_.advance_to(sim_.now_ns() + kEventDeliveryNs);
        sim_.service();
        std::printf("event 0x%02x injected; bus change notifications: %zu\n", event[0],
                    sim_.adapter()->bus_changes().size() - changes);
    } else if (command == "inject" && words.size() >= 3 && words[1] == "fault") {
        const std::string& kind = words[2];
        if (words.size() > 4 ||
            (words.size() == 4 && (!number_at(3) || *number_at(3) >= DiskFirmware::kTargets))) {
            return usage(number, "inject fault KIND [TARGET]: TARGET is a number between 0 and 63");
        }
        // Without a TARGET the fault is not tied to one disk. The target plays no part in the
        // kinds that go through the outbound queue.
        const int target = words.size() == 4 ? static_cast<int>(*number_at(3)) : DiskFirmware::kAnyTarget;
        // The kinds of the one table: the disks' once, the outbound queue's at once.
        const std::optional<Fault> fault = FaultByName(kind);
        if (fault && FaultInfo(*fault).disk_kind) {
            sim_.disks().inject_once(*FaultInfo(*fault).disk_kind, target);
        } else if (fault) {
            sim_.model().push_outbound(0x7E000000);
            sim_.service();
        } else {
            return usage(number, "inject fault: unknown kind '" + kind + "'; the kinds are " + FaultNames());
        }
        std::printf("fault %s armed\n", kind.c_str());
    } else if (command == "disk" && words.size() >= 3 && (words[1] == "add" || words[1] == "remove")) {
        const auto target = number_at(2);
        // Only add has a fourth word, the optional size; remove with a size is a bad command.
        if (!target || *target >= DiskFirmware::kTargets || words.size() > (words[1] == "add" ? 4u : 3u)) {
            return usage(number, "disk add TARGET [SIZE] | disk remove TARGET, TARGET between 0 and 63");
        }
        bool ok;
        if (words[1] == "add") {
            const auto size =
                words.size() > 3 ? ParseSize(words[3]) : std::optional<uint64_t>(config_.disk_size);
            if (!size) {
                return usage(number, "disk add TARGET [SIZE]: a size such as 64m");
            }
            // What run and the NBD plugin take, no more.
            if (*size < kMinDiskSize || *size > kMaxDiskSize) {
                std::printf("disk add %" PRIu64 ": refused (the size must be between %" PRIu64
                            " KiB and %" PRIu64 " TiB, as --disk-size)\n",
                            *target, kMinDiskSize >> 10, kMaxDiskSize >> 40);
                // A refusal is an answer and not a bad command, so a scenario goes on after it.
                // The same holds when add_disk or remove_disk refuses below.
                return kExitOk;
            }
            ok = sim_.disks().add_disk(static_cast<unsigned>(*target), *size);
        } else {
            ok = sim_.disks().remove_disk(static_cast<unsigned>(*target));
            if (ok) {
                state_.forget(static_cast<uint32_t>(*target));  // a disk added there later holds zeros
            }
        }
        std::string reason;
        if (!ok) {
            // Works out the reason after the refusal. For add, a disk already on the target
            // explains it; if there is none, the size is left, as the target number and the size
            // limits were checked before.
            const bool present = sim_.disks().has_disk(static_cast<unsigned>(*target));
            reason = words[1] == "add" ? (present ? " (the target already has a disk)"
                                                  : " (the size must be a non-zero multiple of 512)")
                                       : " (the target has no disk)";
        }
        std::printf("disk %s %" PRIu64 ": %s%s\n", words[1].c_str(), *target, ok ? "done" : "refused",
                    reason.c_str());
    } else if (command == "stop") {
        // Like restart and reset-bus, this leaves last_status_ alone: its result is only printed,
        // and an expect status line does not see it.
        std::printf("ScsiStopAdapter: %s\n", sim_.stop() == ScsiAdapterControlSuccess ? "success" : "failed");
    } else if (command == "restart") {
        std::printf("ScsiRestartAdapter: %s\n",
                    sim_.restart() == ScsiAdapterControlSuccess ? "success" : "failed");
    } else if (command == "reset-bus") {
        sim_.reset_bus();
        std::printf("ZetroResetBus: done\n");
    } else if (command == "advance") {
        const auto us = number_at(1);
        if (!us || words.size() != 2) {
            return usage(number, "advance needs a number of microseconds");
        }
        // Time is kept in nanoseconds, so advance 5 moves it by 5000. service() follows, as it
        // does after an injected event.
        sim_.advance_to(sim_.now_ns() + *us * 1000);
        sim_.service();
    } else if (command == "state") {
        // Read straight from the driver's own record, without a request, so last_status_ and
        // last_return_ stay as they are. The mode comes from RequestCount and thus shows how the
        // driver set itself up, not what the options asked for.
        const DeviceExtension* record = sim_.record();
        std::printf("mode %s, %s elements, EventsEnabled %" PRIu32
                    ", event wait %s, InterruptMaskDepth %" PRId32 ", LinkCtrlSts 0x%08" PRIx32 "\n",
                    record->RequestCount == DUMP_REQUEST_COUNT ? "dump" : "normal",
                    record->Use64BitSgl ? "64-bit" : "32-bit", record->EventsEnabled,
                    record->EventWaitSrb ? "held" : "none", record->InterruptMaskDepth, record->LinkCtrlSts);
        std::printf("DroppedControllerValues %" PRIu32 ", BusyAnswers %" PRIu32 ", HeldRequests %" PRIu32
                    ", Recoveries %" PRIu32
                    ", outstanding %zu, bus resets %u, virtual time %.6f s, violations %zu\n",
                    record->DroppedControllerValues, record->BusyAnswers, record->HeldRequests,
                    record->Recoveries, sim_.adapter()->outstanding().size(), sim_.resets(),
                    static_cast<double>(sim_.now_ns()) / 1e9, sim_.machine().verifier().violations().size());
    } else if (command == "trace") {
        const std::string all = sim_.machine().trace().text();
        // Relies on the trace text only growing: if it were ever shorter than trace_seen_, the
        // unsigned length would wrap.
        std::fwrite(all.data() + trace_seen_, 1, all.size() - trace_seen_, stdout);
        trace_seen_ = all.size();
    } else if (command == "expect" && words.size() == 3 && (words[1] == "status" || words[1] == "return")) {
        if (words[1] == "status") {
            const std::optional<UCHAR> wanted = StatusByName(words[2]);
            // A name with +AUTOSENSE is let through although StatusByName does not know it,
            // because the comparison below can match it as text.
            if (!wanted && words[2].find("+AUTOSENSE") == std::string::npos) {
                return usage(
                    number,
                    "expect status: unknown status '" + Printable(words[2]) +
                        "'; give a name such as SUCCESS or DATA_OVERRUN, or a hex value such as 0x12");
            }
            if (!last_status_) {
                return usage(number, "expect status: no request has completed yet");
            }
            const std::string name = SrbStatusName(*last_status_);
            // Matches the full printed name, the exact value or, for a name only, the value
            // without its flag bits. When the last status is 0x92, DATA_OVERRUN holds and so does
            // 0x92, but 0x12 does not: a hex value has to agree in all eight bits.
            const bool held =
                words[2] == name ||
                (wanted && (*wanted == *last_status_ ||
                            (words[2].rfind("0x", 0) != 0 && *wanted == SRB_STATUS(*last_status_))));
            if (!held) {
                std::printf("line %zu: expected status %s, got %s\n", number, words[2].c_str(), name.c_str());
                return kExitFailed;
            }
        } else {
            const auto value = Hex(words[2]);
            if (!value || !last_return_) {
                return usage(number, "expect return HEX after a control request");
            }
            // The value is hex even without a prefix, so expect return 10 wants 0x10. It is
            // compared in 64 bits, so a number too large for a ReturnCode fails instead of being
            // cut down to a match.
            if (*value != *last_return_) {
                std::printf("line %zu: expected ReturnCode 0x%08" PRIx64 ", got 0x%08" PRIx32 "\n", number,
                            *value, *last_return_);
                return kExitFailed;
            }
        }
    } else {
        // The line is shown trimmed and escaped, so that a stray control byte can be seen in the
        // message.
        return usage(number, "unknown command '" +
                                 Printable(text.substr(0, text.find_last_not_of(" \t\r") + 1)) +
                                 "'; type help for the list");
    }
    return kExitOk;
}

}  // namespace

// Sets things up in order, options, outputs, command file and then the machine, so that a bad path
// is reported before bring-up starts. After that it reads lines until quit or the end of the
// input.
int ShellCommand(const std::vector<std::string>& args) {
    RunOptions options;
    if (auto error = ParseOptions(args, kScopeShell, "shell", options)) {
        return UsageError(*error);
    }
    if (options.help) {
        std::fputs((std::string(kShellUsage) + OptionsHelp(kScopeShell) + "\n" + kCommands).c_str(), stdout);
        return FinishStdout() ? kExitOk : kExitFailed;
    }
    if (options.positional.size() > 1) {
        return UsageError("shell takes one command file, got a second: " + options.positional[1]);
    }
    const std::optional<std::string> file =
        options.positional.empty() ? std::nullopt : std::optional<std::string>(options.positional[0]);
    OutputFiles files;
    if (!files.open(options)) {
        return kExitUsage;
    }
    MachineConfig config = MachineConfigOf(options);
    // The machine gets the bare FILE pointer, so no command may run once files.close() has been
    // called.
    config.regs_log = files.regs_log.file;
    std::ifstream stream;
    if (file && *file != "-") {
        // A directory opens, and then reads as nothing: the shell ran no
        // command and passed.
        std::error_code error;
        // The overload with an error code does not throw. A path that cannot be examined counts as
        // no directory here, and the open below then reports it.
        if (std::filesystem::is_directory(*file, error)) {
            return UsageError("shell: cannot read " + *file + ": it is a directory");
        }
        stream.open(*file);
        if (!stream) {
            return UsageError("shell: cannot read " + *file + ": " + std::strerror(errno));
        }
    }
    std::istream& in = stream.is_open() ? static_cast<std::istream&>(stream) : std::cin;
    // Decides on the prompt, on the echo of each line and on whether a failure ends the loop. A
    // named file is not interactive even when the shell was started from a terminal, and neither
    // is piped input.
    const bool interactive = !stream.is_open() && isatty(STDIN_FILENO);

    Shell shell(config, options);
    if (!shell.start()) {
        return kExitFailed;
    }
    int status = kExitOk;
    std::string text;
    size_t number = 0;
    bool quit = false;
    while (!quit) {
        if (interactive) {
            std::printf("zetrosim> ");
            std::fflush(stdout);
        }
        if (!std::getline(in, text)) {
            break;
        }
        ++number;
        if (!interactive) {
            // Lines of a scenario are echoed so that the output reads as a transcript, without
            // blank lines and those that start with #. On a blank line find_last_not_of gives
            // npos, and npos + 1 wraps to 0, which makes the text empty.
            const std::string shown = text.substr(0, text.find_last_not_of(" \t\r") + 1);
            if (!shown.empty() && shown[0] != '#') {
                std::printf("> %s\n", Printable(shown).c_str());
            }
        }
        // Flushed before and after the command, so that output keeps its order with messages on
        // standard error when both go to the same place.
        std::fflush(stdout);
        const int result = shell.line(text, number, quit);
        std::fflush(stdout);
        // On the early return the outputs are closed by ~Output.
        if (result != kExitOk) {
            if (!interactive) {
                return result;  // a scenario stops at its first failure
            }
            status = result;
        }
    }
    if (!files.close() || !FinishStdout()) {
        return kExitFailed;
    }
    // Errors typed at a terminal were shown when they happened, so the session still ends with 0.
    // A scenario that gets this far had no failure.
    return interactive ? kExitOk : status;
}

}  // namespace zsim::cli
