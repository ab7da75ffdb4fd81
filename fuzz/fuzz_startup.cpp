// Fuzz target of what the platform and the controller give the driver before
// and around start-up: the adapter's PCI header as StorPortGetBusData returns
// it, the port configuration offered, the configuration space of the two
// buses above the adapter (the switch's identity, the bridge's capability
// list), and the readiness and message registers at start-up and at each
// restart. Discovery runs; when it finds the adapter, start-up, then up to
// three stop/restart cycles.
//
// The run aborts on any verifier violation (a register outside the mapping
// or one the controller does not have, a queue used before readiness, the
// interrupt level lowered below a raise or left raised at return), on a port
// access other than a 32-bit read of CONFIG_ADDRESS/CONFIG_DATA or a write of
// CONFIG_ADDRESS, on a CONFIG_ADDRESS not put back, on a refused adapter whose
// register mapping is kept, and on an entry point that waits longer than its
// bounded waits allow. With ZETRO_FUZZ_TRACE set in the environment, the
// driver's trace goes to stderr as it is written.
//
// Input, fields front to back (fuzz_input.h; missing fields read 0):
//   u16 n, n bytes   the adapter's configuration space (at most 4096; the rest 0),
//                    at device 4, function 0 of the adapter's bus
//   u8  mode, [u32]  mode 0: StorPortGetBusData returns the real count; else it
//                    returns the u32 that follows (copying at most that many bytes)
//   u32 length       the port configuration's Length (0xD0 is the right one)
//   u16 bus          SystemIoBusNumber
//   u8  slot         SlotNumber (device 4, function 0 is 0x04)
//   u8  interface    AdapterInterfaceType + 1, modulo 20: one of the interface's
//                    values -1..18 (6 gives PCIBus)
//   u8  ranges       NumberOfAccessRanges
//   u32 range length access range 0's RangeLength
//   u8  in memory    access range 0's RangeInMemory
//   u8  dma64        Dma64BitAddresses offered (0x80: 64-bit DMA)
//   u8  initiator    InitiatorBusId[0]
//   u8  n, n bytes   the argument string; n = 0xFF: none
//   u64 area         physical address of the shared DMA area (48 bits; 0: none)
//   3 x (u16 n, n bytes)  configuration spaces of bus-1 device 0 function 0 (the
//                    switch), bus-2 device 0 function 0 (the bridge) and
//                    function 1 (what a capability read past 0xFF reaches);
//                    n = 0: the function is absent
//   u32 ready ms     readiness at start-up after this many ms; 0xFFFFFFFF: never
//   u32 ready value  OutboundIntStatus once ready (1 is ready)
//   u32 not ready    OutboundIntStatus before (1, which means ready, reads 0x80000001)
//   u32 message      what OutboundMessage0 reads
//   u8  restarts     stop/restart cycles (low two bits, at most 3), each:
//       u32 ready ms, u32 ready value   the controller's readiness after its reset

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "sim/machine.h"
#include "sim/model/controller_model.h"
#include "sim/native/native_driver.h"
#include "sim/pci.h"
#include "sim/port_driver.h"
#include "sim/thread_context.h"

namespace {

constexpr uint32_t kAdapterDevice = 4;
constexpr size_t kMaxImage = 4096;
constexpr uint32_t kNeverReady = 0xFFFFFFFF;
constexpr uint32_t kReady = 1;  // OutboundIntStatus of a ready controller
constexpr uint32_t kNotReadyWithBit0 = 0x80000001;
constexpr uint64_t kAreaAddressMask = 0x0000FFFFFFFFFFFFull;
constexpr uint8_t kNoArgument = 0xFF;
constexpr uint32_t kMaxBus = 255;
constexpr int kInterfaceTypes = MaximumInterfaceType + 2;  // InterfaceTypeUndefined .. MaximumInterfaceType
constexpr uint64_t kNsPerMs = 1000 * 1000;
constexpr uint64_t kNsPerSecond = 1000 * kNsPerMs;
// The longest each entry point may wait: start-up 25 s of readiness polls and
// 2.5 s after; a stop 2.5 s; a restart 15 s, the polls and 2.5 s.
constexpr uint64_t kMaxInitializeNs = 28 * kNsPerSecond;
constexpr uint64_t kMaxStopNs = 3 * kNsPerSecond;
constexpr uint64_t kMaxRestartNs = 43 * kNsPerSecond;

char driver_object[16];
char registry_path[16];

[[noreturn]] void Fail(const char* what, uint64_t value = 0) {
    std::fprintf(stderr, "fuzz_startup: %s (0x%llx)\n", what, static_cast<unsigned long long>(value));
    std::abort();
}

zsim::PciConfigSpace::Image Image(zfuzz::FuzzInput& in) {
    const uint16_t length = in.u16();
    std::vector<uint8_t> image = in.bytes(length < kMaxImage ? length : kMaxImage);
    return image;
}

std::optional<uint64_t> ReadyDelay(uint32_t ms) {
    if (ms == kNeverReady) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(ms) * kNsPerMs;
}

// The entry point returned at the level the bench called it at (a guard
// inside the port driver checks its own entry points; find-adapter runs at
// the caller's).
void CheckPassiveLevel(const char* after) {
    const zsim::ThreadContext& thread = zsim::CurrentThread();
    if (thread.irql != PASSIVE_LEVEL || thread.raise_depth != 0) {
        Fail(after, thread.irql);
    }
}

void CheckWait(zsim::Machine& machine, uint64_t since_ns, uint64_t limit_ns, const char* what) {
    const uint64_t waited = machine.clock().now_ns() - since_ns;
    if (waited > limit_ns) {
        Fail(what, waited);
    }
}

// Only mechanism #1, only reads of its data port, and the address latch left
// as it was found (0 on a new machine).
void CheckPortAccesses(zsim::PciConfigSpace& pci) {
    for (const zsim::PortAccess& access : pci.port_log()) {
        if (access.port != zsim::kConfigAddressPort && access.port != zsim::kConfigDataPort) {
            Fail("access to a port other than 0xCF8/0xCFC", access.port);
        }
        if (access.is_write && access.port == zsim::kConfigDataPort) {
            Fail("configuration write through 0xCFC", access.value);
        }
    }
    if (pci.port_read32(zsim::kConfigAddressPort) != 0) {
        Fail("CONFIG_ADDRESS not put back", pci.port_read32(zsim::kConfigAddressPort));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zfuzz::FuzzInput in(data, size);

    zsim::Machine machine;
    zsim::MachineScope scope(machine);
    if (std::getenv("ZETRO_FUZZ_TRACE") != nullptr) {
        machine.trace().set_echo(stderr);
    }
    machine.verifier().set_handler([](const std::string& rule, const std::string& detail) {
        std::fprintf(stderr, "verifier: %s: %s\n", rule.c_str(), detail.c_str());
        std::abort();
    });

    // Everything is read before the machine is built, so that a field's
    // place in the input never depends on what the driver did.
    const zsim::PciConfigSpace::Image header = Image(in);
    std::optional<ULONG> bus_data_count;
    if (in.u8() != 0) {
        bus_data_count = in.u32();
    }
    const uint32_t config_length = in.u32();
    const uint32_t bus = in.u16();
    const uint32_t slot = in.u8();
    const uint8_t interface_type = in.u8();
    const uint8_t ranges = in.u8();
    const uint32_t range_length = in.u32();
    const uint8_t in_memory = in.u8();
    const uint8_t dma64 = in.u8();
    const uint8_t initiator = in.u8();
    std::optional<std::string> argument;
    if (const uint8_t n = in.u8(); n != kNoArgument) {
        const std::vector<uint8_t> text = in.bytes(n);
        argument.emplace(text.begin(), text.end());
        argument->resize(std::char_traits<char>::length(argument->c_str()));  // up to a NUL inside
    }
    const uint64_t area = in.u64() & kAreaAddressMask;
    const zsim::PciConfigSpace::Image upstream[3] = {Image(in), Image(in), Image(in)};
    zsim::ControllerConfig controller;
    controller.ready_delay_ns = ReadyDelay(in.u32());
    controller.ready_status = in.u32();
    controller.not_ready_status = in.u32();
    if (controller.not_ready_status == kReady) {
        // A controller that reads "ready" before it is would be a different
        // controller: the driver could not tell; keep bit 0, drop readiness.
        controller.not_ready_status = kNotReadyWithBit0;
    }
    controller.outbound_message0 = in.u32();
    controller.keep_logs = false;
    const unsigned restarts = in.u8() & 3;
    struct Readiness {
        uint32_t ms;
        uint32_t value;
    } restart_readiness[3] = {};
    for (unsigned i = 0; i < restarts; ++i) {
        restart_readiness[i].ms = in.u32();
        restart_readiness[i].value = in.u32();
    }

    zsim::ControllerModel model(machine.memory(), machine.verifier(), &machine.clock(), controller);
    machine.port().use_driver(zsim::NativeDriver());
    if (machine.port().load_driver(driver_object, registry_path) != 0) {
        Fail("DriverEntry failed");
    }
    if (bus <= kMaxBus) {
        machine.pci().add_function({bus, kAdapterDevice, 0}, header);
        const zsim::PciLocation above[3] = {{bus - 1, 0, 0}, {bus - 2, 0, 0}, {bus - 2, 0, 1}};
        for (int i = 0; i < 3; ++i) {
            if (above[i].bus <= kMaxBus && !upstream[i].empty()) {
                machine.pci().add_function(above[i], upstream[i]);
            }
        }
    }

    zsim::AdapterOptions options;
    options.bus = bus <= kMaxBus ? bus : 0;
    options.pci_device = kAdapterDevice;
    options.device = &model;
    options.argument_string = argument;
    options.bus_data_count = bus_data_count;
    options.register_length = range_length;
    options.shared_area_physical = area != 0 ? std::optional<uint64_t>(area) : std::nullopt;
    zsim::Adapter& adapter = machine.port().add_adapter(options);
    PORT_CONFIGURATION_INFORMATION& config = adapter.config();
    config.Length = config_length;
    config.SystemIoBusNumber = bus;
    config.SlotNumber = slot;
    config.AdapterInterfaceType = static_cast<INTERFACE_TYPE>(interface_type % kInterfaceTypes - 1);
    config.NumberOfAccessRanges = ranges;
    adapter.access_range().RangeInMemory = in_memory;
    config.Dma64BitAddresses = dma64;
    config.InitiatorBusId[0] = initiator;

    const ULONG found = adapter.find_adapter();
    CheckPassiveLevel("find-adapter returned above PASSIVE_LEVEL");
    CheckPortAccesses(machine.pci());
    if (found != SP_RETURN_FOUND) {
        for (const zsim::DeviceMapping& mapping : adapter.mappings()) {
            if (mapping.live) {
                Fail("refused adapter keeps its register mapping", mapping.physical);
            }
        }
        return 0;
    }

    uint64_t since = machine.clock().now_ns();
    const BOOLEAN running = adapter.initialize();
    CheckWait(machine, since, kMaxInitializeNs, "start-up waited too long");
    if (!running) {
        return 0;
    }
    adapter.service_interrupts();

    for (unsigned i = 0; i < restarts; ++i) {
        since = machine.clock().now_ns();
        adapter.adapter_control(ScsiStopAdapter, nullptr);
        CheckWait(machine, since, kMaxStopNs, "stop waited too long");
        model.reset();
        const std::optional<uint64_t> delay = ReadyDelay(restart_readiness[i].ms);
        if (delay) {
            model.set_ready_after(*delay);
        } else {
            model.set_never_ready();
        }
        model.set_ready_status(restart_readiness[i].value);
        since = machine.clock().now_ns();
        const SCSI_ADAPTER_CONTROL_STATUS restarted = adapter.adapter_control(ScsiRestartAdapter, nullptr);
        CheckWait(machine, since, kMaxRestartNs, "restart waited too long");
        if (restarted != ScsiAdapterControlSuccess) {
            break;
        }
        adapter.service_interrupts();
    }
    CheckPortAccesses(machine.pci());
    return 0;
}
