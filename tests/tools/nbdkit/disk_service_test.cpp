/*
 * Drives the disk service end to end: reads, writes and flushes go in as a client would send them,
 * and the tests check the verdict that comes back as well as the SCSI commands counted at the
 * simulated disks. A typical test builds options with Memory(), starts a service, moves data made
 * by Pattern(), and calls stop() before it looks at the violations and the report, so that
 * whatever shutdown raises is included. Other tests cover image files, a status shared across
 * fork(), a violation that ends serving, and many callers at once.
 */
#include "tools/nbdkit/disk_service.h"
#include "tools/nbdkit/shared_status.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace zsim::nbd {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kRead16 = 0x88;
constexpr uint8_t kWrite16 = 0x8A;
constexpr uint8_t kSynchronizeCache10 = 0x35;

// The same size and seed give the same bytes on each call, so a failing comparison can be
// reproduced. Different seeds keep old and new contents of a block apart.
Bytes Pattern(size_t size, uint64_t seed) {
    std::mt19937_64 random(seed);
    Bytes bytes(size);
    for (uint8_t& byte : bytes) {
        byte = static_cast<uint8_t>(random());
    }
    return bytes;
}

// A function that returns a value cannot use ASSERT_*, so a failed start is recorded with its
// message and null is returned. Callers must check for null before they use the service.
std::unique_ptr<DiskService> Start(ServiceOptions options) {
    std::string error;
    std::unique_ptr<DiskService> service = DiskService::Start(options, error);
    EXPECT_NE(service, nullptr) << error;
    return service;
}

// Names no image file, so the service has a single disk held in memory, 64 MiB unless the caller
// asks for another size.
ServiceOptions Memory(uint64_t size = 64ull << 20) {
    ServiceOptions options;
    options.disk_size = size;
    return options;
}

// Counts commands as the disks saw them, by operation code, not requests made to the service: one
// large write can add several. The counts run from the start of the service, so tests can compare
// absolute numbers.
uint64_t Commands(DiskService& service, uint8_t opcode) {
    return service.sim().disks().counters().commands[opcode];
}

// The two flags go into the options; limit is the number of bytes per command the service is then
// expected to report.
struct ModeCase {
    const char* name;
    bool dump;
    bool dma64;
    uint32_t limit;
};

class DiskServiceModes : public testing::TestWithParam<ModeCase> {};

// A request larger than one command moves in commands of the transfer limit
// the port configuration reports (dump mode: the page breaks bound it).
TEST_P(DiskServiceModes, RoundTripSplitsAtTheTransferLimit) {
    ServiceOptions options = Memory();
    options.dump_mode = GetParam().dump;
    options.dma64 = GetParam().dma64;
    std::unique_ptr<DiskService> service = Start(options);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->transfer_limit(), GetParam().limit);
    ASSERT_EQ(service->disks().size(), 1u);
    EXPECT_EQ(service->disks()[0].size_bytes, 64ull << 20);
    EXPECT_EQ(service->disks()[0].block_size, 512u);
    EXPECT_TRUE(service->disks()[0].fua);
    EXPECT_TRUE(service->disks()[0].write_cache);

    const uint32_t count = 1u << 20;
    const Bytes data = Pattern(count, 7);
    // The transfer starts at byte 12288, which is not a multiple of any of the limits. Splitting
    // at aligned boundaries instead of counting from the start of the request would take 9
    // commands rather than 8 at 0x20000, and fail the count below.
    EXPECT_EQ(service->write(0, data.data(), count, 3 * 4096, false).error, 0);
    Bytes back(count);
    EXPECT_EQ(service->read(0, back.data(), count, 3 * 4096).error, 0);
    EXPECT_EQ(back, data);
    // Rounded up, because the last command may be a partial one: 1048576 bytes take 5 commands at
    // 0x38000 (229376), 8 at 0x20000 and 2 at 0x80000.
    const uint64_t commands = (count + GetParam().limit - 1) / GetParam().limit;
    EXPECT_EQ(Commands(*service, kWrite10), commands);
    EXPECT_EQ(Commands(*service, kRead10), commands);
    EXPECT_EQ(service->flush(0).error, 0);
    EXPECT_EQ(Commands(*service, kSynchronizeCache10), 1u);
    service->stop();
    EXPECT_TRUE(service->violations().empty());
    EXPECT_NE(service->report().find("verifier: no violations"), std::string::npos);
}

// The lambda turns the case name into the test's suffix, so names must be unique and hold nothing
// but letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modes, DiskServiceModes,
                         testing::Values(ModeCase{"Normal64", false, true, 0x38000},
                                         ModeCase{"Normal32", false, false, 0x20000},
                                         ModeCase{"Dump", true, true, 0x80000}),
                         [](const testing::TestParamInfo<ModeCase>& mode) { return mode.param.name; });

TEST(DiskService, DiskBeyondTwoTerabytesUsesSixteenByteCdbs) {
    // The size is set directly in the options, not through ApplyParameter, whose own message gives
    // 2t as the largest size.
    std::unique_ptr<DiskService> service = Start(Memory(4ull << 40));
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->disks()[0].size_bytes, 4ull << 40);
    const Bytes data = Pattern(8192, 3);
    // 3 TiB is block 0x180000000 at 512 bytes a block, which does not fit the 32-bit address of a
    // 10-byte CDB. The 8192 bytes are 16 blocks, so one command each way is enough.
    const uint64_t offset = 3ull << 40;
    EXPECT_EQ(service->write(0, data.data(), 8192, offset, true).error, 0);
    Bytes back(8192);
    EXPECT_EQ(service->read(0, back.data(), 8192, offset).error, 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(Commands(*service, kWrite16), 1u);
    EXPECT_EQ(Commands(*service, kRead16), 1u);
    EXPECT_EQ(service->counters().fua_writes, 1u);
}

// Offset 100 and length 1000 are not multiples of the 512-byte block. The write starts 4096 bytes
// before the end and would run 4096 past it, which is reported as lack of space, not as a bad
// argument. Targets 1 and 5 do not exist, since the service has target 0 alone.
TEST(DiskService, RangesAreChecked) {
    std::unique_ptr<DiskService> service = Start(Memory());
    ASSERT_NE(service, nullptr);
    Bytes buffer(8192);
    EXPECT_EQ(service->read(0, buffer.data(), 4096, 100).error, EINVAL);
    EXPECT_EQ(service->read(0, buffer.data(), 1000, 0).error, EINVAL);
    EXPECT_EQ(service->write(0, buffer.data(), 8192, (64ull << 20) - 4096, false).error, ENOSPC);
    EXPECT_EQ(service->read(1, buffer.data(), 4096, 0).error, EINVAL);
    EXPECT_EQ(service->flush(5).error, EINVAL);
    // The refusals come before any command is built: no read or write reached the disks.
    EXPECT_EQ(Commands(*service, kRead10) + Commands(*service, kWrite10), 0u);
}

// Each fault the disks inject reaches the client as what it is: an error, or
// for a recovered error good data; a lost completion ends in a bus reset.
TEST(DiskService, FaultsBecomeErrorsNeverData) {
    std::unique_ptr<DiskService> service = Start(Memory());
    ASSERT_NE(service, nullptr);
    const Bytes data = Pattern(8192, 11);
    ASSERT_EQ(service->write(0, data.data(), 8192, 0, false).error, 0);
    Bytes back(8192);

    struct Case {
        const char* name;
        FaultKind fault;
        bool write;
        int error;
    } cases[] = {
        {.name = "short read", .fault = FaultKind::ShortTransfer, .write = false, .error = EIO},
        {.name = "short write", .fault = FaultKind::ShortTransfer, .write = true, .error = EIO},
        {.name = "overrun", .fault = FaultKind::Overrun, .write = false, .error = EIO},
        {.name = "recovered error", .fault = FaultKind::RecoveredError, .write = false, .error = 0},
        {.name = "held completion", .fault = FaultKind::Hold, .write = false, .error = EIO},
        {.name = "dropped completion", .fault = FaultKind::Drop, .write = true, .error = EIO},
        {.name = "duplicated completion", .fault = FaultKind::Duplicate, .write = false, .error = 0},
        // Due later in virtual time: the waiting requester moves the clock on.
        {.name = "delayed read", .fault = FaultKind::Delay, .write = false, .error = 0},
        {.name = "delayed write", .fault = FaultKind::Delay, .write = true, .error = 0},
    };
    // Expected running total of bus resets. It goes up in the held and the dropped case, so it
    // ends at 2; a reset caused by some other fault would make the next of these comparisons fail.
    uint64_t resets = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service->sim().disks().inject_once(c.fault);
        // The buffer still holds good data from the round before. Without this fill, a read that
        // reported success but delivered nothing would pass the comparison.
        std::fill(back.begin(), back.end(), 0xA5);
        const Verdict verdict =
            c.write ? service->write(0, data.data(), 8192, 0, false) : service->read(0, back.data(), 8192, 0);
        EXPECT_EQ(verdict.error, c.error) << verdict.detail;
        // After a failed read the contents of the buffer are unspecified, so they are compared
        // just for reads expected to succeed.
        if (!c.write && c.error == 0) {
            EXPECT_EQ(back, data);
        }
        if (c.fault == FaultKind::Hold || c.fault == FaultKind::Drop) {
            EXPECT_EQ(service->counters().bus_resets, ++resets);
        }
        // Whatever happened, the disk serves again.
        ASSERT_EQ(service->write(0, data.data(), 8192, 0, false).error, 0);
        ASSERT_EQ(service->read(0, back.data(), 8192, 0).error, 0);
        EXPECT_EQ(back, data);
    }
    // The checks on held entries below depend on this order: the report has to be taken after the
    // stop.
    service->stop();
    EXPECT_TRUE(service->violations().empty()) << service->report();
    // The count of 5 in the report follows from the table: short read, short write, overrun, held
    // and dropped completion end in EIO, while the other four cases succeed. Adding a failing case
    // means changing that number.
    const std::string report = service->report();
    EXPECT_NE(report.find("Input/output error: short transfer, SrbStatus DATA_OVERRUN"), std::string::npos)
        << report;
    // Each request the driver could not serve is named, in order.
    EXPECT_NE(report.find("  not served: 5 requests the driver could not serve:\n"
                          "    read of 8192 bytes at 0 on target 0: Input/output error: short transfer"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\n    write of 8192 bytes at 0 on target 0: Input/output error: "),
              std::string::npos)
        << report;
    // Two, for the delayed read and the delayed write; injected faults are counted even when the
    // request succeeds.
    EXPECT_NE(report.find(", delay 2\n"), std::string::npos) << report;
    // The lost completion was released by the driver by the time the service stopped.
    EXPECT_NE(report.find("  held: 0 entries now, "), std::string::npos) << report;
    EXPECT_EQ(report.find("NOT released"), std::string::npos) << report;
}

TEST(DiskService, ImageFileKeepsItsData) {
    // The process id in the name keeps test processes that run at the same time off each other's
    // image.
    const std::string path =
        std::string(DISK_SERVICE_TEST_DIR) + "/image_" + std::to_string(getpid()) + ".img";
    const Bytes original = Pattern(1u << 20, 5);
    // The stream is a temporary, destroyed at the end of this statement, so the data is flushed
    // and the file closed before the service opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(original.data()), original.size());
    const Bytes update = Pattern(12288, 6);
    {
        // The inner block destroys the service before the file is read back, so the comparison
        // sees what is left once the service is gone.
        ServiceOptions options;
        options.files = {path};
        std::unique_ptr<DiskService> service = Start(options);
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(service->disks()[0].size_bytes, 1u << 20);
        EXPECT_EQ(service->disks()[0].source, path);
        Bytes back(original.size());
        EXPECT_EQ(service->read(0, back.data(), static_cast<uint32_t>(back.size()), 0).error, 0);
        EXPECT_EQ(back, original);
        // Two ways of making data durable are covered: 8192 bytes written with FUA at 4096, then
        // 4096 bytes without it at 65536, followed by a flush.
        EXPECT_EQ(service->write(0, update.data(), 8192, 4096, true).error, 0);
        EXPECT_EQ(service->write(0, update.data() + 8192, 4096, 65536, false).error, 0);
        EXPECT_EQ(service->flush(0).error, 0);
    }
    Bytes expected = original;
    std::copy(update.begin(), update.begin() + 8192, expected.begin() + 4096);
    std::copy(update.begin() + 8192, update.end(), expected.begin() + 65536);
    std::ifstream file(path, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    const Bytes stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, expected);
    // Removing the image also sets up the next part, which needs a path that does not exist.
    unlink(path.c_str());

    ServiceOptions missing;
    missing.files = {path};
    std::string error;
    EXPECT_FALSE(DiskService::CheckImages(missing, error));
    EXPECT_EQ(error, "file=" + path + ": " + path + ": No such file or directory");
    error.clear();
    // Called directly, since the Start() helper would fail the test on the null expected here. The
    // message must match the one from CheckImages.
    EXPECT_EQ(DiskService::Start(missing, error), nullptr);
    EXPECT_EQ(error, "file=" + path + ": " + path + ": No such file or directory");
}

// nbdkit --run exits with its command's status from the process that forked
// the server: the server's first violation must reach that process.
TEST(DiskService, AStatusRaisedInTheForkedServerIsSeenByItsParent) {
    SharedStatus status;
    // Mapped before fork(), so that parent and child share the same status.
    ASSERT_TRUE(status.map());
    EXPECT_EQ(status.status(), 0);
    const pid_t server = fork();
    if (server == 0) {
        status.raise(1);  // a failed write of the trace
        status.raise(3);  // a violation outranks it
        status.raise(1);
        // Leaves without running the exit handlers or the rest of the test program a second time
        // in the child.
        _exit(0);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(server, &wstatus, 0), server);
    EXPECT_EQ(status.status(), 3);
    // Without map(), raise() has no effect and the status stays 0.
    SharedStatus never_mapped;
    never_mapped.raise(3);
    EXPECT_EQ(never_mapped.status(), 0);
}

TEST(DiskService, AViolationStopsServingAndIsReported) {
    std::unique_ptr<DiskService> service = Start(Memory());
    ASSERT_NE(service, nullptr);
    std::vector<std::string> told;
    service->on_violation([&](const std::string& rule, const std::string&) { told.push_back(rule); });
    Bytes buffer(4096);
    ASSERT_EQ(service->read(0, buffer.data(), 4096, 0).error, 0);
    // Raised by hand at the verifier, so the test needs no misbehaving driver. The callback has
    // run by the time this returns, which is why told can be checked at once.
    service->sim().machine().verifier().violation("completed twice", "request 0x1 was already completed");
    EXPECT_EQ(told, std::vector<std::string>{"completed twice"});
    EXPECT_EQ(service->read(0, buffer.data(), 4096, 0).error, EIO);
    EXPECT_EQ(service->write(0, buffer.data(), 4096, 0, false).error, EIO);
    EXPECT_EQ(service->flush(0).error, EIO);
    service->stop();
    EXPECT_NE(service->report().find("  verifier: 1 violations\n    completed twice: request 0x1 was already "
                                     "completed\n"),
              std::string::npos)
        << service->report();
}

// Many callers at once, each on its own blocks, through the interrupt thread.
TEST(DiskServiceConcurrency, CallersOnTheirOwnBlocks) {
    ServiceOptions options = Memory();
    // Neither kind of fault may surface as an error here: a single failed or wrong transfer counts
    // against its thread.
    options.faults = {{cli::Fault::Dup, 0.02}, {cli::Fault::Garbage, 0.02}};
    std::unique_ptr<DiskService> service = Start(options);
    ASSERT_NE(service, nullptr);
    constexpr unsigned kThreads = 8;
    constexpr unsigned kRounds = 150;
    constexpr uint32_t kBlock = 4096;
    std::vector<std::thread> threads;
    // Each thread touches just its own element, so no lock is needed; the values are read after
    // the joins.
    std::vector<int> bad(kThreads, 0);
    for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 random(t);
            // Regions start 1 MiB apart and use 16 blocks of 4096 bytes, 64 KiB, so no two threads
            // share a block.
            const uint64_t base = static_cast<uint64_t>(t) << 20;
            std::vector<Bytes> written(16);
            for (unsigned round = 0; round < kRounds; ++round) {
                const unsigned block = static_cast<unsigned>(random() % written.size());
                // An empty entry means the block has not been written yet, so its first use is
                // always a write and reads have known contents to compare with.
                if (written[block].empty() || random() % 2 == 0) {
                    Bytes data = Pattern(kBlock, random());
                    if (service->write(0, data.data(), kBlock, base + block * kBlock, false).error != 0) {
                        ++bad[t];
                    }
                    written[block] = std::move(data);
                } else {
                    Bytes back(kBlock);
                    if (service->read(0, back.data(), kBlock, base + block * kBlock).error != 0 ||
                        back != written[block]) {
                        ++bad[t];
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (unsigned t = 0; t < kThreads; ++t) {
        EXPECT_EQ(bad[t], 0) << "thread " << t;
    }
    service->stop();
    EXPECT_TRUE(service->violations().empty()) << service->report();
    // Each round makes exactly one request, so 8 threads of 150 rounds give 1200, faults or not.
    EXPECT_EQ(service->counters().reads + service->counters().writes, kThreads * kRounds);
}

}  // namespace
}  // namespace zsim::nbd
