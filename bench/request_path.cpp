// One 4 KiB READ(10) in one piece, submitted and completed: through the
// bench's port driver and controller model, and the driver's own part with a
// minimal device behind the registers. Both against a floor measured in the
// same run: clearing 512 bytes, the register-write fence and one physical
// address translation, the least a submission can cost.
#include <cstdint>
#include <cstring>

#include <benchmark/benchmark.h>

#include "bench/floor.h"
#include "driver/adapter_record.h"
#include "driver/entry_points.h"
#include "platform/kernel.h"
#include "sim/device.h"
#include "sim/machine.h"
#include "sim/model/controller_model.h"
#include "sim/native/native_driver.h"
#include "sim/pci.h"
#include "sim/port_driver.h"
#include "sim/scsi.h"

namespace {

constexpr uint32_t kBytes = 4096;
using zsim::scsi::kRead10;
constexpr uint32_t kInboundQueue = 0x40;
constexpr uint32_t kOutboundQueue = 0x44;
constexpr uint32_t kQueueEmpty = 0xFFFFFFFF;
constexpr uint32_t kRecordFrameOffset = 0x18;
constexpr uint64_t kDataPhysical = 0x00800000;

char g_driver_object[16];
char g_registry_path[16];

// Answers each posted SCSI frame at once with a fast completion of its
// Context, as the firmware does for a command that simply succeeded; moves
// no data. Nothing is logged.
class EchoDevice : public zsim::RegisterDevice {
public:
    uint32_t register_window() const override { return 0x1000; }
    uint32_t read32(uint32_t offset) override {
        if (offset == kOutboundQueue && pending_) {
            pending_ = false;
            return context_;
        }
        return offset == kOutboundQueue ? kQueueEmpty : 0;
    }
    void write32(uint32_t offset, uint32_t value) override {
        if (offset == kInboundQueue) {
            context_ = ((value & ~1u) - kRecordFrameOffset) >> 1;
            pending_ = true;
        }
    }
    void bad_width_access(uint32_t, unsigned, bool) override {}

private:
    uint32_t context_ = 0;
    bool pending_ = false;
};

// One machine with the driver loaded and one adapter found (and started
// when a controller model answers), and one READ(10) request.
struct Rig {
    zsim::Machine machine;
    zsim::MachineScope scope{machine};
    zsim::Adapter* adapter = nullptr;
    SCSI_REQUEST_BLOCK* srb = nullptr;
    void* data = nullptr;

    void bring(zsim::RegisterDevice& device, bool start) {
        machine.port().use_driver(zsim::NativeDriver());
        machine.port().load_driver(g_driver_object, g_registry_path);
        std::vector<uint8_t> image(256, 0);
        image[0x00] = 0xB6;  // vendor 0x1AB6
        image[0x01] = 0x1A;
        image[0x02] = 0x01;  // device 0x6201
        image[0x03] = 0x62;
        image[0x12] = 0xB0;  // BAR0 0xFEB00000
        image[0x13] = 0xFE;
        image[0x3C] = 0x0B;
        machine.pci().add_function({0, 0, 0}, image);
        zsim::AdapterOptions options;
        options.device = &device;
        options.completion_history = false;  // counted and checked, not kept
        adapter = &machine.port().add_adapter(options);
        adapter->config().Dma64BitAddresses = 0;
        adapter->find_adapter();
        if (start) {
            adapter->initialize();
            adapter->service_interrupts();
        }
        data = machine.memory().map_contiguous(kDataPhysical, kBytes, "data");
        srb = &adapter->new_request().srb;
        srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb->CdbLength = 10;
        srb->Cdb[0] = kRead10;
        srb->Cdb[8] = kBytes / 512;
        srb->SrbFlags = SRB_FLAGS_DATA_IN;
        srb->DataTransferLength = kBytes;
        srb->DataBuffer = data;
    }
};

// The floor: what any submission of a frame costs at least.
void BM_Floor(benchmark::State& state) {
    zsim::PhysicalMemory memory;
    auto* record = static_cast<uint8_t*>(memory.map_contiguous(0x20000000, 7352, "record"));
    for (auto _ : state) {
        zbench::ClearFloorFrame(record + kRecordFrameOffset);
        benchmark::ClobberMemory();
        PlatformFullFence();
        auto translation = memory.to_physical(record);
        benchmark::DoNotOptimize(translation);
    }
}
BENCHMARK(BM_Floor);

// Submits the rig's request through the port driver and takes the one
// interrupt that completes it.
void SubmitAndComplete(benchmark::State& state, Rig& rig) {
    const uint64_t before = rig.adapter->completion_count();
    for (auto _ : state) {
        rig.adapter->start(rig.srb);
        rig.adapter->interrupt();
    }
    const uint64_t completed = rig.adapter->completion_count() - before;
    if (rig.srb->SrbStatus != SRB_STATUS_SUCCESS || !rig.adapter->outstanding().empty() ||
        completed != static_cast<uint64_t>(state.iterations()) ||
        !rig.machine.verifier().violations().empty()) {
        state.SkipWithError("the request did not complete exactly once, cleanly");
    }
}

// Through the bench's port driver (request tracking, levels, locks, the
// verifier's bookkeeping) and the controller model (frame fetch and checks
// by DMA, the outbound FIFO, the counts of its logs), the model answering in
// the same thread with a fast completion.
void BM_ReadThroughPortDriverAndModel(benchmark::State& state) {
    Rig rig;
    zsim::ControllerConfig config;
    config.keep_logs = false;  // counted, not kept: a long run would grow them without end
    zsim::ControllerModel model(rig.machine.memory(), rig.machine.verifier(), &rig.machine.clock(), config);
    rig.bring(model, true);
    SubmitAndComplete(state, rig);
}
BENCHMARK(BM_ReadThroughPortDriverAndModel);

// The same through the port driver, with a device that only echoes the
// Context: the driver, the port driver and the platform services.
void BM_ReadThroughPortDriver(benchmark::State& state) {
    Rig rig;
    EchoDevice device;
    rig.bring(device, false);
    SubmitAndComplete(state, rig);
}
BENCHMARK(BM_ReadThroughPortDriver);

}  // namespace

BENCHMARK_MAIN();
