// The whole driver on the bench: found and started by the port driver, with
// the controller model and its virtual disks behind the registers. Requests
// go through ZetroStartIo and come back through ZetroInterrupt, delivered by
// the port driver while the controller asserts its line.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/adapter_record.h"
#include "sim/disks/disk_firmware.h"
#include "sim/model/controller_model.h"
#include "tests/support/bench_fixture.h"

namespace zsim::scenario {

constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint32_t kBlock = 512;
constexpr uint64_t kDiskBytes = 8u << 20;  // 8 MiB on target 0

class RequestPathBench : public test::BenchTest {
protected:
    explicit RequestPathBench(ControllerConfig controller = {})
        : model_(machine().memory(), verifier(), &machine().clock(), controller) {}

    // Loads the driver and has the port driver find and start one adapter
    // (64-bit addressing offered or not, dump mode or not); drains the
    // acknowledgement of event control. Target 0 holds a disk.
    void Bring(bool sg64, bool dump) {
        ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
        model_.set_frame_handler(&disks_);
        ASSERT_TRUE(disks_.add_disk(0, kDiskBytes));
        AdapterOptions options;
        options.device = &model_;
        if (dump) {
            options.argument_string = "dump=1";
        }
        adapter_ = &OfferAdapter(options);
        adapter_->config().Dma64BitAddresses = sg64 ? SCSI_DMA64_SYSTEM_SUPPORTED : 0;
        ASSERT_EQ(adapter_->find_adapter(), static_cast<ULONG>(SP_RETURN_FOUND));
        ext_ = adapter_->record<DeviceExtension>();
        ASSERT_EQ(ext_->Use64BitSgl != FALSE, sg64);
        ASSERT_EQ(ext_->RequestCount, dump ? 16u : 512u);
        ASSERT_EQ(adapter_->initialize(), TRUE);
        adapter_->service_interrupts();
        ASSERT_EQ(model_.outbound_pending(), 0u);
    }

    // A READ(10) or WRITE(10) of `bytes` at block `lba` of target 0 into or
    // from `buffer`, started and left to the interrupt path.
    SCSI_REQUEST_BLOCK& StartTransfer(uint8_t opcode, uint32_t lba, void* buffer, uint32_t bytes) {
        SCSI_REQUEST_BLOCK& srb = adapter_->new_request().srb;
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.TargetId = 0;
        srb.CdbLength = 10;
        srb.Cdb[0] = opcode;
        srb.Cdb[2] = static_cast<UCHAR>(lba >> 24);
        srb.Cdb[3] = static_cast<UCHAR>(lba >> 16);
        srb.Cdb[4] = static_cast<UCHAR>(lba >> 8);
        srb.Cdb[5] = static_cast<UCHAR>(lba);
        const uint32_t blocks = bytes / kBlock;
        srb.Cdb[7] = static_cast<UCHAR>(blocks >> 8);
        srb.Cdb[8] = static_cast<UCHAR>(blocks);
        srb.SrbFlags = opcode == kWrite10 ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        srb.DataTransferLength = bytes;
        srb.DataBuffer = buffer;
        EXPECT_EQ(adapter_->start(&srb), TRUE);
        return srb;
    }

    // Starts a transfer, delivers interrupts until the line drops, and
    // returns the request's SrbStatus as completed.
    UCHAR Transfer(uint8_t opcode, uint32_t lba, void* buffer, uint32_t bytes) {
        SCSI_REQUEST_BLOCK& srb = StartTransfer(opcode, lba, buffer, bytes);
        adapter_->service_interrupts();
        for (const Completion& completion : adapter_->completions()) {
            if (completion.srb == &srb) {
                return completion.srb_status;
            }
        }
        ADD_FAILURE() << "request never completed";
        return 0xFF;
    }

    // A test pattern: byte i of a transfer stamped `seed`.
    static std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed) {
        std::vector<uint8_t> data(bytes);
        for (size_t i = 0; i < bytes; i++) {
            data[i] = static_cast<uint8_t>((i * 131 + (i >> 9) * 7 + seed) & 0xFF);
        }
        return data;
    }

    // Host memory of a data buffer: one piece, or pieces of `piece` bytes
    // three pieces apart.
    void* Buffer(uint64_t physical, size_t bytes, size_t piece, const std::string& label) {
        PhysicalMemory& memory = machine().memory();
        if (piece == 0) {
            return memory.map_contiguous(physical, bytes, label);
        }
        return memory.map_scattered(bytes, piece, physical, 3 * piece, label);
    }

    ControllerModel model_;
    DiskFirmware disks_{7};
    Adapter* adapter_ = nullptr;
    DeviceExtension* ext_ = nullptr;
};

}  // namespace zsim::scenario
