// The argument string parser: results, values and what stays untouched.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "driver/discovery/argument_string.h"

namespace {

// Runs one table of argument strings through the parser three times: with the output preset to 0,
// with it preset to a sentinel, and with the string and key placed against inaccessible memory.
// The first two passes together separate a value that was written as 0 from one that was not
// written. The third repeats the sentinel checks while a read beyond either terminator would crash
// the test. A new row in the table is therefore covered by all three passes.
constexpr uint32_t kSentinel = 0xDEADBEEF;

struct ParseCase {
    const char* name;
    std::string text;
    bool result;
    // Checked on failing rows too, because digits read before a bad character stay in the output:
    // "dump=12ab" fails and leaves 12.
    uint32_t value;  // ignored when untouched
    bool untouched;  // the parser never began a value
};

// GoogleTest finds this by overload and prints the row's name in failures instead of its raw
// bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
    *os << c.name;
}

// Values wrap modulo 2^32, so 4294967297 leaves 1. In "dump=0x1F" the upper-case F ends the scan
// after the 1, giving failure with value 1. An empty assignment lets the search go on to a later
// token, while a bad value such as "dump=x" ends it.
const ParseCase kCases[] = {
    {"Decimal", "dump=1", true, 1, false},
    {"BlanksAroundHexThenOtherToken", "  dump = 0x1f ; other=3", true, 31, false},
    {"UpperCaseHexDigitStops", "dump=0x1F", false, 1, false},
    {"LettersAfterDecimal", "dump=12ab", false, 12, false},
    {"XAfterDecimalDigit", "dump=1x", false, 1, false},
    {"LeadingZeros", "dump=007", true, 7, false},
    {"UpperCaseHexPrefix", "dump=0X10", false, 0, false},
    {"MinusSign", "dump=-1", false, 0, false},
    {"PlusSign", "dump=+1", false, 0, false},
    {"Letters", "dump=abc", false, 0, false},
    {"DoubleEquals", "dump==1", false, 0, false},
    {"HexPrefixAlone", "dump=0x", true, 0, false},
    {"Zero", "dump=0", true, 0, false},
    {"DecimalWraps", "dump=4294967297", true, 1, false},
    {"HexWraps", "dump=0x100000001", true, 1, false},
    {"HexAllOnes", "dump=0xffffffff", true, 4294967295u, false},
    {"Tabs", "dump\t=\t2", true, 2, false},
    {"BlankEndsValue", "dump=1 2", true, 1, false},
    {"CarriageReturnIsNoEnd", "dump=1\r\n", false, 1, false},
    {"KeyAlone", "dump", false, 0, true},
    {"KeyAloneAfterOtherToken", "x;dump", false, 0, true},
    {"EmptyValueAtEnd", "dump=", false, 0, true},
    {"BlanksAfterEquals", "dump=   ", false, 0, true},
    {"BlanksAfterKey", "dump  ", false, 0, true},
    {"EmptyAssignmentSkipped", "dump=;dump=5", true, 5, false},
    {"BlankAssignmentSkipped", "dump= ;dump=5", true, 5, false},
    {"FirstUsableWins", "dump=1;dump=2", true, 1, false},
    {"BadValueEndsScan", "dump=x;dump=1", false, 0, false},
    {"HexThenMore", "dump=0xa;dump=1", true, 10, false},
    {"LongerKeyPassedOver", "dumpx=1", false, 0, true},
    {"LongerKeyThenKey", "dumpx=1;dump=2", true, 2, false},
    {"KeyWithoutEqualsThenKey", "dump ;dump=3", true, 3, false},
    {"KeyInsideToken", "xdump=1", false, 0, true},
    {"KeyAfterBlankInToken", "a dump=1", false, 0, true},
    {"OtherTokenFirst", "other=3;dump=1", true, 1, false},
    {"EmptyTokens", ";;dump=9", true, 9, false},
    {"CaseSensitive", "DUMP=1", false, 0, true},
    {"ShorterThanKey", "dmp", false, 0, true},
    {"Empty", "", false, 0, true},
    {"PrefixOfKeyAfterSeparator", "x;du", false, 0, true},
    {"HighBitCharacter", "dump=1\xA0", false, 1, false},
};

class ParseArgumentStringTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseArgumentStringTable, ResultAndValueWithZeroPreset) {
    const ParseCase& c = GetParam();
    ULONG value = 0;
    EXPECT_EQ(ParseArgumentString(c.text.c_str(), "dump", &value), c.result ? TRUE : FALSE);
    // With 0 preset, an untouched output looks the same as a parsed 0; the sentinel test tells the
    // two apart.
    EXPECT_EQ(value, c.untouched ? 0u : c.value);
}

// With a sentinel preset, rows that never begin a value must leave it alone,
// and rows that do must overwrite it from 0.
TEST_P(ParseArgumentStringTable, SentinelPresetShowsWhatIsWritten) {
    const ParseCase& c = GetParam();
    ULONG value = kSentinel;
    EXPECT_EQ(ParseArgumentString(c.text.c_str(), "dump", &value), c.result ? TRUE : FALSE);
    EXPECT_EQ(value, c.untouched ? kSentinel : c.value);
}

INSTANTIATE_TEST_SUITE_P(Rows, ParseArgumentStringTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ParseCase>& row) { return row.param.name; });

TEST(ParseArgumentString, OtherKeysAreHonoured) {
    ULONG value = 0;
    EXPECT_EQ(ParseArgumentString("dump=1;other=0x20", "other", &value), TRUE);
    EXPECT_EQ(value, 0x20u);
    value = kSentinel;
    EXPECT_EQ(ParseArgumentString("dump=1", "dumper", &value), FALSE);  // string shorter than key
    EXPECT_EQ(value, kSentinel);
}

// A page whose last bytes hold a string and whose next page is inaccessible:
// any read past the NUL faults.
class GuardedText {
public:
    GuardedText() {
        // The protection boundary must fall on a page boundary, so the size is taken from the
        // system.
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* mem = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(mem, MAP_FAILED);
        base_ = static_cast<char*>(mem);
        EXPECT_EQ(mprotect(base_ + page_, page_, PROT_NONE), 0);
    }
    ~GuardedText() { munmap(base_, 2 * page_); }
    // A copy would share the mapping and unmap it a second time in its destructor.
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;

    // Places text so that its NUL is the page's last byte.
    const char* place(const std::string& text) {
        // With a 4096-byte page, "dump" needs 5 bytes and starts at offset 4091, which puts its
        // NUL at 4095. The text and its NUL must fit in one page.
        char* start = base_ + page_ - (text.size() + 1);
        std::memcpy(start, text.c_str(), text.size() + 1);
        // The pointer refers to the shared page, so the next place call overwrites the text behind
        // it.
        return start;
    }

private:
    size_t page_ = 0;
    char* base_ = nullptr;
};

TEST(ParseArgumentString, NeverReadsPastEitherNul) {
    GuardedText text;
    // The key gets a guard of its own, since placing each row's text would otherwise overwrite it.
    GuardedText key;
    const char* guarded_key = key.place("dump");
    for (const ParseCase& c : kCases) {
        SCOPED_TRACE(c.name);
        ULONG value = kSentinel;
        EXPECT_EQ(ParseArgumentString(text.place(c.text), guarded_key, &value), c.result ? TRUE : FALSE);
        EXPECT_EQ(value, c.untouched ? kSentinel : c.value);
    }
    // Strings that stop in the middle of every kind of element.
    for (const char* tail : {"d", "du", "dum", "dump ", "dump =", "dump=0", "dump=0x", "x;", ";", " \t"}) {
        SCOPED_TRACE(tail);
        // Neither result nor value is checked here: the test passes if the parser returns without
        // touching the inaccessible page.
        ULONG value = 0;
        (void)ParseArgumentString(text.place(tail), guarded_key, &value);
    }
}

}  // namespace
