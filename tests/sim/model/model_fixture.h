// A controller model on its own physical memory, with a sink that keeps every
// violation, a capturing frame handler and helpers to place literal bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/clock.h"
#include "sim/memory.h"
#include "sim/model/controller_model.h"

namespace zsim::test {

// Wires a controller model to private memory, a virtual clock, a violation sink and a frame
// handler, so that a test can play the host. The test drives the model through register accesses;
// broken rules come back in the sink in the order reported, and decoded frames land in the
// handler, which answers with outcomes set beforehand. Completions are collected from the outbound
// queue, and the bytes behind them are compared in memory.
class CapturingSink : public ViolationSink {
public:
    void violation(const std::string& rule, const std::string& detail) override {
        seen.emplace_back(rule, detail);
    }
    std::vector<std::string> rules() const {
        std::vector<std::string> out;
        for (const auto& [rule, detail] : seen) out.push_back(rule);
        return out;
    }
    std::vector<std::pair<std::string, std::string>> seen;
};

// Records what it was given and answers as told; moves `data_in` to the host
// for a data-in command and reads the host's bytes into `data_out_seen` for a
// data-out one.
class CapturingHandler : public FrameHandler {
public:
    ScsiOutcome scsi(const DecodedScsiFrame& frame, DmaAccess& dma) override {
        scsi_frames.push_back(frame);
        if (frame.data_in() && !data_in.empty())
            transfer = dma.to_host(frame.list, frame.data_length, data_in);
        if (frame.data_out()) {
            // Zeroed at full length before the transfer, so bytes from an earlier command cannot
            // pass for this one's.
            data_out_seen.assign(frame.data_length, 0);
            transfer = dma.from_host(frame.list, frame.data_length, data_out_seen);
        }
        return scsi_outcome;
    }
    PassThroughOutcome pass_through(const DecodedPassThroughFrame& frame, DmaAccess&) override {
        pass_through_frames.push_back(frame);
        return pass_through_outcome;
    }
    std::vector<DecodedScsiFrame> scsi_frames;
    std::vector<DecodedPassThroughFrame> pass_through_frames;
    ScsiOutcome scsi_outcome;
    PassThroughOutcome pass_through_outcome;
    std::vector<uint8_t> data_in;
    std::vector<uint8_t> data_out_seen;
    // Result of the latest data move; a command that moves nothing leaves the earlier one here.
    SgTransfer transfer;
};

// Register offsets as the tests name them.
constexpr uint32_t kInboundMessage0 = 0x10;
constexpr uint32_t kOutboundMessage0 = 0x18;
constexpr uint32_t kOutboundIntStatus = 0x30;
constexpr uint32_t kOutboundIntMask = 0x34;
constexpr uint32_t kInboundQueue = 0x40;
constexpr uint32_t kOutboundQueue = 0x44;
constexpr uint32_t kHostState = 0xFF0;
constexpr uint32_t kEmpty = 0xFFFFFFFF;

class ModelTest : public ::testing::Test {
protected:
    // Replaces the model only: mappings, recorded violations, handler and clock time carry over.
    // The handler has to be attached again because each model is new.
    void make_model(ControllerConfig config = {}) {
        model = std::make_unique<ControllerModel>(mem, sink, &clock, config);
        model->set_frame_handler(&handler);
    }
    void SetUp() override { make_model(); }

    uint8_t* map(uint64_t physical, size_t size, const std::string& label) {
        return static_cast<uint8_t*>(mem.map_contiguous(physical, size, label));
    }
    // A failed ASSERT returns from put alone, so the calling test runs on.
    void put(uint64_t physical, std::initializer_list<uint8_t> bytes) {
        std::vector<uint8_t> v(bytes);
        ASSERT_TRUE(mem.dma_write(physical, v.data(), v.size())) << std::hex << physical;
    }
    void put(uint64_t physical, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(mem.dma_write(physical, bytes.data(), bytes.size())) << std::hex << physical;
    }
    std::vector<uint8_t> get(uint64_t physical, size_t length) {
        std::vector<uint8_t> v(length);
        EXPECT_TRUE(mem.dma_read(physical, v.data(), length)) << std::hex << physical;
        return v;
    }
    // Each read takes one value off the queue. The first kEmpty ends the loop, so replies still
    // held or delayed are not waited for.
    std::vector<uint32_t> drain_outbound() {
        std::vector<uint32_t> values;
        for (uint32_t v = model->read32(kOutboundQueue); v != kEmpty; v = model->read32(kOutboundQueue))
            values.push_back(v);
        return values;
    }

    // The model is declared last so that it is destroyed first, while the objects handed to it
    // still exist.
    PhysicalMemory mem;
    CapturingSink sink;
    VirtualClock clock;
    CapturingHandler handler;
    std::unique_ptr<ControllerModel> model;
};

}  // namespace zsim::test
