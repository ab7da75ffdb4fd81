// A bench with one adapter found and started by the driver, its registers
// answered by the controller model with the pass-through firmware behind it.
// Control requests go in through ZetroStartIo and come back through the
// interrupt routine, as the port driver runs them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/adapter_record.h"
#include "sim/firmware/pass_through_firmware.h"
#include "sim/model/controller_model.h"
#include "tests/support/bench_fixture.h"

namespace zsim::test {

// Where the bench puts things; the literals of the tests follow from these.
constexpr uint64_t kAreaPhys = 0x00123400;         // bounce buffer at 0x0016F8E0
constexpr uint64_t kRecordPhys = 0x20000000;       // first request record, Context 0x10000000
constexpr uint64_t kBufferPhys = 0x00300000;       // control request buffers, 0x10000 apart
constexpr uint64_t kBufferHighPhys = 0x123450000;  // a buffer above 4 GiB
constexpr uint32_t kAdapterBus = 5;

constexpr uint32_t kCtlPassThrough = 0x9C402400;
constexpr uint32_t kCtlEventsOn = 0x9C402404;
constexpr uint32_t kCtlEventsOff = 0x9C402408;
constexpr uint32_t kCtlEventWait = 0x9C402418;
constexpr uint32_t kCtlEventGet = 0x9C40242C;

inline uint32_t Load32(const uint8_t* p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

struct BenchMode {
    bool dump = false;
    bool sg64 = false;
};

class ManagementBench : public BenchTest {
protected:
    ManagementBench() : model_(machine().memory(), verifier(), &machine().clock()) {
        model_.set_frame_handler(&firmware_);
    }

    void Start(BenchMode mode = {}) {
        ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
        AdapterOptions options;
        // The driver's own answers are what these tests look at: a BUSY
        // answer is handed back at once, not retried by the port driver.
        options.busy_retry_limit = 0;
        options.bus = kAdapterBus;
        options.device = &model_;
        options.shared_area_physical = kAreaPhys;
        if (mode.dump) options.argument_string = "dump=1";
        adapter_ = &OfferAdapter(options);
        adapter_->config().Dma64BitAddresses = mode.sg64 ? SCSI_DMA64_SYSTEM_SUPPORTED : 0;
        ASSERT_EQ(adapter_->find_adapter(), static_cast<ULONG>(SP_RETURN_FOUND));
        ASSERT_EQ(ext()->Use64BitSgl != FALSE, mode.sg64);
        ASSERT_TRUE(adapter_->initialize());
        adapter_->service_interrupts();  // the acknowledgement of event notification
        firmware_.set_expected_width(mode.sg64);
        posts_at_start_ = model_.inbound_posts().size();
    }

    DeviceExtension* ext() const { return adapter_->record<DeviceExtension>(); }
    Adapter& adapter() { return *adapter_; }

    // A DMA buffer of `size` bytes at `physical` whose last byte ends its
    // allocation, filled with `fill`.
    uint8_t* Buffer(uint64_t physical, size_t size, uint8_t fill = 0) {
        auto* bytes = static_cast<uint8_t*>(
            machine().memory().map_contiguous(physical, size, "buffer " + std::to_string(physical)));
        std::memset(bytes, fill, size);
        return bytes;
    }

    // A control request on `buffer` with `code` in its header; its record at
    // `record` when given, else where the port driver puts the next one.
    SCSI_REQUEST_BLOCK& ControlRequest(uint8_t* buffer, uint32_t length, uint32_t code,
                                       std::optional<uint64_t> record = std::nullopt) {
        Request& request = adapter_->new_request(record);
        request.srb.Function = SRB_FUNCTION_IO_CONTROL;
        request.srb.DataBuffer = buffer;
        request.srb.DataTransferLength = length;
        if (buffer != nullptr && length >= 20) std::memcpy(buffer + 16, &code, sizeof(code));
        return request.srb;
    }

    // A pass-through request buffer: header, opcode, parameters, then a data
    // area of `data_length` bytes filled with `data_fill`.
    SCSI_REQUEST_BLOCK& PassThrough(uint64_t physical, uint8_t opcode, const std::vector<uint8_t>& params,
                                    uint32_t data_length, uint8_t data_fill = 0,
                                    std::optional<uint64_t> record = std::nullopt) {
        const uint32_t length = 30 + static_cast<uint32_t>(params.size()) + data_length;
        uint8_t* buffer = Buffer(physical, length, data_fill);
        std::memset(buffer, 0, 30 + params.size());
        SCSI_REQUEST_BLOCK& srb = ControlRequest(buffer, length, kCtlPassThrough, record);
        buffer[0x1C] = opcode;
        buffer[0x1D] = static_cast<uint8_t>(params.size());
        if (!params.empty()) std::memcpy(buffer + 0x1E, params.data(), params.size());
        return srb;
    }

    // Starts the request and runs the interrupt routine while the controller
    // asks for it.
    void Run(SCSI_REQUEST_BLOCK& srb) {
        adapter_->start(&srb);
        adapter_->service_interrupts();
    }

    static uint8_t* Bytes(const SCSI_REQUEST_BLOCK& srb) { return static_cast<uint8_t*>(srb.DataBuffer); }
    static uint32_t ReturnCode(const SCSI_REQUEST_BLOCK& srb) { return Load32(Bytes(srb) + 0x14); }
    static const uint8_t* Frame(const SCSI_REQUEST_BLOCK& srb) {
        return static_cast<const uint8_t*>(srb.SrbExtension) + 0x18;
    }

    bool Outstanding(const SCSI_REQUEST_BLOCK& srb) const {
        for (SCSI_REQUEST_BLOCK* pending : adapter_->outstanding()) {
            if (pending == &srb) return true;
        }
        return false;
    }
    // Completions of `srb`, in order: its SrbStatus each time.
    std::vector<UCHAR> CompletionsOf(const SCSI_REQUEST_BLOCK& srb) const {
        std::vector<UCHAR> statuses;
        for (const Completion& completion : adapter_->completions()) {
            if (completion.srb == &srb) statuses.push_back(completion.srb_status);
        }
        return statuses;
    }

    // Frames posted since Start, by message function.
    std::vector<InboundPost> PostsSinceStart(uint8_t function) const {
        std::vector<InboundPost> posts;
        const auto all = model_.inbound_posts();
        for (size_t i = posts_at_start_; i < all.size(); ++i) {
            if (all[i].function == function) posts.push_back(all[i]);
        }
        return posts;
    }

    ControllerModel model_;
    PassThroughFirmware firmware_;

private:
    Adapter* adapter_ = nullptr;
    size_t posts_at_start_ = 0;
};

}  // namespace zsim::test
