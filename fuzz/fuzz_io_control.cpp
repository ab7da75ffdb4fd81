// Fuzz target of the control-request dispatcher, run on a whole bench: the
// driver started on an adapter whose controller model has the pass-through
// firmware behind it, one control request with an arbitrary buffer, and the
// interrupt routine run until the controller has nothing more to say.
//
// Input: byte 0 selects the adapter and the control code, the rest is the
// request's buffer, its DataTransferLength exactly its size (an empty rest
// sends a null buffer). The buffer is a DMA block whose last byte ends its
// host allocation, so that the address sanitizer catches any access past
// DataTransferLength. Byte 0: bits 0..2 pick a control code written into the
// header (0..4 the five codes, 5..7 the buffer's own bytes); bit 6 runs the
// adapter in dump mode; bit 7 with 64-bit elements.
//
// Any verifier violation (a request completed twice or with a bad status, a
// frame the controller finds malformed) aborts the run.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/firmware/pass_through_firmware.h"
#include "sim/machine.h"
#include "sim/model/controller_model.h"
#include "sim/native/native_driver.h"
#include "sim/pci.h"
#include "sim/port_driver.h"

namespace {

constexpr uint32_t kControlCodes[] = {0x9C402400, 0x9C402404, 0x9C402408, 0x9C402418, 0x9C40242C};
constexpr uint8_t kCodeMask = 0x07;
constexpr uint8_t kDumpBit = 0x40;
constexpr uint8_t kSg64Bit = 0x80;
constexpr size_t kControlCodeOffset = 16;
constexpr uint64_t kBufferPhysical = 0x00300FF0;  // crosses a page boundary after 16 bytes
constexpr uint32_t kPciDevice = 4;

char driver_object[16];
char registry_path[16];

// Type-0 header of a supported controller: vendor 0x1AB6, device 0x6201,
// memory BAR0 0xFEB00000, interrupt line 0x0B.
zsim::PciConfigSpace::Image ControllerImage() {
    return zsim::PciConfigSpace::type0_header(0x1AB6, 0x6201, 0xFEB00000, 0x0B);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t selector = data[0];
    const uint8_t* body = data + 1;
    const size_t body_size = size - 1;

    zsim::Machine machine;
    zsim::MachineScope scope(machine);
    machine.verifier().set_handler([](const std::string& rule, const std::string& detail) {
        std::fprintf(stderr, "verifier: %s: %s\n", rule.c_str(), detail.c_str());
        std::abort();
    });
    zsim::ControllerConfig config;
    config.keep_logs = false;
    zsim::ControllerModel model(machine.memory(), machine.verifier(), &machine.clock(), config);
    zsim::PassThroughFirmware firmware;
    firmware.set_expected_width((selector & kSg64Bit) != 0);
    model.set_frame_handler(&firmware);

    machine.port().use_driver(zsim::NativeDriver());
    if (machine.port().load_driver(driver_object, registry_path) != 0) {
        std::abort();
    }
    machine.pci().add_function({0, kPciDevice, 0}, ControllerImage());
    zsim::AdapterOptions options;
    options.pci_device = kPciDevice;
    options.device = &model;
    if (selector & kDumpBit) {
        options.argument_string = "dump=1";
    }
    zsim::Adapter& adapter = machine.port().add_adapter(options);
    adapter.config().Dma64BitAddresses = (selector & kSg64Bit) ? SCSI_DMA64_SYSTEM_SUPPORTED : 0;
    if (adapter.find_adapter() != SP_RETURN_FOUND || !adapter.initialize()) {
        std::abort();
    }
    adapter.service_interrupts();

    uint8_t* buffer = nullptr;
    if (body_size != 0) {
        buffer = static_cast<uint8_t*>(machine.memory().map_contiguous(kBufferPhysical, body_size, "buffer"));
        std::memcpy(buffer, body, body_size);
        const size_t code = selector & kCodeMask;
        if (code < sizeof(kControlCodes) / sizeof(kControlCodes[0]) &&
            body_size >= kControlCodeOffset + sizeof(uint32_t)) {
            std::memcpy(buffer + kControlCodeOffset, &kControlCodes[code], sizeof(uint32_t));
        }
    }

    zsim::Request& request = adapter.new_request();
    request.srb.Function = SRB_FUNCTION_IO_CONTROL;
    request.srb.DataBuffer = buffer;
    request.srb.DataTransferLength = static_cast<ULONG>(body_size);
    adapter.start(&request.srb);
    adapter.service_interrupts();
    return 0;
}
