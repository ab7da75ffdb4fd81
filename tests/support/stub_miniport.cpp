// The test's own miniport and register device.

#include "tests/support/stub_miniport.h"

#include <stdexcept>

namespace zsim::test {

namespace {

// Lets a test supply a miniport's entry points as std::functions. The port driver calls plain
// function pointers that carry no link to the stub, so each one finds it through this global,
// which the constructor sets and the destructor clears. Functions are looked up at each call and
// may be changed after Register; one left empty gives a default answer. StubDevice is independent
// of this and logs register traffic under its own mutex.
StubMiniport* g_active = nullptr;

// The unnamed arguments are dropped, so a test's function can neither see nor set them.
ULONG StubFindAdapter(PVOID extension, PVOID, PVOID, PCHAR argument, PPORT_CONFIGURATION_INFORMATION config,
                      PBOOLEAN) {
    auto& stub = StubMiniport::active();
    return stub.find_adapter ? stub.find_adapter(extension, argument, config) : SP_RETURN_FOUND;
}

BOOLEAN StubInitialize(PVOID extension) {
    auto& stub = StubMiniport::active();
    return stub.initialize ? stub.initialize(extension) : TRUE;
}

// The default accepts the request without completing it, which leaves the completion to the test.
BOOLEAN StubStartIo(PVOID extension, PSCSI_REQUEST_BLOCK srb) {
    auto& stub = StubMiniport::active();
    return stub.start_io ? stub.start_io(extension, srb) : TRUE;
}

BOOLEAN StubBuildIo(PVOID extension, PSCSI_REQUEST_BLOCK srb) {
    auto& stub = StubMiniport::active();
    return stub.build_io ? stub.build_io(extension, srb) : TRUE;
}

// Defaults to FALSE, meaning the interrupt was not this device's, where the other defaults report
// success.
BOOLEAN StubInterrupt(PVOID extension) {
    auto& stub = StubMiniport::active();
    return stub.interrupt ? stub.interrupt(extension) : FALSE;
}

BOOLEAN StubResetBus(PVOID extension, ULONG path) {
    auto& stub = StubMiniport::active();
    return stub.reset_bus ? stub.reset_bus(extension, path) : TRUE;
}

SCSI_ADAPTER_CONTROL_STATUS StubAdapterControl(PVOID extension, SCSI_ADAPTER_CONTROL_TYPE type,
                                               PVOID parameters) {
    auto& stub = StubMiniport::active();
    return stub.adapter_control ? stub.adapter_control(extension, type, parameters)
                                : ScsiAdapterControlSuccess;
}

}  // namespace

StubMiniport::StubMiniport() {
    // Throwing before the assignment leaves the first stub active: an object whose constructor
    // throws never runs its destructor, so g_active is not cleared.
    if (g_active != nullptr) {
        throw std::logic_error("one StubMiniport at a time");
    }
    g_active = this;
}

StubMiniport::~StubMiniport() {
    g_active = nullptr;
}

StubMiniport& StubMiniport::active() {
    if (g_active == nullptr) {
        throw std::logic_error("an entry point of the stub miniport ran without one");
    }
    return *g_active;
}

size_t StubMiniport::Register(PortDriver& port) {
    // Character arrays without a terminator, so sizeof gives the length of 4 directly; static, so
    // the pointers stay valid after Register returns.
    static const char kVendor[] = {'t', 'e', 's', 't'};
    static const char kDevice[] = {'s', 't', 'u', 'b'};
    HW_INITIALIZATION_DATA data{};
    data.HwInitializationDataSize = sizeof(data);
    data.AdapterInterfaceType = PCIBus;
    data.HwInitialize = StubInitialize;
    data.HwStartIo = StubStartIo;
    data.HwInterrupt = StubInterrupt;
    data.HwFindAdapter = StubFindAdapter;
    data.HwResetBus = StubResetBus;
    // Both sizes are read here, so a test must change them before it calls Register.
    data.DeviceExtensionSize = device_extension_size;
    data.SrbExtensionSize = srb_extension_size;
    data.NumberOfAccessRanges = 1;
    data.VendorIdLength = sizeof(kVendor);
    data.VendorId = (PVOID)kVendor;
    data.DeviceIdLength = sizeof(kDevice);
    data.DeviceId = (PVOID)kDevice;
    data.HwAdapterControl = StubAdapterControl;
    data.HwBuildIo = StubBuildIo;
    StorPortInitialize(nullptr, nullptr, &data, nullptr);
    // The registration just made is the last in the list, so its index is the size less one.
    return port.registrations().size() - 1;
}

uint32_t StubDevice::read32(uint32_t offset) {
    std::lock_guard lock(mutex_);
    accesses_.push_back({false, offset, read_value});
    // Logging and acknowledging share one lock. With 2 pending, two reads of acknowledge_offset
    // bring the count to 0, and a third is logged but takes nothing away.
    if (offset == acknowledge_offset && pending_interrupts > 0) {
        --pending_interrupts;
    }
    return read_value;
}

// Writes are only logged: they change neither read_value nor the pending count.
void StubDevice::write32(uint32_t offset, uint32_t value) {
    std::lock_guard lock(mutex_);
    accesses_.push_back({true, offset, value});
}

void StubDevice::bad_width_access(uint32_t, unsigned, bool) {
    throw std::logic_error("the bench has no access of another width");
}

void StubDevice::advance(uint64_t now_ns) {
    std::lock_guard lock(mutex_);
    advances_.push_back(now_ns);
}

// Behaves as a level, not an edge: with 2 pending, the line is still asserted after one
// acknowledging read.
bool StubDevice::interrupt_asserted() const {
    std::lock_guard lock(mutex_);
    return pending_interrupts > 0;
}

// Takes the lock, so interrupts can be added while other threads use the device.
void StubDevice::pending_interrupts_add(int count) {
    std::lock_guard lock(mutex_);
    pending_interrupts += count;
}

// Returns a copy made under the lock, so a test can walk it while accesses continue.
std::vector<StubAccess> StubDevice::accesses() const {
    std::lock_guard lock(mutex_);
    return accesses_;
}

std::vector<uint64_t> StubDevice::advances() const {
    std::lock_guard lock(mutex_);
    return advances_;
}

}  // namespace zsim::test
