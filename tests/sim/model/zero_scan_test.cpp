// The zero scans of the model's checks: the plain loop that is the rule and
// every fast form of it find a stray byte wherever it is and only there, for
// every length and offset, and the frame's tail check for every first byte of
// the tail.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "sim/model/dma_access.h"
#include "sim/model/frame_decoder.h"

namespace zsim::test {
namespace {

using Scan = bool (*)(const uint8_t*, size_t);

// Each scan on `length` bytes at `offset` into a 64-byte aligned buffer (so
// that chunks start anywhere), clean and with one stray byte at each place
// in it and just outside it.
void ExpectFindsEveryStrayByte(Scan scan, size_t offset, size_t length) {
    alignas(64) std::array<uint8_t, 640> buffer{};
    const uint8_t* p = buffer.data() + offset;
    ASSERT_TRUE(scan(p, length)) << "clean, offset " << offset << ", length " << length;
    for (size_t stray = offset == 0 ? 0 : offset - 1; stray <= offset + length; ++stray) {
        buffer[stray] = 0x80;
        const bool inside = stray >= offset && stray < offset + length;
        ASSERT_EQ(scan(p, length), !inside)
            << "offset " << offset << ", length " << length << ", stray at " << stray;
        buffer[stray] = 0;
    }
}

// Every length up to four 32-byte chunks and past, at every offset in two
// chunks; the long lengths of an SG area at a few offsets.
void ExpectFindsEveryStrayByte(Scan scan) {
    for (size_t offset = 0; offset < 34; ++offset)
        for (size_t length = 0; length <= 130; ++length) ExpectFindsEveryStrayByte(scan, offset, length);
    for (size_t offset : {0, 1, 31, 33})
        for (size_t length : {255, 256, 257, 471, 472, 511, 512})
            ExpectFindsEveryStrayByte(scan, offset, length);
}

TEST(ZeroScanTest, PlainLoopFindsEveryStrayByte) {
    ExpectFindsEveryStrayByte(zero_scan::plain);
}

TEST(ZeroScanTest, ChunksOf16FindEveryStrayByte) {
    ExpectFindsEveryStrayByte(zero_scan::chunks16);
}

TEST(ZeroScanTest, ChunksOf32FindEveryStrayByte) {
    if (!zero_scan::has_chunks32()) GTEST_SKIP() << "no 32-byte chunks on this processor";
    ExpectFindsEveryStrayByte(zero_scan::chunks32);
}

TEST(ZeroScanTest, TheChosenScanFindsEveryStrayByte) {
    ExpectFindsEveryStrayByte(all_zero);
}

// A frame of 512 bytes aligned as the model reads it in place; the tail from
// every byte the SG area may end at, a stray byte anywhere in the frame.
TEST(ZeroScanTest, FrameTailFormsFindEveryStrayByte) {
    alignas(64) std::array<uint8_t, fmt::kScsiFrameSize> frame{};
    std::vector<bool (*)(const uint8_t*, size_t)> forms = {frame_tail_zero};
    if (zero_scan::has_chunks32()) forms.push_back(zero_scan::frame_tail32);
    for (auto* form : forms) {
        for (size_t from = fmt::kScsiSgArea; from < fmt::kScsiFrameSize; ++from) {
            ASSERT_TRUE(form(frame.data(), from)) << "clean from " << from;
            for (size_t stray = 0; stray < fmt::kScsiFrameSize; ++stray) {
                frame[stray] = 0x01;
                ASSERT_EQ(form(frame.data(), from), stray < from)
                    << "from " << from << ", stray at " << stray;
                frame[stray] = 0;
            }
        }
    }
    frame[fmt::kScsiFrameSize - 1] = 0x01;
    EXPECT_TRUE(frame_tail_zero(frame.data(), fmt::kScsiFrameSize));  // nothing left to check
}

// The CDB field past CdbLength, checked by masks of two words.
TEST(ZeroScanTest, CdbTailFindsEveryStrayByte) {
    std::array<uint8_t, fmt::kScsiCdbMax> cdb{};
    for (unsigned length = 0; length <= fmt::kScsiCdbMax; ++length) {
        ASSERT_TRUE(detail::cdb_tail_zero(cdb.data(), length));
        for (size_t stray = 0; stray < cdb.size(); ++stray) {
            cdb[stray] = 0xFF;
            ASSERT_EQ(detail::cdb_tail_zero(cdb.data(), length), stray < length)
                << "CdbLength " << length << ", stray at " << stray;
            cdb[stray] = 0;
        }
    }
}

}  // namespace
}  // namespace zsim::test
