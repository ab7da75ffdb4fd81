// Full duplex: several threads submit requests through the port driver's
// start-I/O path (serialised as the port driver does) while one thread takes
// the adapter's interrupts whenever the controller asserts its line. Every
// request must complete exactly once with its data intact. Run under
// ThreadSanitizer, this is also the proof that the two paths share nothing
// unsynchronised.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/scenario/request_path_fixture.h"

namespace zsim::scenario {
namespace {

constexpr unsigned kSubmitters = 4;
constexpr unsigned kDepth = 4;  // requests in flight per submitter
constexpr unsigned kRequestsPerSubmitter = 25000;
// Polls without any completion after which a submitter gives its requests up
// as lost; far more than the interrupt thread ever needs to catch up.
constexpr unsigned kIdlePollLimit = 5000000;
constexpr uint32_t kBytes = 1024;  // two blocks
constexpr uint32_t kBlocksPerSlot = kBytes / kBlock;

// One request slot of a submitter: its own request records (a write and a
// read alternate), its own buffers and its own blocks of the disk.
struct Slot {
    SCSI_REQUEST_BLOCK* write = nullptr;
    SCSI_REQUEST_BLOCK* read = nullptr;
    uint8_t* out = nullptr;
    uint8_t* in = nullptr;
    uint32_t lba = 0;
    uint32_t sequence = 0;  // counts the slot's requests
    SCSI_REQUEST_BLOCK* in_flight = nullptr;
};

// Bytes of the write number `stamp` of a slot.
void FillStamp(uint8_t* data, uint32_t stamp) {
    for (uint32_t i = 0; i < kBytes; i += 4) {
        const uint32_t word = stamp * 0x9E3779B1u + i;
        std::memcpy(data + i, &word, sizeof(word));
    }
}

class RequestConcurrencyTest : public RequestPathBench {
protected:
    void PrepareTransfer(SCSI_REQUEST_BLOCK& srb, uint8_t opcode, const Slot& slot) {
        void* extension = srb.SrbExtension;
        const USHORT length = srb.Length;
        std::memset(&srb, 0, sizeof(srb));
        srb.Length = length;
        srb.SrbExtension = extension;
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.CdbLength = 10;
        srb.Cdb[0] = opcode;
        srb.Cdb[2] = static_cast<UCHAR>(slot.lba >> 24);
        srb.Cdb[3] = static_cast<UCHAR>(slot.lba >> 16);
        srb.Cdb[4] = static_cast<UCHAR>(slot.lba >> 8);
        srb.Cdb[5] = static_cast<UCHAR>(slot.lba);
        srb.Cdb[8] = kBlocksPerSlot;
        srb.SrbFlags = opcode == kWrite10 ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        srb.DataTransferLength = kBytes;
        srb.DataBuffer = opcode == kWrite10 ? slot.out : slot.in;
    }

    // Even requests of a slot write the next stamp, odd ones read it back.
    void Submit(Slot& slot) {
        const bool write = slot.sequence % 2 == 0;
        SCSI_REQUEST_BLOCK& srb = write ? *slot.write : *slot.read;
        if (write) {
            FillStamp(slot.out, slot.sequence / 2);
        } else {
            std::memset(slot.in, 0, kBytes);
        }
        PrepareTransfer(srb, write ? kWrite10 : kRead10, slot);
        slot.in_flight = &srb;
        adapter_->start(&srb);
    }

    // Called once the port driver no longer has the slot's request
    // outstanding (its lock orders this after the completion).
    void Check(Slot& slot, unsigned& failures) {
        SCSI_REQUEST_BLOCK& srb = *slot.in_flight;
        bool good = srb.SrbStatus == SRB_STATUS_SUCCESS;
        if (good && &srb == slot.read) {
            std::array<uint8_t, kBytes> expected;
            FillStamp(expected.data(), slot.sequence / 2);
            good = std::memcmp(expected.data(), slot.in, kBytes) == 0;
        }
        failures += good ? 0 : 1;
        slot.in_flight = nullptr;
        slot.sequence += 1;
    }

    void RunSubmitter(std::vector<Slot>& slots, unsigned& failures) {
        MachineScope scope(machine());
        unsigned submitted = 0;
        for (Slot& slot : slots) {
            Submit(slot);
            submitted++;
        }
        unsigned checked = 0;
        unsigned idle = 0;
        while (checked < kRequestsPerSubmitter) {
            const std::vector<SCSI_REQUEST_BLOCK*> outstanding = adapter_->outstanding();
            bool progress = false;
            for (Slot& slot : slots) {
                if (slot.in_flight == nullptr ||
                    std::find(outstanding.begin(), outstanding.end(), slot.in_flight) != outstanding.end()) {
                    continue;
                }
                Check(slot, failures);
                checked++;
                progress = true;
                if (submitted < kRequestsPerSubmitter) {
                    Submit(slot);
                    submitted++;
                }
            }
            if (progress) {
                idle = 0;
            } else if (++idle == kIdlePollLimit) {
                failures += kRequestsPerSubmitter - checked;
                ADD_FAILURE() << "requests never completed";
                return;
            } else {
                std::this_thread::yield();
            }
        }
    }

    void RunInterrupts(const std::atomic<bool>& done) {
        MachineScope scope(machine());
        while (!done.load(std::memory_order_acquire)) {
            if (adapter_->service_interrupts() == 0) {
                std::this_thread::yield();
            }
        }
        adapter_->service_interrupts();
    }
};

TEST_F(RequestConcurrencyTest, ConcurrencyOfStartIoAndInterrupt) {
    Bring(false, false);
    ASSERT_FALSE(HasFatalFailure());
    const size_t completions_before = adapter_->completions().size();

    std::vector<std::vector<Slot>> slots(kSubmitters, std::vector<Slot>(kDepth));
    uint64_t physical = 0x01000000;
    uint32_t lba = 0;
    for (std::vector<Slot>& mine : slots) {
        for (Slot& slot : mine) {
            slot.write = &adapter_->new_request().srb;
            slot.read = &adapter_->new_request().srb;
            // Two pieces each, far apart.
            slot.out = static_cast<uint8_t*>(Buffer(physical, kBytes, kBytes / 2, ""));
            slot.in = static_cast<uint8_t*>(Buffer(physical + 0x10000, kBytes, kBytes / 2, ""));
            physical += 0x20000;
            slot.lba = lba;
            lba += kBlocksPerSlot;
        }
    }

    std::array<unsigned, kSubmitters> failures{};
    std::atomic<bool> done{false};
    std::thread interrupts([&] { RunInterrupts(done); });
    std::vector<std::thread> submitters;
    for (unsigned t = 0; t < kSubmitters; t++) {
        submitters.emplace_back([&, t] { RunSubmitter(slots[t], failures[t]); });
    }
    for (std::thread& submitter : submitters) {
        submitter.join();
    }
    done.store(true, std::memory_order_release);
    interrupts.join();

    for (unsigned t = 0; t < kSubmitters; t++) {
        EXPECT_EQ(failures[t], 0u) << "submitter " << t << ": requests failed or read back other data";
    }
    const std::vector<Completion> completions = adapter_->completions();
    ASSERT_EQ(completions.size() - completions_before, size_t{kSubmitters} * kRequestsPerSubmitter);
    size_t good = 0;
    for (size_t i = completions_before; i < completions.size(); i++) {
        good += completions[i].srb_status == SRB_STATUS_SUCCESS && !completions[i].by_complete_request;
    }
    EXPECT_EQ(good, size_t{kSubmitters} * kRequestsPerSubmitter);
    EXPECT_TRUE(adapter_->outstanding().empty());
    EXPECT_EQ(model_.outbound_pending(), 0u);
    EXPECT_EQ(ext_->DroppedControllerValues, 0u);
    EXPECT_EQ(ext_->BusyAnswers, 0u);
}

}  // namespace
}  // namespace zsim::scenario
