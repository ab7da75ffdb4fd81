// The services as a loaded image calls them: through their entries on the
// Microsoft convention, variable arguments included.

#include "sim/image/ms_abi_services.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "platform/kernel.h"
#include "tests/support/bench_fixture.h"

namespace zsim::image {
namespace {

using MsPrint = ULONG(__attribute__((ms_abi)) *)(PCSTR, ...);

struct PrintCase {
    const char* name;
    std::function<void(MsPrint)> print;
    const char* expected;
};

void PrintTo(const PrintCase& print, std::ostream* out) {
    *out << print.name;
}

class MsAbiPrint : public test::BenchTest, public ::testing::WithParamInterface<PrintCase> {};

TEST_P(MsAbiPrint, FormatsAsTheNativePrintDoes) {
    const auto print = reinterpret_cast<MsPrint>(MsAbiService("ntoskrnl.exe", "DbgPrint"));
    ASSERT_NE(print, nullptr);
    GetParam().print(print);
    ASSERT_EQ(trace().prints().size(), 1u);
    EXPECT_EQ(trace().prints()[0], GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, MsAbiPrint,
    ::testing::Values(
        PrintCase{.name = "DriverTraceLine",
                  .print = [](MsPrint p) { p("pValue = 0x%x", 0x851810B5u); },
                  .expected = "pValue = 0x851810b5"},
        PrintCase{.name = "NoArguments",
                  .print = [](MsPrint p) { p("->ZetroHwInitialize Enter...\n"); },
                  .expected = "->ZetroHwInitialize Enter...\n"},
        PrintCase{.name = "SignedAndUnsigned",
                  .print = [](MsPrint p) { p("%d %i %u", -5, 7, 4000000000u); },
                  .expected = "-5 7 4000000000"},
        PrintCase{.name = "FlagsWidthPrecision",
                  .print = [](MsPrint p) { p("%08X|%-6x|%#x|%+d|%5.3d", 0xBEEFu, 0x2Au, 0x2Au, 3, 7); },
                  .expected = "0000BEEF|2a    |0x2a|+3|  007"},
        PrintCase{.name = "StarWidthAndPrecision",
                  .print = [](MsPrint p) { p("%*d|%.*u", 5, 42, 4, 9u); },
                  .expected = "   42|0009"},
        PrintCase{.name = "StringsAndCharacters",
                  .print = [](MsPrint p) { p("%s and %c and %%", "disk", 'Z'); },
                  .expected = "disk and Z and %"},
        PrintCase{.name = "NullString",
                  .print = [](MsPrint p) { p("[%s]", static_cast<const char*>(nullptr)); },
                  .expected = "[(null)]"},
        // Windows is LLP64: %lx reads 32 bits, I64 and ll read 64.
        PrintCase{.name = "WindowsSizes",
                  .print =
                      [](MsPrint p) {
                          p("%lx %I64x %llx %hx %hhx", 0x100000002ull, 0x123456789ABCDEFull,
                            0xFEDCBA9876543210ull, 0x12345, 0x1FF);
                      },
                  .expected = "2 123456789abcdef fedcba9876543210 2345 ff"},
        // Past the four register arguments, the rest come from the stack.
        PrintCase{.name = "ArgumentsOnTheStack",
                  .print = [](MsPrint p) { p("%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8); },
                  .expected = "12345678"},
        PrintCase{.name = "PointerAsTheBenchPrintsIt",
                  .print = [](MsPrint p) { p("%p", reinterpret_cast<void*>(0x1234)); },
                  .expected = "0x1234"},
        PrintCase{.name = "UnsupportedConversionEndsTheFormatting",
                  .print = [](MsPrint p) { p("name %ws then %d", L"wide", 5); },
                  .expected = "name %ws then %d"}),
    [](const ::testing::TestParamInfo<PrintCase>& param) { return std::string(param.param.name); });

TEST(MsAbiServices, EveryServiceOnceWithBothEntries) {
    std::set<std::string> names;
    for (const ServiceEntry& service : Services()) {
        EXPECT_TRUE(names.insert(service.name).second) << service.name << " is listed twice";
        EXPECT_NE(service.native, nullptr) << service.name;
        EXPECT_NE(service.ms_abi, nullptr) << service.name;
        EXPECT_NE(service.native, service.ms_abi) << service.name;
        EXPECT_EQ(MsAbiService(service.module, service.name), service.ms_abi);
    }
    EXPECT_EQ(MsAbiService("STORPORT.SYS", "StorPortStallExecution"),
              MsAbiService("storport.sys", "StorPortStallExecution"));
    EXPECT_EQ(MsAbiService("ntoskrnl.exe", "StorPortStallExecution"), nullptr) << "wrong module";
    EXPECT_EQ(MsAbiService("storport.sys", "StorPortGetBusDataEx"), nullptr);
    EXPECT_EQ(MsAbiService("hal.dll", "READ_PORT_ULONG"), nullptr) << "port I/O is inline in the image";
}

TEST(MsAbiServices, FixedArgumentServiceTakesItsArgumentsFromTheMicrosoftRegisters) {
    using MsCompare = int(__attribute__((ms_abi))*)(const void*, const void*, size_t);
    using MsSet = void*(__attribute__((ms_abi))*)(void*, int, size_t);
    const auto compare = reinterpret_cast<MsCompare>(MsAbiService("ntoskrnl.exe", "memcmp"));
    const auto set = reinterpret_cast<MsSet>(MsAbiService("ntoskrnl.exe", "memset"));
    char buffer[8] = "abcdefg";
    EXPECT_EQ(set(buffer + 1, 'x', 3), buffer + 1);
    EXPECT_STREQ(buffer, "axxxefg");
    EXPECT_EQ(compare("axxxefg", buffer, 8), 0);
    EXPECT_NE(compare("axxxefh", buffer, 8), 0);
}

}  // namespace
}  // namespace zsim::image
