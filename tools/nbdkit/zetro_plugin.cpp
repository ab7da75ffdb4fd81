// nbdkit-zetro-plugin.so: the bench's disks served over NBD through the
// driver. nbdkit calls these C entry points; each NBD request becomes SCSI
// commands through the driver's entry points (tools/nbdkit/disk_service.h).
//
// Each export is one logical disk, named by its target number ("0", "1",
// ...); the empty export name reaches the target export=N names. After the
// server has forked (background threads may only start then) the machine is
// brought up; when the server is done, the report is written.
//
// A verifier violation is logged at once and every request from then on
// fails with EIO, so a client (a command run by `nbdkit --run`) fails; when
// the server stops, its process ends with status 3, and so does the process
// that ran the command under --run, whatever the command's own status. An
// output that cannot be written stops the server before it starts; a write
// of the trace that fails later ends it, and the --run command's process,
// with status 1; so does a report that cannot be written, but only the
// server knows that one (it is written after the command has ended).

#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "sim/disks/chunk_table.h"
#include "tools/nbdkit/disk_service.h"
#include "tools/nbdkit/service_options.h"
#include "tools/nbdkit/shared_status.h"
#include "tools/zetrosim/commands.h"

#define THREAD_MODEL NBDKIT_THREAD_MODEL_PARALLEL

namespace {

using zsim::nbd::DiskService;
using zsim::nbd::ServedDisk;
using zsim::nbd::ServiceOptions;
using zsim::nbd::Verdict;

constexpr int kExitViolation = 3;
constexpr int kExitWriteFailed = 1;  // the trace or the report could not be written
constexpr uint32_t kPreferredBlock = 4096;
constexpr uint32_t kMaximumRequest = 32u << 20;  // clients split larger requests; the service splits again
constexpr int kErrorsLogged = 20;                // then only counted, in the report

ServiceOptions g_options;
std::unique_ptr<DiskService> g_service;
std::atomic<int> g_errors_logged{0};

struct Handle {
    const ServedDisk* disk;
};

int Config(const char* key, const char* value) {
    // A server in the background works from /: a relative path must be
    // made absolute now, as nbdkit asks of its plugins.
    std::string path_value;
    const std::string name = key;
    if ((name == "file" || name == "trace" || name == "report") && std::string(value) != "-" &&
        value[0] != '\0') {
        char* absolute = nbdkit_absolute_path(value);
        if (absolute == nullptr) {
            return -1;  // nbdkit has said why
        }
        path_value = absolute;
        std::free(absolute);
        value = path_value.c_str();
    }
    if (auto error = zsim::nbd::ApplyParameter(key, value, g_options)) {
        nbdkit_error("%s", error->c_str());
        return -1;
    }
    return 0;
}

int ConfigComplete() {
    if (auto error = zsim::nbd::FinishOptions(g_options)) {
        nbdkit_error("%s", error->c_str());
        return -1;
    }
    return 0;
}

// The status the server must end with, raised when it knows (its first
// violation, a failed write of the trace); the process that forked it (the
// one that runs the command under --run) ends with it too.
zsim::nbd::SharedStatus g_exit_status;
pid_t g_ready_pid = 0;

void EndWith(int status) {
    std::fputs(status == kExitViolation ? "zetro: the verifier found violations\n"
                                        : "zetro: an output could not be written\n",
               stderr);
    std::fflush(nullptr);
    _exit(status);
}

void ExitWithTheServersStatus() {
    if (getpid() == g_ready_pid && g_exit_status.status() != 0) {
        EndWith(g_exit_status.status());
    }
}

// An output file can be written: made if it is missing, left as it is.
bool Writable(const char* parameter, const std::optional<std::string>& path) {
    if (!path || *path == "-") {
        return true;
    }
    FILE* file = std::fopen(path->c_str(), "a");
    if (file == nullptr) {
        nbdkit_error("%s: cannot write %s: %s", parameter, path->c_str(), std::strerror(errno));
        return false;
    }
    std::fclose(file);
    return true;
}

// Before the server forks: a missing image or an output that cannot be
// written stops it here, before any client (or a --run command) starts.
int GetReady() {
    g_ready_pid = getpid();
    if (g_exit_status.map()) {
        std::atexit(ExitWithTheServersStatus);
    }
    std::string error;
    if (!DiskService::CheckImages(g_options, error)) {
        nbdkit_error("%s", error.c_str());
        return -1;
    }
    if (!Writable("trace", g_options.trace) || !Writable("report", g_options.report)) {
        return -1;
    }
    return 0;
}

// A trace write that failed (a full disk) is said once, and ends the server
// with status 1; checked after every request, while a command under --run
// still runs.
std::atomic<bool> g_trace_failure_said{false};

void SayTheTraceFailed() {
    if (!g_trace_failure_said.exchange(true)) {
        nbdkit_error("trace: cannot write %s: a write failed", g_options.trace->c_str());
        g_exit_status.raise(kExitWriteFailed);
    }
}

void CheckTrace() {
    if (g_service->trace_failed()) {
        SayTheTraceFailed();
    }
}

// Room the server keeps under a limited address space for what is not the
// disks' contents: nbdkit's worker threads (a stack, an allocator arena of
// 64 MiB and a request buffer of up to 32 MiB each, 16 threads by default),
// the machine. A loaded server takes about 2 GiB of address space besides
// its disks.
constexpr uint64_t kServerHeadroom = uint64_t{2} << 30;

int AfterFork() {
    zsim::DiskMemory::limit_to_address_space(kServerHeadroom);
    std::string error;
    g_service = DiskService::Start(g_options, error);
    if (!g_service) {
        nbdkit_error("%s", error.c_str());
        return -1;
    }
    g_service->on_violation([](const std::string& rule, const std::string& detail) {
        g_exit_status.raise(kExitViolation);
        nbdkit_error("verifier: %s: %s; every request fails from now on", rule.c_str(), detail.c_str());
    });
    for (const zsim::cli::LifeStep& step : g_service->steps()) {
        nbdkit_debug("%s: %s", step.name.c_str(), step.detail.c_str());
    }
    nbdkit_debug("transfer limit %" PRIu32 " bytes", g_service->transfer_limit());
    return 0;
}

void Cleanup() {
    if (!g_service) {
        return;
    }
    g_service->stop();
    const std::string report = g_service->report();
    if (!g_service->violations().empty()) {
        g_exit_status.raise(kExitViolation);
    }
    if (!g_service->close_trace()) {
        SayTheTraceFailed();
    }
    FILE* out = stderr;
    if (g_options.report) {
        out = std::fopen(g_options.report->c_str(), "w");
        if (out == nullptr) {
            nbdkit_error("report: cannot write %s: %s; it follows on standard error",
                         g_options.report->c_str(), std::strerror(errno));
            g_exit_status.raise(kExitWriteFailed);
            out = stderr;
        }
    }
    std::fwrite(report.data(), 1, report.size(), out);
    const bool flushed = std::fflush(out) == 0 && !std::ferror(out);
    const int error = errno;
    const bool closed = out == stderr || std::fclose(out) == 0;
    if (!flushed || !closed) {
        nbdkit_error("report: cannot write %s: %s",
                     g_options.report ? g_options.report->c_str() : "standard error",
                     std::strerror(error != 0 ? error : EIO));
        g_exit_status.raise(kExitWriteFailed);
    }
}

void Unload() {
    g_service.reset();
    if (g_exit_status.status() != 0) {
        EndWith(g_exit_status.status());
    }
}

std::string ExportName(unsigned target) {
    return std::to_string(target);
}

int ListExports(int, int, struct nbdkit_exports* exports) {
    for (unsigned target = 0; target < g_options.total_disks(); ++target) {
        const bool file = target < g_options.files.size();
        const std::string description = "target " + ExportName(target) + ": " +
                                        (file ? g_options.files[target] : std::string("disk in memory"));
        if (nbdkit_add_export(exports, ExportName(target).c_str(), description.c_str()) == -1) {
            return -1;
        }
    }
    return 0;
}

const char* DefaultExport(int, int) {
    return nbdkit_strdup_intern(ExportName(g_options.default_export).c_str());
}

void* Open(int) {
    if (!g_service) {
        nbdkit_error("the machine is not up");
        return nullptr;
    }
    const std::string name = nbdkit_export_name() ? nbdkit_export_name() : "";
    unsigned target = g_options.default_export;
    if (!name.empty()) {
        char* end = nullptr;
        const unsigned long value = std::strtoul(name.c_str(), &end, 10);
        if (*end != '\0' || name[0] == '-' || value >= g_service->disks().size()) {
            nbdkit_error("export '%s' names no disk; the exports are 0..%zu", name.c_str(),
                         g_service->disks().size() - 1);
            return nullptr;
        }
        target = static_cast<unsigned>(value);
    }
    auto* handle = new Handle{g_service->disk(target)};
    return handle;
}

void Close(void* handle) {
    delete static_cast<Handle*>(handle);
}

const ServedDisk& DiskOf(void* handle) {
    return *static_cast<Handle*>(handle)->disk;
}

int64_t GetSize(void* handle) {
    return static_cast<int64_t>(DiskOf(handle).size_bytes);
}

const char* ExportDescription(void* handle) {
    const ServedDisk& disk = DiskOf(handle);
    return nbdkit_printf_intern("target %u: %s", disk.target, disk.source.c_str());
}

int BlockSize(void* handle, uint32_t* minimum, uint32_t* preferred, uint32_t* maximum) {
    const ServedDisk& disk = DiskOf(handle);
    *minimum = disk.block_size;
    *preferred = disk.block_size > kPreferredBlock ? disk.block_size : kPreferredBlock;
    *maximum = kMaximumRequest;
    return 0;
}

int Yes(void*) {
    return 1;
}

int No(void*) {
    return 0;
}

int CanWrite(void* handle) {
    return DiskOf(handle).read_only ? 0 : 1;
}

int CanFua(void* handle) {
    // The FUA bit when the disk honours it; else nbdkit follows the write with a flush.
    return DiskOf(handle).fua ? NBDKIT_FUA_NATIVE : NBDKIT_FUA_EMULATE;
}

int CanCache(void*) {
    return NBDKIT_CACHE_NONE;
}

int Fail(const Verdict& verdict, const char* what, uint32_t count, uint64_t offset) {
    if (g_errors_logged.fetch_add(1) < kErrorsLogged) {
        nbdkit_error("%s of %" PRIu32 " bytes at %" PRIu64 ": %s", what, count, offset,
                     verdict.detail.c_str());
    }
    nbdkit_set_error(verdict.error);
    return -1;
}

// No exception leaves a callback into nbdkit: the host running out of
// memory fails the one command (a disk's contents out of room already fail
// the write with ENOSPC, through its sense data) and the server goes on.
template <typename Call>
int Serve(const char* what, uint32_t count, uint64_t offset, Call call) {
    try {
        const Verdict verdict = call();
        CheckTrace();
        return verdict.error == 0 ? 0 : Fail(verdict, what, count, offset);
    } catch (const std::bad_alloc&) {
        return Fail(Verdict{ENOMEM, "out of host memory", "the host had no memory left for the command"},
                    what, count, offset);
    }
}

int Pread(void* handle, void* buffer, uint32_t count, uint64_t offset, uint32_t) {
    return Serve("read", count, offset,
                 [&] { return g_service->read(DiskOf(handle).target, buffer, count, offset); });
}

int Pwrite(void* handle, const void* buffer, uint32_t count, uint64_t offset, uint32_t flags) {
    return Serve("write", count, offset, [&] {
        return g_service->write(DiskOf(handle).target, buffer, count, offset, (flags & NBDKIT_FLAG_FUA) != 0);
    });
}

int Flush(void* handle, uint32_t) {
    return Serve("flush", 0, 0, [&] { return g_service->flush(DiskOf(handle).target); });
}

nbdkit_plugin MakePlugin() {
    nbdkit_plugin plugin{};
    plugin.name = "zetro";
    plugin.longname = "the zetro driver on the bench machine";
    plugin.version = zsim::cli::kVersion;  // one version with zetrosim
    plugin.description = "Serves the bench's disks through the driver's entry points";
    plugin.unload = Unload;
    plugin.config = Config;
    plugin.config_complete = ConfigComplete;
    plugin.config_help = zsim::nbd::ParameterHelp();
    plugin.magic_config_key = "file";
    plugin.get_ready = GetReady;
    plugin.after_fork = AfterFork;
    plugin.cleanup = Cleanup;
    plugin.list_exports = ListExports;
    plugin.default_export = DefaultExport;
    plugin.open = Open;
    plugin.close = Close;
    plugin.get_size = GetSize;
    plugin.export_description = ExportDescription;
    plugin.block_size = BlockSize;
    plugin.can_write = CanWrite;
    plugin.can_flush = Yes;
    plugin.can_multi_conn = Yes;  // every connection reaches the same disk through one controller
    plugin.is_rotational = No;
    plugin.can_trim = No;
    // No zero callback: nbdkit writes zeros through pwrite, so through the driver.
    plugin.can_fast_zero = No;
    plugin.can_extents = No;
    plugin.can_cache = CanCache;
    plugin.can_fua = CanFua;
    plugin.pread = Pread;
    plugin.pwrite = Pwrite;
    plugin.flush = Flush;
    return plugin;
}

nbdkit_plugin g_plugin = MakePlugin();

}  // namespace

NBDKIT_REGISTER_PLUGIN(g_plugin)
