// The port driver's record of outstanding and completed requests, at sizes
// and interleavings beyond the few requests of the other tests: order of
// start kept through any completion order, every completion checked once,
// with or without a kept history, and from several threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include "platform/storport.h"
#include "sim/request_tracker.h"
#include "tests/support/bench_fixture.h"
#include "tests/support/stub_miniport.h"

namespace zsim::test {
namespace {

// A multiple of three, so completing every third request splits the set evenly: 100 completed, 200
// left outstanding.
constexpr size_t kMany = 300;  // several times the tracker's first index

// SRBs at stable addresses, numbered.
std::deque<SCSI_REQUEST_BLOCK> Srbs(size_t count) {
    // The deque gets its full size here and is never grown, so element addresses hold while
    // trackers and tests keep pointers to them. Returning it by value keeps those addresses too,
    // since moving a deque hands over its storage.
    std::deque<SCSI_REQUEST_BLOCK> srbs(count);
    for (size_t i = 0; i < count; ++i) {
        srbs[i].SrbStatus = static_cast<UCHAR>(SRB_STATUS_SUCCESS);
        // The index doubles as the transfer length, so a history entry can be matched to its
        // request by value as well as by pointer: srbs[297] carries 297.
        srbs[i].DataTransferLength = static_cast<ULONG>(i);
    }
    return srbs;
}

TEST(RequestTrackerTest, OutstandingStaysInStartOrderThroughAnyCompletionOrder) {
    RequestTracker tracker;
    std::deque<SCSI_REQUEST_BLOCK> srbs = Srbs(kMany);
    for (SCSI_REQUEST_BLOCK& srb : srbs) {
        tracker.start(&srb);
    }
    // Complete every third one, from the back.
    std::vector<SCSI_REQUEST_BLOCK*> completed;
    // The test reads i before the decrement, so the body sees 299 down to 0 and the unsigned index
    // never wraps inside it. The first request completed is 297, the last is 0.
    for (size_t i = kMany; i-- > 0;) {
        if (i % 3 == 0) {
            // Starts at a value other than SRB_STATUS_SUCCESS, so the check below passes only if
            // complete() wrote the request's status through the pointer.
            UCHAR status = 0;
            ASSERT_EQ(tracker.complete(&srbs[i], &status), RequestTracker::Outcome::Completed);
            EXPECT_EQ(status, SRB_STATUS_SUCCESS);
            completed.push_back(&srbs[i]);
        }
    }
    // Built in ascending index order, which is the order of start: 1, 2, 4, 5 and so on up to 299.
    std::vector<SCSI_REQUEST_BLOCK*> expected;
    for (size_t i = 0; i < kMany; ++i) {
        if (i % 3 != 0) {
            expected.push_back(&srbs[i]);
        }
    }
    EXPECT_EQ(tracker.outstanding(), expected);

    // Restart one that completed: it goes to the back.
    tracker.start(&srbs[0]);
    expected.push_back(&srbs[0]);
    EXPECT_EQ(tracker.outstanding(), expected);

    // The restart above adds no completion, so the history still holds 100 entries in completion
    // order: 297, 294, down to 0.
    const std::vector<Completion> history = tracker.completions();
    // Fatal on a mismatch, because the loop below indexes both vectors by the history's size.
    ASSERT_EQ(history.size(), completed.size());
    for (size_t i = 0; i < history.size(); ++i) {
        EXPECT_EQ(history[i].srb, completed[i]);
        EXPECT_EQ(history[i].data_transfer_length, completed[i]->DataTransferLength);
    }
    EXPECT_EQ(tracker.completion_count(), completed.size());
}

TEST(RequestTrackerTest, SecondCompletionsAndStrangersAreToldApartAmongMany) {
    RequestTracker tracker;
    std::deque<SCSI_REQUEST_BLOCK> srbs = Srbs(kMany);
    std::deque<SCSI_REQUEST_BLOCK> strangers = Srbs(kMany);
    for (SCSI_REQUEST_BLOCK& srb : srbs) {
        tracker.start(&srb);
    }
    UCHAR status = 0;
    for (SCSI_REQUEST_BLOCK& srb : srbs) {
        ASSERT_EQ(tracker.complete(&srb, &status), RequestTracker::Outcome::Completed);
    }
    // srbs[i] and strangers[i] were filled with the same values and differ only in address, so the
    // two outcomes must come from which request was started, not from its contents.
    for (size_t i = 0; i < kMany; ++i) {
        ASSERT_EQ(tracker.complete(&srbs[i], &status), RequestTracker::Outcome::Twice) << i;
        ASSERT_EQ(tracker.complete(&strangers[i], &status), RequestTracker::Outcome::NeverStarted) << i;
    }
    EXPECT_TRUE(tracker.outstanding().empty());
    // srbs[5] has completed by now, so the first start is a permitted restart. It leaves the
    // request outstanding, and the second start must throw.
    EXPECT_THROW(
        {
            tracker.start(&srbs[5]);
            tracker.start(&srbs[5]);
        },
        std::logic_error);
}

TEST(RequestTrackerTest, WithoutHistoryCompletionsAreCountedAndStillChecked) {
    RequestTracker tracker(false);
    std::deque<SCSI_REQUEST_BLOCK> srbs = Srbs(2);
    tracker.start(&srbs[0]);
    UCHAR status = 0;
    EXPECT_EQ(tracker.complete(&srbs[0], &status), RequestTracker::Outcome::Completed);
    // With no history to consult, the tracker must still tell a request that has completed from
    // one it never saw, such as srbs[1].
    EXPECT_EQ(tracker.complete(&srbs[0], &status), RequestTracker::Outcome::Twice);
    EXPECT_EQ(tracker.complete(&srbs[1], &status), RequestTracker::Outcome::NeverStarted);
    EXPECT_TRUE(tracker.completions().empty());
    // Three calls to complete() but a count of one: the Twice and NeverStarted outcomes add
    // nothing.
    EXPECT_EQ(tracker.completion_count(), 1u);
}

class RequestTrackingThroughPortTest : public BenchTest {
protected:
    // Takes the options by value and overwrites registration and device, so a caller sets only the
    // other fields and its own copy stays unchanged.
    Adapter& StubAdapter(AdapterOptions options = {}) {
        options.registration = stub.Register(port());
        options.device = &device;
        return OfferAdapter(options);
    }

    StubMiniport stub;
    StubDevice device;
};

TEST_F(RequestTrackingThroughPortTest, WithoutHistoryTheVerifierStillSeesEveryCompletion) {
    AdapterOptions options;
    options.completion_history = false;
    Adapter& adapter = StubAdapter(options);
    Request& request = adapter.new_request();
    adapter.start(&request.srb);
    request.srb.SrbStatus = SRB_STATUS_SUCCESS;
    StorPortNotification(RequestComplete, adapter.extension(), &request.srb);
    EXPECT_TRUE(adapter.completions().empty());
    EXPECT_EQ(adapter.completion_count(), 1u);
    // The request has not been started again, so this notification is a second completion,
    // detected although the history is empty.
    ExpectViolation(rules::kCompletedTwice,
                    [&] { StorPortNotification(RequestComplete, adapter.extension(), &request.srb); });

    // Makes the request outstanding again; otherwise the next notification would be another second
    // completion instead of a test of the status alone.
    adapter.start(&request.srb);
    request.srb.SrbStatus = 0x77;  // no status of the interface
    ExpectViolation(rules::kBadStatus,
                    [&] { StorPortNotification(RequestComplete, adapter.extension(), &request.srb); });
}

// Two interrupt routines on two processors completing the same request:
// exactly one completion counts, the other is a second completion.
TEST_F(RequestTrackingThroughPortTest, ConcurrencyOfTwoCompletionsOfOneRequest) {
    Adapter& adapter = StubAdapter();
    constexpr int kRounds = 2000;
    std::vector<Request*> requests;
    for (int i = 0; i < kRounds; ++i) {
        requests.push_back(&adapter.new_request());
    }
    // Atomic because the handler runs on whichever thread reports the violation, possibly both at
    // once.
    std::atomic<int> twice{0};
    std::atomic<int> others{0};
    // A violation of any other rule lands in others, so a race reported under the wrong rule fails
    // the test instead of passing unnoticed.
    verifier().set_handler([&](const std::string& rule, const std::string&) {
        (rule == rules::kCompletedTwice ? twice : others) += 1;
    });
    // All requests are started and given their status before either thread exists, so the threads
    // contend only over completion.
    for (Request* request : requests) {
        adapter.start(&request->srb);
        request->srb.SrbStatus = SRB_STATUS_SUCCESS;
    }
    // Each thread opens its own MachineScope and walks the requests in the same order, which makes
    // the two likely to meet on the same request.
    auto complete_all = [&] {
        MachineScope scope(machine());
        for (Request* request : requests) {
            StorPortNotification(RequestComplete, adapter.extension(), &request->srb);
        }
    };
    std::thread first(complete_all);
    std::thread second(complete_all);
    first.join();
    second.join();
    // Both threads have joined, so the totals are final. 2000 requests notified twice make 4000
    // notifications: 2000 counted completions and 2000 violations.
    EXPECT_EQ(adapter.completion_count(), static_cast<uint64_t>(kRounds));
    EXPECT_EQ(twice.load(), kRounds);
    EXPECT_EQ(others.load(), 0);
    EXPECT_TRUE(adapter.outstanding().empty());
    verifier().clear();
}

}  // namespace
}  // namespace zsim::test
