// The whole request path on the Windows image of the driver (zetro.sys,
// loaded by the bench) against the same path on the native build, in one
// run: random 4 KiB reads and writes at queue depth 32 through the port
// driver, the driver, the controller model and the interrupt routine, with
// and without the virtual disks moving the data. The image's calls cross the
// calling conventions at every entry point and service.
//
// The image is build/windows/zetro.sys or the file ZETRO_DRIVER_IMAGE names.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "sim/controller/controller_model.h"
#include "sim/disks/disk_firmware.h"
#include "sim/image/driver_image.h"
#include "sim/machine.h"
#include "sim/port_driver.h"

namespace {

constexpr unsigned kDepth = 32;
constexpr uint32_t kBytes = 4096;
constexpr uint32_t kBlock = 512;
constexpr uint64_t kDiskBytes = 64ull << 20;
constexpr uint8_t kPattern = 0xA5;
// Nine GiB, above the 4 GiB line, so each data address needs more than 32 bits.
constexpr uint64_t kBufferPhysical = 0x240000000;
constexpr uint32_t kPiece = 2048;
constexpr uint64_t kStride = 3 * 4096;
// Must exceed the span of one buffer: two 2048-byte pieces 12288 apart end at 14336, well inside
// 65536, so neighbouring slots never overlap.
constexpr uint64_t kRegion = 0x10000;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint16_t kVendor = 0x1AB6;
constexpr uint16_t kDevice = 0x6201;
constexpr uint32_t kBar0 = 0xFEB00000;

const char* ImagePath() {
    const char* chosen = std::getenv("ZETRO_DRIVER_IMAGE");
    // An environment variable that is set but empty counts as unset, and the macro of the same
    // name supplies the path.
    return chosen != nullptr && *chosen != '\0' ? chosen : ZETRO_DRIVER_IMAGE;
}

zsim::ControllerConfig QuietModel() {
    zsim::ControllerConfig config;
    config.keep_logs = false;
    return config;
}

// Member order matters: destruction runs in reverse, so the model and the scope, which refer to
// the machine, go before it, and the image goes last. A null image selects the native build.
struct Path {
    std::unique_ptr<zsim::image::DriverImage> image;  // outlives the machine
    zsim::Machine machine;
    zsim::MachineScope scope{machine};
    zsim::ControllerModel model{machine.memory(), machine.verifier(), &machine.clock(), QuietModel()};
    zsim::DiskFirmware disks{1};
    zsim::Adapter* adapter = nullptr;
    std::vector<zsim::Request*> requests;
    std::vector<uint8_t*> buffers;
    std::mt19937_64 random{1};

    Path(std::unique_ptr<zsim::image::DriverImage> driver, bool copies) : image(std::move(driver)) {
        machine.verifier().set_handler({});
        // The image's code has to be chosen before load_driver below.
        if (image) {
            machine.port().use_driver(image->code());
        }
        if (copies) {
            disks.add_disk(0, kDiskBytes);
            model.set_frame_handler(&disks);
        }
        machine.pci().add_function({0, 0, 0}, zsim::PciConfigSpace::type0_header(kVendor, kDevice, kBar0));
        static char object[16];
        machine.port().load_driver(object, object);
        zsim::AdapterOptions options;
        options.device = &model;
        options.completion_history = false;
        adapter = &machine.port().add_adapter(options);
        adapter->find_adapter();
        adapter->initialize();
        adapter->service_interrupts();
        for (unsigned i = 0; i < kDepth; ++i) {
            requests.push_back(&adapter->new_request());
            buffers.push_back(static_cast<uint8_t*>(machine.memory().map_scattered(
                kBytes, kPiece, kBufferPhysical + i * kRegion, kStride, "buffer " + std::to_string(i))));
            std::memset(buffers.back(), kPattern, kBytes);
        }
        // Writes the whole disk before any timing, 16384 writes of 4 KiB. All use slot 0, so each
        // must complete before the next start overwrites its SRB.
        if (copies) {
            for (uint64_t offset = 0; offset < kDiskBytes; offset += kBytes) {
                start(0, true, static_cast<uint32_t>(offset / kBlock));
                adapter->service_interrupts(1);
            }
        }
    }

    void start(unsigned slot) {
        const bool write = random() & 1;
        // Picks one of 16384 aligned 4 KiB blocks and scales it to 512-byte sectors: block 5
        // becomes LBA 40, and the last, 16383, becomes 131064, whose eight sectors end exactly at
        // the disk's end.
        start(slot, write, static_cast<uint32_t>(random() % (kDiskBytes / kBytes)) * (kBytes / kBlock));
    }

    void start(unsigned slot, bool write, uint32_t lba) {
        SCSI_REQUEST_BLOCK& srb = requests[slot]->srb;
        // Kept across the memset, because the extension belongs to the request and is not set
        // again here.
        void* extension = srb.SrbExtension;
        std::memset(&srb, 0, sizeof(srb));
        srb.Length = sizeof(srb);
        srb.SrbExtension = extension;
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.CdbLength = 10;
        srb.Cdb[0] = write ? kWrite10 : kRead10;
        srb.Cdb[2] = static_cast<UCHAR>(lba >> 24);
        srb.Cdb[3] = static_cast<UCHAR>(lba >> 16);
        srb.Cdb[4] = static_cast<UCHAR>(lba >> 8);
        srb.Cdb[5] = static_cast<UCHAR>(lba);
        // Eight sectors fit the low byte of the transfer length; the high byte, Cdb[7], stays zero
        // from the memset.
        srb.Cdb[8] = kBytes / kBlock;
        srb.SrbFlags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        srb.DataBuffer = buffers[slot];
        srb.DataTransferLength = kBytes;
        adapter->start(&srb);
    }
};

// range(0): 1 for the image, 0 for the native build; range(1): 1 with data copies.
void BM_WholePath(benchmark::State& state) {
    const bool on_image = state.range(0) != 0;
    std::unique_ptr<zsim::image::DriverImage> image;
    if (on_image) {
        try {
            image = zsim::image::DriverImage::Load(ImagePath());
        } catch (const zsim::image::ImageError& error) {
            // An image that cannot be loaded skips this run with the loader's message, and the
            // other argument pairs still run.
            state.SkipWithError(error.what());
            return;
        }
    }
    Path path(std::move(image), state.range(1) != 0);
    // Fills the queue, so that each timed pass finds 32 requests outstanding.
    for (unsigned i = 0; i < kDepth; ++i) {
        path.start(i);
    }
    unsigned next = 0;
    for (auto _ : state) {
        // One completion frees one slot, which is started again at once, keeping the depth at 32.
        // This relies on completions arriving in start order: the first pass reuses slot 0, and
        // after slot 31 the turn returns to 0. A slot still in flight would have its SRB cleared.
        path.adapter->service_interrupts(1);
        path.start(next);
        next = (next + 1) % kDepth;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(on_image ? "image" : "native");
    state.counters["violations"] = static_cast<double>(path.machine.verifier().violations().size());
    // Counted over the adapter's whole life, so with copies it also includes the fill's writes and
    // exceeds the iterations.
    state.counters["completed"] = static_cast<double>(path.adapter->completion_count());
}

BENCHMARK(BM_WholePath)->ArgNames({"image", "copies"})->ArgsProduct({{0, 1}, {0, 1}})->MinTime(1.0);

}  // namespace
BENCHMARK_MAIN();
