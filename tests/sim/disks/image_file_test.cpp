// A disk whose medium is a raw image file: what the file holds is what the
// disk reads, every write lands in the file, FUA and SYNCHRONIZE CACHE reach
// it, and a file that refuses a write is a medium error, never silence.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "sim/disks/backing_file.h"
#include "tests/sim/disks/disk_fixture.h"

namespace zsim::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Serves a temporary 64 KiB file of known bytes as the disk at target 2, sends SCSI commands to
// it, and compares the results with the file read back through its path. SetUp only creates the
// file; a case calls serve() itself, since it chooses between read-only and writable, or opens the
// file directly to see it refused.
class ImageFileTest : public DiskTest {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time from sharing a file.
        path_ = testing::TempDir() + "image_file_test_" + std::to_string(getpid()) + ".img";
        original_ = pattern(64 * 1024, 3);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a case opens the file.
        std::ofstream(path_, std::ios::binary)
            .write(reinterpret_cast<const char*>(original_.data()), std::streamsize(original_.size()));
    }
    void TearDown() override { unlink(path_.c_str()); }

    Bytes file_bytes() const {
        std::ifstream file(path_, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }
    void serve(bool read_only) {
        std::string error;
        std::unique_ptr<BackingFile> file = BackingFile::open(path_, read_only, error);
        ASSERT_NE(file, nullptr) << error;
        // The firmware takes ownership of the file; from here the case reaches it through commands
        // or by its path.
        ASSERT_TRUE(firmware.add_file_disk(2, std::move(file)));
    }

    std::string path_;
    Bytes original_;
};

TEST_F(ImageFileTest, ReadsAndWritesGoToTheFile) {
    serve(false);
    Ran capacity = in(2, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    // READ CAPACITY gives the last LBA, not the count: 65536 / 512 = 128 blocks, so 0x7F, then the
    // block size 0x200, both big-endian.
    EXPECT_EQ(capacity.host, (Bytes{0x00, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x02, 0x00}));  // 128 blocks of 512

    // Blocks 6..21: across 4 KiB chunk boundaries, so through the work buffer.
    Ran read = in(2, {0x28, 0, 0, 0, 0, 6, 0, 0, 16, 0}, 16 * 512);
    EXPECT_EQ(read.outcome.kind, CompletionKind::FastSuccess);
    EXPECT_EQ(read.host, Bytes(original_.begin() + 6 * 512, original_.begin() + 22 * 512));

    const Bytes update = pattern(3 * 512, 9);
    Ran write = out(2, {0x2A, 0x08, 0, 0, 0, 1, 0, 0, 3, 0}, update);  // FUA
    EXPECT_EQ(write.outcome.kind, CompletionKind::FastSuccess);
    // LBA 0 with a count of 0 means the whole disk.
    Ran sync = none(2, {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(sync.outcome.kind, CompletionKind::FastSuccess);

    Bytes expected = original_;
    // Blocks 1 to 3 are bytes 512 to 2047. Comparing the whole file also catches a write that
    // strays outside them.
    std::copy(update.begin(), update.end(), expected.begin() + 512);
    EXPECT_EQ(file_bytes(), expected);
    EXPECT_EQ(firmware.stored_bytes(2), std::optional<size_t>(0));  // nothing kept in memory
    EXPECT_TRUE(sink.seen.empty());
}

TEST_F(ImageFileTest, ARefusedWriteIsAMediumError) {
    // A read-only file is still accepted as a disk; the refusal shows only when a write arrives.
    serve(true);
    Ran write = out(2, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, pattern(512, 1));
    EXPECT_EQ(write.outcome.kind, CompletionKind::Reply);
    EXPECT_EQ(write.outcome.scsi_status, 0x02);
    // CHECK CONDITION with sense key 3, MEDIUM ERROR, and ASC 0x0C, write error.
    const Bytes write_error =
        Bytes{0x00, 0x00, 0x02, 0x00, 0, 0, 0, 0, 18, 0, 0, 0, 0, 0, 0, 0} +
        Bytes{0x70, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0, 0, 0, 0};
    EXPECT_EQ(status_head(write.outcome), write_error);
    EXPECT_EQ(file_bytes(), original_);
}

TEST_F(ImageFileTest, FilesThatCannotBeDisksAreRefused) {
    std::string error;
    EXPECT_EQ(BackingFile::open(path_ + ".missing", false, error), nullptr);
    EXPECT_EQ(error, path_ + ".missing: No such file or directory");
    ASSERT_EQ(truncate(path_.c_str(), 1000), 0);
    // Cleared so that the next check cannot see text left by the first open.
    error.clear();
    EXPECT_EQ(BackingFile::open(path_, false, error), nullptr);
    EXPECT_EQ(error, path_ + ": size 1000 is not a non-zero multiple of 512 bytes");
    EXPECT_FALSE(firmware.add_file_disk(2, nullptr));
}

}  // namespace
}  // namespace zsim::test
