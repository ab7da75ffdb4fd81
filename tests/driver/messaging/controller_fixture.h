// A bench with one adapter found by the driver, its registers answered by a
// ScriptedDevice. The verifier fails the test on any rule broken.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "driver/adapter_record.h"
#include "sim/machine.h"
#include "sim/native/native_driver.h"
#include "sim/port_driver.h"
#include "tests/driver/messaging/scripted_device.h"

namespace zsim::test {

struct BenchOptions {
    bool dump = false;
    bool use64 = false;
    uint64_t area_physical = 0x00123400;
};

class ControllerBench : public ::testing::Test {
protected:
    ControllerBench() : scope_(machine_) {
        machine_.verifier().set_handler([](const std::string& rule, const std::string& detail) {
            ADD_FAILURE() << "verifier: " << rule << ": " << detail;
        });
    }

    // Loads the driver, offers one adapter with a supported identity and
    // runs discovery on it.
    void Start(const BenchOptions& options) {
        machine_.port().use_driver(NativeDriver());
        ASSERT_EQ(machine_.port().load_driver(&driver_object_, &registry_path_), STATUS_SUCCESS);
        std::vector<uint8_t> image(256, 0);
        image[0x00] = 0xB6;  // vendor 0x1AB6
        image[0x01] = 0x1A;
        image[0x02] = 0x01;  // device 0x6201
        image[0x03] = 0x62;
        image[0x10] = 0x00;  // BAR0 0xFEB00000, memory
        image[0x12] = 0xB0;
        image[0x13] = 0xFE;
        image[0x3C] = 0x0B;  // interrupt line
        machine_.pci().add_function({0, 4, 0}, image);

        AdapterOptions adapter_options;
        adapter_options.pci_device = 4;
        adapter_options.device = &device_;
        if (options.dump) {
            adapter_options.argument_string = "dump=1";
        }
        adapter_options.shared_area_physical = options.area_physical;
        adapter_ = &machine_.port().add_adapter(adapter_options);
        adapter_->config().Dma64BitAddresses = options.use64 ? SCSI_DMA64_SYSTEM_SUPPORTED : 0;
        ASSERT_EQ(adapter_->find_adapter(), static_cast<ULONG>(SP_RETURN_FOUND));
        ASSERT_EQ(ext()->Use64BitSgl != FALSE, options.use64);
        ASSERT_EQ(ext()->RequestCount, options.dump ? 16u : 512u);
    }

    DeviceExtension* ext() const { return adapter_->record<DeviceExtension>(); }
    Adapter& adapter() { return *adapter_; }
    ScriptedDevice& device() { return device_; }
    Machine& machine() { return machine_; }

    std::vector<std::string> Traces() { return machine_.trace().lines(); }

    // Forgets the accesses and traces so far.
    void ClearLog() {
        device_.clear();
        machine_.trace().clear();
    }

    // BusChangeDetected notifications raised; every one must name path 0.
    int BusChanges() const {
        int count = 0;
        for (UCHAR path : adapter_->bus_changes()) {
            EXPECT_EQ(path, 0) << "bus change for another path";
            ++count;
        }
        return count;
    }

private:
    Machine machine_;
    MachineScope scope_;
    ScriptedDevice device_;
    Adapter* adapter_ = nullptr;
    int driver_object_ = 0;
    int registry_path_ = 0;
};

}  // namespace zsim::test
