// Fixture of the request-path tests: the bench's port driver with one adapter
// found by the driver (shared area at a known physical address), a
// scriptable messaging unit behind its registers, and requests whose records
// and data buffers sit at physical addresses chosen by the test. The verifier
// fails the test on any rule broken (a request completed twice or never
// started, a status outside the interface's values, ...).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "driver/adapter_record.h"
#include "driver/entry_points.h"
#include "driver/management/event_pool.h"
#include "driver/messaging/adapter_control.h"
#include "driver/request_extension.h"
#include "driver/shared_area.h"
#include "sim/memory.h"
#include "sim/port_driver.h"
#include "tests/driver/io/recording_device.h"
#include "tests/support/bench_fixture.h"

namespace zsim::iotest {

constexpr uint64_t kSharedAreaPhys = 0x70000000;  // reply frame i at 0x70000000 + 96 * i
constexpr uint64_t kRecordPhys = 0x00200000;      // Context 0x00100000
constexpr uint64_t kDataPhys = 0x00400000;

inline uint32_t Word(const uint8_t* bytes, size_t offset) {
    uint32_t value;
    std::memcpy(&value, bytes + offset, sizeof(value));
    return value;
}

class IoTest : public test::BenchTest {
protected:
    struct Request {
        SCSI_REQUEST_BLOCK* srb = nullptr;
        RequestExtension* record = nullptr;
        const uint8_t* frame() const { return record->MessageFrame; }
        const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(record); }
    };

    // Loads the driver and has it find one adapter with the recording device
    // behind its registers, and lends the reply frames as start-up does; then
    // forgets the register accesses that made.
    // Called once per test.
    void Configure(bool sg64, bool dump = false) {
        ASSERT_EQ(adapter_, nullptr) << "one adapter per test";
        ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
        AdapterOptions options;
        options.device = &device_;
        options.shared_area_physical = kSharedAreaPhys;
        // The driver's own answers are what these tests look at: a BUSY
        // answer is handed back at once, not retried by the port driver.
        options.busy_retry_limit = 0;
        if (dump) {
            options.argument_string = "dump=1";
        }
        adapter_ = &OfferAdapter(options);
        adapter_->config().Dma64BitAddresses = sg64 ? SCSI_DMA64_SYSTEM_SUPPORTED : 0;
        ASSERT_EQ(adapter_->find_adapter(), static_cast<ULONG>(SP_RETURN_FOUND));
        ext_ = adapter_->record<DeviceExtension>();
        ASSERT_EQ(ext_->Use64BitSgl != FALSE, sg64);
        ASSERT_EQ(ext_->UncachedPhysHigh, 0u);
        shared_ = static_cast<uint8_t*>(adapter_->shared_area());
        // Start-up lends the controller every reply frame; only a frame it
        // holds may come back.
        ASSERT_TRUE(PostReplyFrames(ext_));
        device_.clear();
    }

    // A request with its record at `record_phys`; SCSI command `opcode` with
    // a 10-byte CDB unless changed.
    Request& NewRequest(uint64_t record_phys, uint8_t opcode = 0x00, uint32_t length = 0,
                        void* buffer = nullptr, uint32_t srb_flags = 0) {
        zsim::Request& placed = adapter_->new_request(record_phys);
        Request& request = requests_.emplace_back();
        request.srb = &placed.srb;
        request.record = static_cast<RequestExtension*>(placed.extension);
        SCSI_REQUEST_BLOCK& srb = placed.srb;
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.TargetId = 3;
        srb.CdbLength = 10;
        srb.Cdb[0] = opcode;
        srb.SrbFlags = srb_flags;
        srb.DataTransferLength = length;
        srb.DataBuffer = buffer;
        return request;
    }

    // A request of another function, with a record at the port driver's
    // default placement.
    SCSI_REQUEST_BLOCK& NewOtherRequest(uint8_t function) {
        SCSI_REQUEST_BLOCK& srb = adapter_->new_request().srb;
        srb.Function = function;
        return srb;
    }

    // Another request on an existing record, as the port driver reuses them.
    Request& ReuseRecord(const Request& previous) {
        zsim::Request& placed = adapter_->new_request();
        Request& request = requests_.emplace_back();
        request.srb = &placed.srb;
        request.record = previous.record;
        const uint32_t length = placed.srb.Length;
        placed.srb = *previous.srb;
        placed.srb.Length = length;
        placed.srb.SrbStatus = 0;
        placed.srb.SrbExtension = previous.record;
        return request;
    }

    void* Contiguous(uint64_t phys, size_t size) {
        return machine().memory().map_contiguous(phys, size, "data " + std::to_string(phys));
    }
    // `pieces` pieces of `piece` bytes, each 0x10000 after the previous one.
    void* Scattered(uint64_t first_phys, size_t pieces, size_t piece) {
        return machine().memory().map_scattered(pieces * piece, piece, first_phys, 0x10000,
                                                "data " + std::to_string(first_phys));
    }
    // From now on the translation of `host` (with a request) reports this
    // contiguous length, at the address it is mapped at.
    void OverrideContiguous(const void* host, uint32_t length) {
        const auto translation = machine().memory().to_physical(host);
        ASSERT_TRUE(translation.has_value());
        adapter_->override_translation(host, translation->physical, length);
    }

    BOOLEAN Start(Request& request) { return adapter_->start(request.srb); }
    BOOLEAN Interrupt() { return adapter_->interrupt(); }

    // Completions the port driver recorded since the last ForgetCompletions().
    std::vector<Completion> Completions() const {
        std::vector<Completion> all = adapter_->completions();
        return std::vector<Completion>(all.begin() + static_cast<std::ptrdiff_t>(forgotten_), all.end());
    }
    void ForgetCompletions() { forgotten_ = adapter_->completions().size(); }

    // A reply frame of the shared area as the controller fills it.
    uint8_t* ReplyFrameBytes(uint32_t index) { return static_cast<uint8_t*>(ext_->ReplyFrameVa[index]); }

    // Fills reply frame `index` as the controller does.
    void FillReply(uint32_t index, uint8_t flags, uint8_t code, uint8_t function, uint32_t context,
                   uint8_t detail = 0, uint32_t transfer = 0) {
        uint8_t* reply = ReplyFrameBytes(index);
        std::memset(reply, 0, REPLY_FRAME_SIZE);
        reply[0] = flags;
        reply[1] = code;
        reply[3] = function;
        std::memcpy(reply + 4, &context, 4);
        reply[8] = detail;
        std::memcpy(reply + 12, &transfer, 4);
    }

    std::vector<uint8_t> SharedSnapshot() const {
        return std::vector<uint8_t>(shared_, shared_ + NORMAL_SHARED_AREA_SIZE);
    }

    RecordingDevice device_;
    Adapter* adapter_ = nullptr;
    DeviceExtension* ext_ = nullptr;
    uint8_t* shared_ = nullptr;
    std::deque<Request> requests_;

private:
    size_t forgotten_ = 0;
};

// The fixture for tests that all run on a 32-bit adapter in normal mode.
class IoTest32 : public IoTest {
protected:
    void SetUp() override { Configure(false); }
};

}  // namespace zsim::iotest
