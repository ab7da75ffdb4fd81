// The cases of the cost report (bench/cost_report): each one request, made
// again and again on the whole bench (port driver, controller model, disks),
// with callgrind collecting only while the requests run. Each case ends with
// a dump of its own, named after the case, so that the report reads one
// profile per case; the number of requests goes into the dump's name.
//
// Run alone, without valgrind, it runs every case and checks that each
// request completed as the case expects: the report is only as good as the
// requests it measures.
//
//   bench_request_cost [--requests N]
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(name) ((void)(name))
#endif

#include "bench/floor.h"
#include "driver/adapter_record.h"
#include "driver/management/management.h"
#include "driver/management/pass_through.h"
#include "platform/kernel.h"
#include "sim/disks/disk_firmware.h"
#include "sim/firmware/pass_through_firmware.h"
#include "sim/machine.h"
#include "sim/model/controller_model.h"
#include "sim/native/native_driver.h"
#include "sim/port_driver.h"

namespace {

constexpr uint8_t kRead10 = 0x28;
constexpr uint32_t kBlock = 512;
constexpr uint64_t kDiskBytes = 64ull << 20;
constexpr uint16_t kVendor = 0x1AB6;
constexpr uint16_t kDevice = 0x6201;
constexpr uint32_t kBar0 = 0xFEB00000;
constexpr uint64_t kBufferPhysical = 0x40000000;
constexpr uint64_t kScatteredPhysical = 0x50000000;
constexpr uint64_t kFloorPhysical = 0x60000000;
constexpr uint32_t kScatteredPiece = 2048;
constexpr uint64_t kScatteredStride = 3 * 4096;
constexpr uint32_t kSenseBufferSize = 32;
constexpr uint32_t kControlHeaderSize = sizeof(SRB_IO_CONTROL);
constexpr uint8_t kStatusDataSize = 7;  // pass-through status opcode, data in
constexpr uint8_t kScsiStatusCheckCondition = 0x02;
constexpr uint32_t kRecordFrameOffset = 0x18;
constexpr unsigned kWarmUp = 64;

char g_driver_object[16];
char g_registry_path[16];

// One machine with the driver loaded, one adapter found and started, a
// controller model with one disk behind the disk firmware, and the
// pass-through firmware.
struct Rig {
    zsim::Machine machine;
    zsim::MachineScope scope{machine};
    zsim::ControllerModel model;
    zsim::DiskFirmware disks{1};
    zsim::PassThroughFirmware firmware;
    zsim::Adapter* adapter = nullptr;
    zsim::Request* request = nullptr;

    Rig(bool sg64, bool with_disks) : model(machine.memory(), machine.verifier(), &machine.clock(), Quiet()) {
        machine.verifier().set_handler({});
        if (with_disks) {
            disks.add_disk(0, kDiskBytes);
            firmware.set_expected_width(sg64);
            disks.set_pass_through_handler(&firmware);
            model.set_frame_handler(&disks);
        }
        machine.pci().add_function({0, 0, 0}, zsim::PciConfigSpace::type0_header(kVendor, kDevice, kBar0));
        machine.port().use_driver(zsim::NativeDriver());
        machine.port().load_driver(g_driver_object, g_registry_path);
        zsim::AdapterOptions options;
        options.device = &model;
        options.completion_history = false;  // counted and checked, not kept
        adapter = &machine.port().add_adapter(options);
        adapter->config().Dma64BitAddresses = sg64 ? SCSI_DMA64_SYSTEM_SUPPORTED : 0;
        adapter->find_adapter();
        adapter->initialize();
        adapter->service_interrupts();
        request = &adapter->new_request();
    }

    static zsim::ControllerConfig Quiet() {
        zsim::ControllerConfig config;
        config.keep_logs = false;  // counted, not kept
        return config;
    }

    SCSI_REQUEST_BLOCK& srb() { return request->srb; }
};

// A READ(10) of `bytes` at `lba` into `buffer`.
void PrepareRead(SCSI_REQUEST_BLOCK& srb, void* buffer, uint32_t bytes, uint32_t lba) {
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = 10;
    std::memset(srb.Cdb, 0, sizeof(srb.Cdb));
    srb.Cdb[0] = kRead10;
    srb.Cdb[2] = static_cast<UCHAR>(lba >> 24);
    srb.Cdb[3] = static_cast<UCHAR>(lba >> 16);
    srb.Cdb[4] = static_cast<UCHAR>(lba >> 8);
    srb.Cdb[5] = static_cast<UCHAR>(lba);
    srb.Cdb[7] = static_cast<UCHAR>((bytes / kBlock) >> 8);
    srb.Cdb[8] = static_cast<UCHAR>(bytes / kBlock);
    srb.SrbFlags = SRB_FLAGS_DATA_IN;
    srb.DataBuffer = buffer;
    srb.DataTransferLength = bytes;
}

// What one case's requests must end with.
struct Expected {
    UCHAR srb_status;
    UCHAR scsi_status;
};

struct Case {
    const char* name;
    bool sg64;
    bool with_disks;
    Expected expected;
    // Sets up the rig's request once; `again` restores what a completion
    // changed before the next start.
    void (*prepare)(Rig& rig);
    void (*again)(Rig& rig);
};

void* g_buffer = nullptr;
uint8_t g_sense[kSenseBufferSize];

void PrepareRead4k(Rig& rig) {
    g_buffer = rig.machine.memory().map_contiguous(kBufferPhysical, 4096, "buffer");
    PrepareRead(rig.srb(), g_buffer, 4096, 8);
}

void PrepareRead512(Rig& rig) {
    g_buffer = rig.machine.memory().map_contiguous(kBufferPhysical, kBlock, "buffer");
    PrepareRead(rig.srb(), g_buffer, kBlock, 8);
}

void PrepareRead64k(Rig& rig) {
    g_buffer = rig.machine.memory().map_scattered(64 * 1024, kScatteredPiece, kScatteredPhysical,
                                                  kScatteredStride, "buffer");
    PrepareRead(rig.srb(), g_buffer, 64 * 1024, 128);
}

// A read past the disk's last block: CHECK CONDITION, sense in the status
// block, a reply frame.
void PrepareSense(Rig& rig) {
    g_buffer = rig.machine.memory().map_contiguous(kBufferPhysical, 4096, "buffer");
    PrepareRead(rig.srb(), g_buffer, 4096, static_cast<uint32_t>(kDiskBytes / kBlock));
    rig.srb().SenseInfoBuffer = g_sense;
    rig.srb().SenseInfoBufferLength = kSenseBufferSize;
}

void AgainSense(Rig& rig) {
    rig.srb().DataTransferLength = 4096;
    rig.srb().ScsiStatus = 0;
}

// The controller's status, 7 bytes in, answered by a function-3 reply.
void PreparePassThrough(Rig& rig) {
    const uint32_t length = kControlHeaderSize + 2 + kStatusDataSize;
    auto* buffer =
        static_cast<uint8_t*>(rig.machine.memory().map_contiguous(kBufferPhysical, 4096, "buffer"));
    SRB_IO_CONTROL header{};
    header.HeaderLength = kControlHeaderSize;
    std::memcpy(header.Signature, "ZETROSIM", sizeof(header.Signature));
    header.ControlCode = CTL_PASS_THROUGH;
    header.Length = length - kControlHeaderSize;
    std::memcpy(buffer, &header, sizeof(header));
    buffer[PT_REQUEST_OPCODE_OFFSET] = PT_OPCODE_STATUS;
    buffer[PT_REQUEST_OPCODE_OFFSET + 1] = 0;
    SCSI_REQUEST_BLOCK& srb = rig.srb();
    srb.Function = SRB_FUNCTION_IO_CONTROL;
    srb.SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT;
    srb.DataBuffer = buffer;
    srb.DataTransferLength = length;
    g_buffer = buffer;
}

void AgainNothing(Rig&) {}

const Case kCases[] = {
    {"read-4k", false, true, {SRB_STATUS_SUCCESS, 0}, PrepareRead4k, AgainNothing},
    {"read-64k-32-pieces", true, true, {SRB_STATUS_SUCCESS, 0}, PrepareRead64k, AgainNothing},
    {"read-512", false, true, {SRB_STATUS_SUCCESS, 0}, PrepareRead512, AgainNothing},
    {"reply-with-sense",
     false,
     true,
     {SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, kScsiStatusCheckCondition},
     PrepareSense,
     AgainSense},
    {"pass-through", false, true, {SRB_STATUS_SUCCESS, 0}, PreparePassThrough, AgainNothing},
    // The rig of bench_request_path: the model answers at once and moves no data.
    {"read-4k-model-only", false, false, {SRB_STATUS_SUCCESS, 0}, PrepareRead4k, AgainNothing},
};

// The requests of one case, started and completed one after the other. Kept
// out of line: the report counts what runs below it, not the loop itself.
__attribute__((noinline)) void RunRequests(const Case& c, Rig& rig, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        c.again(rig);
        rig.adapter->start(&rig.srb());
        rig.adapter->service_interrupts();
    }
}

bool RunCase(const Case& c, unsigned requests) {
    Rig rig(c.sg64, c.with_disks);
    c.prepare(rig);
    const uint64_t before = rig.adapter->completion_count();
    RunRequests(c, rig, kWarmUp);
    CALLGRIND_TOGGLE_COLLECT;
    RunRequests(c, rig, requests);
    CALLGRIND_TOGGLE_COLLECT;
    const std::string dump = std::string(c.name) + " " + std::to_string(requests);
    CALLGRIND_DUMP_STATS_AT(dump.c_str());

    const SCSI_REQUEST_BLOCK& srb = rig.srb();
    const uint64_t completed = rig.adapter->completion_count() - before;
    const bool clean = srb.SrbStatus == c.expected.srb_status && srb.ScsiStatus == c.expected.scsi_status &&
                       completed == kWarmUp + requests && rig.adapter->outstanding().empty() &&
                       rig.machine.verifier().violations().empty();
    if (!clean) {
        std::fprintf(stderr,
                     "%s: SrbStatus 0x%02x ScsiStatus 0x%02x (expected 0x%02x 0x%02x), %llu of %u completed, "
                     "%zu outstanding, %zu violations\n",
                     c.name, srb.SrbStatus, srb.ScsiStatus, c.expected.srb_status, c.expected.scsi_status,
                     static_cast<unsigned long long>(completed), kWarmUp + requests,
                     rig.adapter->outstanding().size(), rig.machine.verifier().violations().size());
        for (const zsim::Violation& violation : rig.machine.verifier().violations()) {
            std::fprintf(stderr, "  %s: %s\n", violation.rule.c_str(), violation.detail.c_str());
        }
    }
    return clean;
}

// The floor: what any submission of a frame costs at least. Clearing 512
// bytes, the register-write fence and one physical address translation.
__attribute__((noinline)) void RunFloor(zsim::PhysicalMemory& memory, uint8_t* record, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        zbench::ClearFloorFrame(record + kRecordFrameOffset);
        PlatformFullFence();
        const auto translation = memory.to_physical(record);
        __asm__ volatile("" : : "r"(translation ? translation->physical : 0) : "memory");
    }
}

void RunFloorCase(unsigned requests) {
    zsim::PhysicalMemory memory;
    auto* record = static_cast<uint8_t*>(memory.map_contiguous(kFloorPhysical, 7352, "record"));
    RunFloor(memory, record, kWarmUp);
    CALLGRIND_TOGGLE_COLLECT;
    RunFloor(memory, record, requests);
    CALLGRIND_TOGGLE_COLLECT;
    const std::string dump = "floor " + std::to_string(requests);
    CALLGRIND_DUMP_STATS_AT(dump.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    unsigned requests = 1000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc) {
            requests = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::printf(
                "usage: bench_request_cost [--requests N]\n"
                "Runs each case of the cost report N times (default 1000) after a warm-up;\n"
                "under callgrind with --collect-atstart=no, dumps one profile per case.\n");
            return 0;
        } else {
            std::fprintf(stderr, "bench_request_cost: unknown argument %s (try --help)\n", argv[i]);
            return 2;
        }
    }
    if (requests == 0) {
        std::fprintf(stderr, "bench_request_cost: --requests must be at least 1\n");
        return 2;
    }
    RunFloorCase(requests);
    bool clean = true;
    for (const Case& c : kCases) {
        clean = RunCase(c, requests) && clean;
    }
    return clean ? 0 : 1;
}
