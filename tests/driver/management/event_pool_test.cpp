// The event pool: storing, dropping and taking events, the bus-change
// notification, the rebuild at restart, and the event-control message.

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "driver/management/event_pool.h"
#include "driver/messaging/message_formats.h"
#include "tests/driver/messaging/controller_fixture.h"

namespace zsim::test {
namespace {

using Record = std::array<unsigned char, 32>;

// A 96-byte reply frame carrying `record` as its event data (bytes 8..39).
struct EventReply {
    unsigned char bytes[96];

    explicit EventReply(const Record& record) {
        // The filler makes a copy from the wrong offset show: a record read one byte early would
        // start with 0x5C instead of its code.
        std::memset(bytes, 0x5C, sizeof(bytes));
        bytes[0] = 0x80;
        bytes[3] = 2;
        std::memcpy(bytes + 8, record.data(), record.size());
    }
};

// An event record whose first byte is `code` and whose other bytes are
// distinct for each `serial`.
Record MakeRecord(unsigned char code, unsigned char serial) {
    Record record;
    record[0] = code;
    // Starts at 1 to leave the code alone. Serial 7 gives 8 at byte 1 up to 38 at byte 31 and
    // serial 8 gives 9 up to 39, so records of different serials differ in every byte after the
    // first.
    for (size_t i = 1; i < record.size(); ++i) {
        record[i] = static_cast<unsigned char>(serial + i);
    }
    return record;
}

class EventPool : public ControllerBench {
protected:
    // The flag is set directly, so switching notification on here sends no event-control message.
    // The log is cleared last, which keeps start-up accesses out of what a test compares.
    void SetUp() override {
        Start({});
        InitEventPool(ext());
        ext()->EventsEnabled = 1;
        ClearLog();
    }

    // TRUE does not always mean stored, because the acknowledgement pattern returns it too. The
    // frame lives only for this call, so a record taken later must come from the pool's own copy.
    BOOLEAN Queue(const Record& record) {
        EventReply reply(record);
        return QueueEventReply(ext(), reply.bytes);
    }

    // Nodes on a list, following Next from `head`, bounded so a cycle fails.
    static std::vector<ULONG> Walk(const EventNode* head) {
        std::vector<ULONG> indexes;
        // Ends after 33 indexes, one more than the pool has nodes, so a cyclic list cannot match
        // an expected size of 32.
        for (const EventNode* node = head; node != nullptr && indexes.size() <= 32; node = node->Next) {
            indexes.push_back(node->Index);
        }
        return indexes;
    }
};

TEST_F(EventPool, StoresThirtyTwoRefusesTheNextUntilOneIsTaken) {
    for (unsigned char n = 0; n < 32; ++n) {
        ASSERT_TRUE(Queue(MakeRecord(0x01, n))) << "event " << int(n);
    }
    // The refused event has its own code and serial, so the takes below would reveal it if it had
    // replaced a stored one.
    EXPECT_FALSE(Queue(MakeRecord(0x02, 99)));
    EXPECT_EQ(ext()->EventFreeHead, nullptr);

    Record taken{};
    ASSERT_EQ(TakeEvent(ext(), taken.data()), 1u);
    EXPECT_EQ(taken, MakeRecord(0x01, 0));
    EXPECT_TRUE(Queue(MakeRecord(0x03, 7)));

    // Oldest first: events 1..31, then the one stored after the take.
    for (unsigned char n = 1; n < 32; ++n) {
        ASSERT_EQ(TakeEvent(ext(), taken.data()), 1u);
        ASSERT_EQ(taken, MakeRecord(0x01, n)) << "event " << int(n);
    }
    ASSERT_EQ(TakeEvent(ext(), taken.data()), 1u);
    EXPECT_EQ(taken, MakeRecord(0x03, 7));
    // 33 events were stored and 33 taken by now, so a node lost on either path would leave this
    // list short of 32.
    EXPECT_EQ(Walk(ext()->EventFreeHead).size(), 32u);
    EXPECT_EQ(BusChanges(), 0);
}

TEST_F(EventPool, TakingTheOnlyEventEmptiesTheQueueAndTheNextBecomesHeadAndTail) {
    ASSERT_TRUE(Queue(MakeRecord(0x01, 1)));
    Record taken{};
    ASSERT_EQ(TakeEvent(ext(), taken.data()), 1u);
    EXPECT_EQ(ext()->EventPendingHead, nullptr);

    // With the queue empty, the store has to set the head as well as the tail. Linking the node
    // only behind the old tail would leave the head null and the event unreachable.
    ASSERT_TRUE(Queue(MakeRecord(0x01, 2)));
    ASSERT_NE(ext()->EventPendingHead, nullptr);
    EXPECT_EQ(ext()->EventPendingHead, ext()->EventPendingTail);
    ASSERT_EQ(TakeEvent(ext(), taken.data()), 1u);
    EXPECT_EQ(taken, MakeRecord(0x01, 2));
}

TEST_F(EventPool, AcknowledgementPatternIsDiscardedWithoutNotification) {
    Record ack = MakeRecord(0xAA, 0);
    ack[1] = 0xBB;
    ack[2] = 0xCC;
    ack[3] = 0xDD;
    // Kept to show that a discarded record uses no node, although Queue returns TRUE for it.
    EventNode* free_head = ext()->EventFreeHead;

    EXPECT_TRUE(Queue(ack));
    EXPECT_EQ(ext()->EventFreeHead, free_head);
    EXPECT_EQ(ext()->EventPendingHead, nullptr);
    EXPECT_EQ(BusChanges(), 0);
}

TEST_F(EventPool, AaWithOtherBytesIsAnOrdinaryEvent) {
    // Only the second byte departs from the pattern, once as 0xBC against 0xBB, so a match on the
    // other three bytes is not enough to discard a record.
    for (unsigned char second : {0x00, 0xBC}) {
        Record record = MakeRecord(0xAA, 3);
        record[1] = second;
        record[2] = 0xCC;
        record[3] = 0xDD;
        EXPECT_TRUE(Queue(record));
        Record taken{};
        ASSERT_EQ(TakeEvent(ext(), taken.data()), 1u);
        EXPECT_EQ(taken, record);
    }
    EXPECT_EQ(BusChanges(), 0);
}

TEST_F(EventPool, DeviceChangeRaisesBusChangeOnceAlsoWhenDropped) {
    EXPECT_TRUE(Queue(MakeRecord(0x14, 0)));
    EXPECT_EQ(BusChanges(), 1);
    Record taken{};
    ASSERT_EQ(TakeEvent(ext(), taken.data()), 1u);
    EXPECT_EQ(taken, MakeRecord(0x14, 0));

    // Code 0x01 raises nothing, so the second bus change can only come from the event dropped
    // below: the notification does not depend on a free node.
    for (unsigned char n = 0; n < 32; ++n) {
        ASSERT_TRUE(Queue(MakeRecord(0x01, n)));
    }
    EXPECT_FALSE(Queue(MakeRecord(0x14, 1)));
    EXPECT_EQ(BusChanges(), 2);
    EXPECT_EQ(Walk(ext()->EventPendingHead).size(), 32u);
}

TEST_F(EventPool, NotificationOffStoresAndRaisesNothing) {
    ext()->EventsEnabled = 0;
    EXPECT_FALSE(Queue(MakeRecord(0x14, 0)));
    EXPECT_FALSE(Queue(MakeRecord(0x01, 0)));
    EXPECT_EQ(BusChanges(), 0);
    EXPECT_EQ(ext()->EventPendingHead, nullptr);
    EXPECT_EQ(Walk(ext()->EventFreeHead).size(), 32u);
}

TEST_F(EventPool, TakeOnEmptyLeavesTheDestinationUntouched) {
    Record destination;
    destination.fill(0xEE);
    EXPECT_EQ(TakeEvent(ext(), destination.data()), 0u);
    Record untouched;
    untouched.fill(0xEE);
    EXPECT_EQ(destination, untouched);
    EXPECT_EQ(ext()->EventPendingHead, nullptr);
    EXPECT_EQ(ext()->EventPendingTail, nullptr);
}

TEST_F(EventPool, RebuildDropsPendingEventsAndKeepsEveryNodeOnOneList) {
    for (unsigned char n = 0; n < 5; ++n) {
        ASSERT_TRUE(Queue(MakeRecord(0x01, n)));
    }
    // Five nodes are pending here and must return to the free list, which is rebuilt in index
    // order. EventsEnabled stays as it was, since the stores below succeed without setting it
    // again.
    InitEventPool(ext());

    EXPECT_EQ(ext()->EventPendingHead, nullptr);
    std::vector<ULONG> expected;
    for (ULONG i = 0; i < 32; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(Walk(ext()->EventFreeHead), expected);
    Record taken{};
    EXPECT_EQ(TakeEvent(ext(), taken.data()), 0u);

    // With nodes on one list only, exactly 32 fit again.
    for (unsigned char n = 0; n < 32; ++n) {
        ASSERT_TRUE(Queue(MakeRecord(0x02, n)));
    }
    EXPECT_FALSE(Queue(MakeRecord(0x02, 40)));
    ASSERT_EQ(TakeEvent(ext(), taken.data()), 1u);
    EXPECT_EQ(taken, MakeRecord(0x02, 0));
}

TEST_F(EventPool, EventControlFrameDiffersOnlyInEnableAndLeavesTheSlotRest) {
    constexpr uint32_t kSlot1 = 0x0012F660;  // area base 0x123400 + 49248 + 512
    unsigned char* slot = static_cast<unsigned char*>(ext()->SlotVa[1]);
    const std::pair<UCHAR, std::array<unsigned char, 8>> cases[] = {
        {1, {0x00, 0x00, 0x01, 0x02, 0x01, 0x00, 0x00, 0x00}},
        {0, {0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00}},
    };
    for (const auto& [enable, frame] : cases) {
        SCOPED_TRACE(int(enable));
        std::memset(slot, 0xEE, 512);
        ClearLog();
        // The flag is 1 in both cases, so the one with enable 0 shows that sending the message
        // leaves EventsEnabled to the caller.
        const ULONG enabled_before = ext()->EventsEnabled;

        EXPECT_TRUE(SendEventControl(ext(), enable));

        EXPECT_EQ(std::memcmp(slot, frame.data(), frame.size()), 0);
        for (int i = 8; i < 512; ++i) {
            ASSERT_EQ(slot[i], 0xEE) << "slot byte " << i;
        }
        EXPECT_EQ(device().accesses, (std::vector<RegisterAccess>{Write(0x40, kSlot1)}));
        EXPECT_EQ(ext()->EventsEnabled, enabled_before);
    }
}

}  // namespace
}  // namespace zsim::test
