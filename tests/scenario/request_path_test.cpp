// Reads and writes end to end: patterns written to a virtual disk and read
// back through both element widths, inline and by-reference lists, whole and
// fragmented buffers, in normal and dump mode; and a controller that hands
// back garbage, duplicates and late completions.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/io/request_tracking.h"
#include "tests/scenario/request_path_fixture.h"

namespace zsim::scenario {
namespace {

struct RoundTripCase {
    const char* name;
    bool sg64;
    bool dump;
    uint32_t bytes;
    uint32_t piece;          // 0: one contiguous piece
    uint64_t data_physical;  // where the write buffer starts; the read buffer 16 MiB further
    bool by_reference;       // the frames are posted with bit 0 set
};

class RoundTripTest : public RequestPathBench, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTripTest, WriteThenReadBack) {
    const RoundTripCase& c = GetParam();
    Bring(c.sg64, c.dump);
    ASSERT_FALSE(HasFatalFailure());
    constexpr uint32_t kLba = 100;
    const std::vector<uint8_t> pattern = Pattern(c.bytes, 0x5A);

    auto* out = static_cast<uint8_t*>(Buffer(c.data_physical, c.bytes, c.piece, "write buffer"));
    std::memcpy(out, pattern.data(), c.bytes);
    EXPECT_EQ(Transfer(kWrite10, kLba, out, c.bytes), SRB_STATUS_SUCCESS);
    std::vector<uint8_t> medium(c.bytes);
    ASSERT_TRUE(disks_.read_medium(0, uint64_t{kLba} * kBlock, medium));
    EXPECT_TRUE(medium == pattern) << "the disk holds other bytes than were written";

    auto* in = static_cast<uint8_t*>(Buffer(c.data_physical + (16u << 20), c.bytes, c.piece, "read buffer"));
    std::memset(in, 0xEE, c.bytes);
    EXPECT_EQ(Transfer(kRead10, kLba, in, c.bytes), SRB_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(in, pattern.data(), c.bytes), 0) << "read back other bytes than were written";

    // Both posted once, with the list form the case expects.
    const std::vector<InboundPost> posts = model_.inbound_posts();
    std::vector<uint32_t> by_reference_bits;
    for (const InboundPost& post : posts) {
        if (post.function == 0) {
            by_reference_bits.push_back(post.value & 1u);
        }
    }
    const uint32_t bit = c.by_reference ? 1u : 0u;
    EXPECT_EQ(by_reference_bits, (std::vector<uint32_t>{bit, bit}));
    EXPECT_TRUE(adapter_->outstanding().empty());
    EXPECT_EQ(ext_->DroppedControllerValues, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Widths, RoundTripTest,
    ::testing::Values(
        RoundTripCase{"Inline32OnePiece", false, false, 4096, 0, 0x00800000, false},
        RoundTripCase{"Inline32Fragmented", false, false, 16384, 4096, 0x00800000, false},
        RoundTripCase{"Inline32FiftyNinePieces", false, false, 59 * 1024, 1024, 0x00800000, false},
        RoundTripCase{"ByReference32SixtyPieces", false, false, 60 * 2048, 2048, 0x00800000, true},
        RoundTripCase{"Inline64AboveFourGiB", true, false, 65536, 0, 0x140000000, false},
        RoundTripCase{"Inline64Fragmented", true, false, 30 * 4096, 4096, 0x140000000, false},
        RoundTripCase{"ByReference64ThirtyOnePieces", true, false, 31 * 2048, 2048, 0x140000000, true},
        RoundTripCase{"ByReference64Large", true, false, 0x20000, 4096, 0x140000000, true},
        RoundTripCase{"Dump32Inline", false, true, 4096, 0, 0x00800000, false},
        RoundTripCase{"Dump32LargeByReference", false, true, 0x40000, 4096, 0x00800000, true},
        RoundTripCase{"Dump64LargestTransfer", true, true, 0x80000, 4096, 0x140000000, true}),
    [](const ::testing::TestParamInfo<RoundTripCase>& param) { return std::string(param.param.name); });

// Everything the driver and the controller share in memory, to show that
// values which designate nothing of ours change none of it.
struct Region {
    const uint8_t* start;
    size_t size;
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(start, start + size); }
};

class HostileControllerTest : public RequestPathBench {};

TEST_F(HostileControllerTest, GarbageDuplicatesAndLateCompletionsAreDropped) {
    Bring(false, false);
    ASSERT_FALSE(HasFatalFailure());
    constexpr uint32_t kBytes = 4096;
    const std::vector<uint8_t> pattern = Pattern(kBytes, 0xC3);
    auto* source = static_cast<uint8_t*>(Buffer(0x00800000, kBytes, 0, "source"));
    std::memcpy(source, pattern.data(), kBytes);
    ASSERT_EQ(Transfer(kWrite10, 8, source, kBytes), SRB_STATUS_SUCCESS);

    // A completes normally, B is completed twice by the controller, C is
    // held back by the controller until after a bus reset.
    auto* a_buffer = static_cast<uint8_t*>(Buffer(0x00900000, kBytes, 1024, "a"));
    auto* b_buffer = static_cast<uint8_t*>(Buffer(0x00A00000, kBytes, 0, "b"));
    auto* c_buffer = static_cast<uint8_t*>(Buffer(0x00B00000, kBytes, 0, "c"));
    SCSI_REQUEST_BLOCK& a = StartTransfer(kRead10, 8, a_buffer, kBytes);
    model_.duplicate_next_completion();
    SCSI_REQUEST_BLOCK& b = StartTransfer(kRead10, 8, b_buffer, kBytes);
    disks_.inject_once(FaultKind::Hold);
    SCSI_REQUEST_BLOCK& c = StartTransfer(kRead10, 8, c_buffer, kBytes);
    adapter_->service_interrupts();
    EXPECT_EQ(adapter_->outstanding(), std::vector<SCSI_REQUEST_BLOCK*>{&c});
    EXPECT_EQ(adapter_->reset_bus(0), TRUE);
    EXPECT_TRUE(adapter_->outstanding().empty());

    // A record the port driver placed but the driver never built a frame in.
    const SCSI_REQUEST_BLOCK& idle = adapter_->new_request().srb;
    const auto* c_record = static_cast<const uint8_t*>(c.SrbExtension);
    const std::vector<Region> regions = {
        {static_cast<const uint8_t*>(adapter_->shared_area()), adapter_->shared_area_size()},
        {static_cast<const uint8_t*>(a.SrbExtension), sizeof(RequestExtension)},
        {static_cast<const uint8_t*>(b.SrbExtension), sizeof(RequestExtension)},
        {static_cast<const uint8_t*>(idle.SrbExtension), sizeof(RequestExtension)},
        // C's record: the late completion only frees its slot in the adapter record.
        {c_record, sizeof(RequestExtension)},
        {a_buffer, kBytes},
        {b_buffer, kBytes},
        {c_buffer, kBytes},
        {reinterpret_cast<const uint8_t*>(&a), sizeof(a)},
        {reinterpret_cast<const uint8_t*>(&b), sizeof(b)},
        {reinterpret_cast<const uint8_t*>(&c), sizeof(c)},
    };
    std::vector<std::vector<uint8_t>> before;
    for (const Region& region : regions) {
        before.push_back(region.bytes());
    }

    // Shared area at 0x10000000: reply frame i at 0x10000000 + 96 i. Request
    // records from 0x20000000 every 0x2000: the write, A, B, C, the idle one.
    const std::vector<uint32_t> garbage = {
        0x7FFFFFFF,  // Context of unmapped memory
        0x00000001,  // Context of physical address 2
        0x08000030,  // Context inside the shared area (reply frame 1)
        0x10001001,  // Context 0x20002002: inside A's record, not its start
        0x10004000,  // Context of the idle record (0x20008000)
        0x10010000,  // Context of unmapped memory past the records
        0x88000000,  // reply frame 0, never lent
        0x88000031,  // between two reply frames
        0x88006030,  // just past the last reply frame
        0x90001000,  // a request record, not a reply frame
        0xFFFFFFFE,  // the top of the address space
    };
    for (uint32_t value : garbage) {
        model_.push_outbound(value);
    }
    EXPECT_EQ(disks_.release_held(model_), 1u);  // C's late completion
    adapter_->service_interrupts();

    for (size_t i = 0; i < regions.size(); i++) {
        EXPECT_TRUE(regions[i].bytes() == before[i]) << "region " << i << " changed";
    }
    // The mark's magic word is gone (one store; the other fields mean
    // nothing without it): C's record is free again.
    EXPECT_EQ(std::vector<uint8_t>(c_record, c_record + sizeof(ULONG)),
              std::vector<uint8_t>(sizeof(ULONG), 0))
        << "C's record is free again";
    EXPECT_EQ(std::memcmp(a_buffer, pattern.data(), kBytes), 0);
    EXPECT_EQ(std::memcmp(b_buffer, pattern.data(), kBytes), 0);

    // Each request completed once: the write, A, B, and C by the reset.
    const std::vector<Completion> completions = adapter_->completions();
    ASSERT_EQ(completions.size(), 4u);
    EXPECT_EQ(completions[1].srb, &a);
    EXPECT_EQ(completions[1].srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(completions[2].srb, &b);
    EXPECT_EQ(completions[2].srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(completions[3].srb, &c);
    EXPECT_EQ(completions[3].srb_status, SRB_STATUS_BUS_RESET);
    EXPECT_TRUE(completions[3].by_complete_request);
    EXPECT_EQ(ext_->DroppedControllerValues, 13u);
    EXPECT_EQ(adapter_->error_log(), (std::vector<ErrorLogEntry>{{nullptr, 0, 0, 0, 6, 0x701}}));

    // The adapter keeps working, C's record included.
    SCSI_REQUEST_BLOCK& again = adapter_->new_request().srb;
    again = c;
    again.SrbStatus = 0;
    std::memset(c_buffer, 0, kBytes);
    adapter_->start(&again);
    adapter_->service_interrupts();
    ASSERT_EQ(adapter_->completions().size(), 5u);
    EXPECT_EQ(adapter_->completions()[4].srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(c_buffer, pattern.data(), kBytes), 0);
}

}  // namespace
}  // namespace zsim::scenario
