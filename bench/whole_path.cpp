// The whole request path on the bench, in one thread: the port driver starts
// a request, the driver builds and posts its frame, the controller model
// fetches and answers it, and the interrupt routine completes it. Random
// 4 KiB reads and writes at queue depth 32, each request's data buffer in two
// half-page pieces. Without data copies the model's firmware answers every
// command at once; with them the virtual disks move the 4 KiB by DMA.
//
// --image[=PATH] runs the same path on the Windows image of the driver too
// (build/windows/zetro.sys, or PATH, or the file ZETRO_DRIVER_IMAGE names),
// beside the native build: the image's calls cross the calling conventions
// at every entry point and service.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "driver/adapter_record.h"
#include "sim/disks/disk_firmware.h"
#include "sim/image/driver_image.h"
#include "sim/machine.h"
#include "sim/model/controller_model.h"
#include "sim/native/native_driver.h"
#include "sim/port_driver.h"
#include "sim/scsi.h"

namespace {

constexpr unsigned kDepth = 32;
constexpr uint32_t kBytes = 4096;
constexpr uint32_t kBlock = 512;
// Small enough that random writes soon fill every block, so that a write
// copies into stored data as on a disk in use rather than allocating.
constexpr uint64_t kDiskBytes = 64ull << 20;
constexpr uint8_t kPattern = 0xA5;  // what the buffers hold: data, not zeros a sparse disk skips
constexpr uint64_t kBufferPhysical = 0x240000000;
constexpr uint32_t kPiece = 2048;
constexpr uint64_t kStride = 3 * 4096;
constexpr uint64_t kRegion = 0x10000;
using zsim::scsi::kRead10;
using zsim::scsi::kWrite10;
constexpr uint16_t kVendor = 0x1AB6;
constexpr uint16_t kDevice = 0x6201;
constexpr uint32_t kBar0 = 0xFEB00000;

// The model keeps counts, not logs: a run of millions of requests would
// otherwise grow them without end.
zsim::ControllerConfig QuietModel() {
    zsim::ControllerConfig config;
    config.keep_logs = false;
    return config;
}

struct WholePath {
    std::unique_ptr<zsim::image::DriverImage> image;  // outlives the machine
    zsim::Machine machine;
    zsim::MachineScope scope{machine};
    zsim::ControllerModel model{machine.memory(), machine.verifier(), &machine.clock(), QuietModel()};
    zsim::DiskFirmware disks{1};
    zsim::Adapter* adapter = nullptr;
    std::vector<zsim::Request*> requests;
    std::vector<uint8_t*> buffers;
    // Each request's SRB as it is before its opcode, block and direction
    // are filled in: a zero SRB with the fields every request has.
    std::vector<SCSI_REQUEST_BLOCK> blank;
    // The workload's choices; a generator of a few instructions per draw, so
    // that the bench's own loop stays small beside the path it measures.
    std::minstd_rand random{1};

    WholePath(std::unique_ptr<zsim::image::DriverImage> driver, bool copies) : image(std::move(driver)) {
        machine.verifier().set_handler({});
        machine.port().use_driver(image ? image->code() : zsim::NativeDriver());
        if (copies) {
            disks.add_disk(0, kDiskBytes);
            model.set_frame_handler(&disks);
        }
        machine.pci().add_function({0, 0, 0}, zsim::PciConfigSpace::type0_header(kVendor, kDevice, kBar0));
        static char object[16];
        machine.port().load_driver(object, object);
        zsim::AdapterOptions options;
        options.device = &model;
        options.completion_history = false;  // counted and checked, not kept
        adapter = &machine.port().add_adapter(options);
        adapter->find_adapter();
        adapter->initialize();
        adapter->service_interrupts();
        for (unsigned i = 0; i < kDepth; ++i) {
            requests.push_back(&adapter->new_request());
            buffers.push_back(static_cast<uint8_t*>(machine.memory().map_scattered(
                kBytes, kPiece, kBufferPhysical + i * kRegion, kStride, "buffer " + std::to_string(i))));
            std::memset(buffers.back(), kPattern, kBytes);
            SCSI_REQUEST_BLOCK srb{};
            srb.Length = sizeof(srb);
            srb.SrbExtension = requests.back()->srb.SrbExtension;
            srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
            srb.CdbLength = 10;
            srb.Cdb[8] = kBytes / kBlock;
            srb.DataBuffer = buffers.back();
            srb.DataTransferLength = kBytes;
            blank.push_back(srb);
        }
    }

    // A random read or write of a random 4 KiB block: one draw, its lowest
    // bit the direction, the bits above the block.
    void start(unsigned slot) {
        const uint32_t draw = static_cast<uint32_t>(random());
        const bool write = draw & 1;
        const uint32_t lba = (draw >> 1) % static_cast<uint32_t>(kDiskBytes / kBytes) * (kBytes / kBlock);
        start(slot, write, lba);
    }

    // Writes the pattern over the whole disk, one request at a time, so that
    // the measured reads and writes find every block stored.
    void fill() {
        for (uint64_t offset = 0; offset < kDiskBytes; offset += kBytes) {
            start(0, true, static_cast<uint32_t>(offset / kBlock));
            adapter->service_interrupts(1);
        }
    }

    // Every field of the SRB is written afresh: the blank, then the command.
    void start(unsigned slot, bool write, uint32_t lba) {
        SCSI_REQUEST_BLOCK& srb = requests[slot]->srb;
        srb = blank[slot];
        srb.Cdb[0] = write ? kWrite10 : kRead10;
        srb.Cdb[2] = static_cast<UCHAR>(lba >> 24);
        srb.Cdb[3] = static_cast<UCHAR>(lba >> 16);
        srb.Cdb[4] = static_cast<UCHAR>(lba >> 8);
        srb.Cdb[5] = static_cast<UCHAR>(lba);
        srb.SrbFlags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        adapter->start(&srb);
    }
};

// `image_path`: empty for the native build.
void RunWholePath(benchmark::State& state, bool copies, const std::string& image_path) {
    std::unique_ptr<zsim::image::DriverImage> image;
    if (!image_path.empty()) {
        try {
            image = zsim::image::DriverImage::Load(image_path);
        } catch (const zsim::image::ImageError& error) {
            state.SkipWithError(error.what());
            return;
        }
    }
    WholePath path(std::move(image), copies);
    if (copies) {
        path.fill();
    }
    for (unsigned i = 0; i < kDepth; ++i) {
        path.start(i);
    }
    unsigned next = 0;
    for (auto _ : state) {
        // Completions arrive in order (no latency), so the oldest slot is the
        // next one free: one interrupt, one new request.
        path.adapter->service_interrupts(1);
        path.start(next);
        next = (next + 1) % kDepth;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["violations"] = static_cast<double>(path.machine.verifier().violations().size());
    state.counters["completed"] = static_cast<double>(path.adapter->completion_count());
}

// --image or --image=PATH, taken out of the arguments; empty without it.
std::string TakeImageOption(int* argc, char** argv) {
    std::string path;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--image" || argument.rfind("--image=", 0) == 0) {
            path = argument.size() > 8 ? argument.substr(8) : "";
            if (path.empty()) {
                const char* chosen = std::getenv("ZETRO_DRIVER_IMAGE");
                path = chosen != nullptr && *chosen != '\0' ? chosen : ZETRO_DRIVER_IMAGE;
            }
            continue;
        }
        argv[kept++] = argv[i];
    }
    *argc = kept;
    return path;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string image = TakeImageOption(&argc, argv);
    for (const bool copies : {false, true}) {
        const char* name = copies ? "BM_WholePathWithCopies" : "BM_WholePathNoCopies";
        benchmark::RegisterBenchmark(name, [copies](benchmark::State& state) {
            RunWholePath(state, copies, "");
        })->MinTime(1.0);
        if (!image.empty()) {
            benchmark::RegisterBenchmark(
                (std::string(name) + "/image").c_str(),
                [copies, image](benchmark::State& state) { RunWholePath(state, copies, image); })
                ->MinTime(1.0);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
