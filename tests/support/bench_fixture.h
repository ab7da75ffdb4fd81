// Base fixture of the tests that run the driver on the bench: one machine,
// current on the test's thread, whose verifier fails the test on any
// violation it has not been told to expect.
//
//   class MyTest : public zsim::test::BenchTest {};
//   TEST_F(MyTest, Something) {
//       ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
//       Adapter& adapter = OfferAdapter();
//       ASSERT_EQ(adapter.find_adapter(), SP_RETURN_FOUND);
//       ExpectViolation(rules::kCompletedTwice, [&] { ... });
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/storport.h"
#include "sim/machine.h"
#include "sim/pci.h"
#include "sim/port_driver.h"
#include "sim/trace.h"
#include "sim/verifier.h"

namespace zsim::test {

// Stand-ins for what the kernel passes DriverEntry; never dereferenced.
extern char kFakeDriverObject[16];
extern char kFakeRegistryPath[16];

// Identity of a supported controller in configuration space.
constexpr uint16_t kControllerVendor = 0x1AB6;
constexpr uint16_t kControllerDevice = 0x6201;
constexpr uint32_t kControllerBar0 = 0xFEB00000;
constexpr uint8_t kControllerInterruptLine = 0x0B;

// A 256-byte type-0 configuration header: vendor, device, memory BAR0,
// interrupt line; everything else zero.
PciConfigSpace::Image ControllerConfigImage(uint16_t vendor = kControllerVendor,
                                            uint16_t device = kControllerDevice,
                                            uint32_t bar0 = kControllerBar0,
                                            uint8_t interrupt_line = kControllerInterruptLine);

class BenchTest : public ::testing::Test {
protected:
    BenchTest();
    ~BenchTest() override;

    Machine& machine() { return machine_; }
    PortDriver& port() { return machine_.port(); }
    TraceLog& trace() { return machine_.trace(); }
    Verifier& verifier() { return machine_.verifier(); }

    // DriverEntry with the fake driver object and registry path; of the
    // Windows image that ZETRO_TEST_ON_IMAGE names, when it names one.
    NTSTATUS LoadDriver(void* driver_object = kFakeDriverObject, void* registry_path = kFakeRegistryPath);

    // Puts a supported controller in configuration space at the options'
    // location (unless a function is already there) and adds an adapter for it.
    Adapter& OfferAdapter(AdapterOptions options = {});

    // Runs `action` and expects it to raise at least one violation of `rule`
    // and no violation of any other rule. Returns the violations seen.
    std::vector<Violation> ExpectViolation(const std::string& rule, const std::function<void()>& action);
    // Runs `action` and returns every violation it raised, failing nothing.
    std::vector<Violation> CaptureViolations(const std::function<void()>& action);

private:
    Machine machine_;
    MachineScope scope_{machine_};
};

}  // namespace zsim::test
