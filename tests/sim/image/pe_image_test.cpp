// The PE loader against small images the test lays out itself: a code
// section, a data section holding one absolute pointer, an import table and
// a base relocation block, each field where the PE/COFF format puts it.

#include "sim/image/pe_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zsim::image {
namespace {

constexpr uint64_t kPreferredBase = 0x140000000;
constexpr uint32_t kTextRva = 0x1000;
constexpr uint32_t kDataRva = 0x2000;
constexpr uint32_t kRdataRva = 0x3000;
constexpr uint32_t kRelocRva = 0x4000;
constexpr uint32_t kImageSize = 0x5000;
constexpr uint32_t kHeadersSize = 0x400;
constexpr uint32_t kFileAlignment = 0x200;

struct Import {
    std::string module;
    std::vector<std::string> names;
};

// What the test image is made of; each test changes one thing.
struct ImageLayout {
    uint16_t machine = 0x8664;
    uint16_t characteristics = 0x0022;  // executable, large address aware
    uint16_t magic = 0x20B;
    uint16_t subsystem = 1;
    uint16_t relocation_type = 10;  // DIR64
    bool ordinal_import = false;
    bool delay_imports = false;
    bool relocations = true;
    uint32_t entry_rva = kTextRva;
    uint32_t text_rva = kTextRva;
    std::vector<Import> imports = {{"storport.sys", {"StorPortStallExecution", "StorPortNotification"}},
                                   {"ntoskrnl.exe", {"DbgPrint"}}};
};

void Put16(std::vector<uint8_t>& out, size_t at, uint16_t value) {
    std::memcpy(out.data() + at, &value, sizeof(value));
}
void Put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    std::memcpy(out.data() + at, &value, sizeof(value));
}
void Put64(std::vector<uint8_t>& out, size_t at, uint64_t value) {
    std::memcpy(out.data() + at, &value, sizeof(value));
}

struct Built {
    std::vector<uint8_t> file;
    std::vector<uint32_t> iat_rvas;  // one per import name, in order
};

// The import section: descriptors, then per module its lookup table, its
// address table, its name and the hint/name entries.
std::vector<uint8_t> ImportSection(const ImageLayout& layout, std::vector<uint32_t>& iat_rvas) {
    std::vector<uint8_t> out(0x1000, 0);
    size_t next = (layout.imports.size() + 1) * 20;
    for (size_t m = 0; m < layout.imports.size(); ++m) {
        const Import& import = layout.imports[m];
        const size_t lookup = next;
        const size_t address = lookup + (import.names.size() + 1) * 8;
        size_t strings = address + (import.names.size() + 1) * 8;
        Put32(out, m * 20 + 0, kRdataRva + static_cast<uint32_t>(lookup));
        Put32(out, m * 20 + 12, kRdataRva + static_cast<uint32_t>(strings));
        Put32(out, m * 20 + 16, kRdataRva + static_cast<uint32_t>(address));
        std::memcpy(out.data() + strings, import.module.c_str(), import.module.size() + 1);
        strings += (import.module.size() + 2) & ~size_t{1};
        for (size_t n = 0; n < import.names.size(); ++n) {
            uint64_t thunk = kRdataRva + strings;
            if (layout.ordinal_import && m == 0 && n == 0) {
                thunk = (1ull << 63) | 17;
            }
            Put64(out, lookup + n * 8, thunk);
            Put64(out, address + n * 8, thunk);
            iat_rvas.push_back(kRdataRva + static_cast<uint32_t>(address + n * 8));
            std::memcpy(out.data() + strings + 2, import.names[n].c_str(), import.names[n].size() + 1);
            strings += (import.names[n].size() + 4) & ~size_t{1};
        }
        next = strings;
    }
    return out;
}

Built Build(const ImageLayout& layout) {
    struct Section {
        const char* name;
        uint32_t rva;
        std::vector<uint8_t> data;
        uint32_t flags;
    };
    Built built;
    // mov rax, [rip + (kDataRva - (kTextRva + 7))]; ret  -- returns the relocated pointer
    std::vector<uint8_t> text = {0x48, 0x8B, 0x05, 0, 0, 0, 0, 0xC3};
    Put32(text, 3, kDataRva - (layout.text_rva + 7));
    std::vector<uint8_t> data(16, 0);
    Put64(data, 0, kPreferredBase + kTextRva);  // a pointer to the code: relocated on load
    std::vector<uint8_t> reloc(12, 0);
    Put32(reloc, 0, kDataRva);
    Put32(reloc, 4, 12);
    Put16(reloc, 8, static_cast<uint16_t>(layout.relocation_type << 12 | 0));
    Put16(reloc, 10, 0);  // padding entry (type 0)
    const std::vector<Section> sections = {
        {".text", layout.text_rva, text, 0x60000020},
        {".data", kDataRva, data, 0xC0000040},
        {".rdata", kRdataRva, ImportSection(layout, built.iat_rvas), 0x40000040},
        {".reloc", kRelocRva, reloc, 0x42000040},
    };

    std::vector<uint8_t>& file = built.file;
    file.assign(kHeadersSize, 0);
    Put16(file, 0, 0x5A4D);
    Put32(file, 0x3C, 0x40);
    Put32(file, 0x40, 0x00004550);
    const size_t header = 0x44;
    Put16(file, header, layout.machine);
    Put16(file, header + 2, static_cast<uint16_t>(sections.size()));
    Put16(file, header + 16, 240);
    Put16(file, header + 18, layout.characteristics);
    const size_t optional = header + 20;
    Put16(file, optional, layout.magic);
    Put32(file, optional + 16, layout.text_rva + (layout.entry_rva - kTextRva));  // entry point
    Put64(file, optional + 24, kPreferredBase);
    Put32(file, optional + 32, 0x1000);
    Put32(file, optional + 36, kFileAlignment);
    Put32(file, optional + 56, kImageSize);
    Put32(file, optional + 60, kHeadersSize);
    Put16(file, optional + 68, layout.subsystem);
    Put32(file, optional + 108, 16);
    Put32(file, optional + 112 + 1 * 8, kRdataRva);  // imports
    Put32(file, optional + 112 + 1 * 8 + 4, static_cast<uint32_t>((layout.imports.size() + 1) * 20));
    if (layout.relocations) {
        Put32(file, optional + 112 + 5 * 8, kRelocRva);  // base relocations
        Put32(file, optional + 112 + 5 * 8 + 4, static_cast<uint32_t>(reloc.size()));
    }
    if (layout.delay_imports) {
        Put32(file, optional + 112 + 13 * 8, kRdataRva + 0x800);
        Put32(file, optional + 112 + 13 * 8 + 4, 32);
    }
    const size_t table = optional + 240;
    for (size_t i = 0; i < sections.size(); ++i) {
        const Section& section = sections[i];
        const size_t at = table + i * 40;
        std::memcpy(file.data() + at, section.name, std::strlen(section.name));
        Put32(file, at + 8, static_cast<uint32_t>(section.data.size()));
        Put32(file, at + 12, section.rva);
        const size_t raw_size = (section.data.size() + kFileAlignment - 1) / kFileAlignment * kFileAlignment;
        Put32(file, at + 16, static_cast<uint32_t>(raw_size));
        Put32(file, at + 20, static_cast<uint32_t>(file.size()));
        Put32(file, at + 36, section.flags);
        std::vector<uint8_t> raw = section.data;
        raw.resize(raw_size, 0);
        file.insert(file.end(), raw.begin(), raw.end());
    }
    return built;
}

// Resolves the test's three imports to addresses of its own.
char g_stall, g_notification, g_print;
void* Resolve(std::string_view module, std::string_view name) {
    if (SameModuleName(module, "storport.sys") && name == "StorPortStallExecution") {
        return &g_stall;
    }
    if (SameModuleName(module, "storport.sys") && name == "StorPortNotification") {
        return &g_notification;
    }
    if (SameModuleName(module, "ntoskrnl.exe") && name == "DbgPrint") {
        return &g_print;
    }
    return nullptr;
}

// The permissions /proc/self/maps shows for the page at `address` ("r-xp").
std::string Permissions(const void* address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const auto at = reinterpret_cast<uintptr_t>(address);
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, permissions;
        fields >> range >> permissions;
        const uintptr_t begin = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        if (at >= begin && at < end) {
            return permissions;
        }
    }
    return "unmapped";
}

void* Read64(const uint8_t* at) {
    void* value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

TEST(PeImage, MapsSectionsRelocatesAndBindsImports) {
    const Built built = Build({});
    const auto image = PeImage::LoadBytes(built.file, "test.sys", Resolve);
    uint8_t* base = image->base();
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(image->entry_point(), base + kTextRva);
    EXPECT_EQ(Permissions(base), "r--p");
    EXPECT_EQ(Permissions(base + kTextRva), "r-xp");
    EXPECT_EQ(Permissions(base + kDataRva), "rw-p");
    EXPECT_EQ(Permissions(base + kRdataRva), "r--p");
    // The data section's pointer now names the code where it was mapped.
    EXPECT_EQ(image->relocations_applied(), 1u);
    EXPECT_EQ(Read64(base + kDataRva), base + kTextRva);
    // The code reads it through a RIP-relative load: the mapping keeps every RVA.
    auto code = reinterpret_cast<void* (*)()>(image->entry_point());
    EXPECT_EQ(code(), base + kTextRva);
    ASSERT_EQ(built.iat_rvas.size(), 3u);
    EXPECT_EQ(Read64(base + built.iat_rvas[0]), &g_stall);
    EXPECT_EQ(Read64(base + built.iat_rvas[1]), &g_notification);
    EXPECT_EQ(Read64(base + built.iat_rvas[2]), &g_print);
    ASSERT_EQ(image->imports().size(), 3u);
    EXPECT_EQ(image->imports()[2].module, "ntoskrnl.exe");
    EXPECT_EQ(image->imports()[2].name, "DbgPrint");
}

TEST(PeImage, ModuleNamesBindWithoutRegardToCase) {
    ImageLayout layout;
    layout.imports = {{"STORPORT.SYS", {"StorPortStallExecution"}}};
    const Built built = Build(layout);
    const auto image = PeImage::LoadBytes(built.file, "test.sys", Resolve);
    EXPECT_EQ(Read64(image->base() + built.iat_rvas[0]), &g_stall);
}

struct Refusal {
    const char* name;
    ImageLayout layout;
    const char* message;
};

void PrintTo(const Refusal& refusal, std::ostream* out) {
    *out << refusal.name;
}

class PeImageRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(PeImageRefusal, NamesWhatIsWrong) {
    const Built built = Build(GetParam().layout);
    try {
        PeImage::LoadBytes(built.file, "test.sys", Resolve);
        FAIL() << "the image was accepted";
    } catch (const ImageError& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

ImageLayout With(void (*change)(ImageLayout&)) {
    ImageLayout layout;
    change(layout);
    return layout;
}

INSTANTIATE_TEST_SUITE_P(
    Images, PeImageRefusal,
    ::testing::Values(
        Refusal{.name = "I386",
                .layout = With([](ImageLayout& s) { s.machine = 0x14C; }),
                .message = "test.sys: machine 0x014c is not AMD64 (0x8664)"},
        Refusal{.name = "Pe32",
                .layout = With([](ImageLayout& s) { s.magic = 0x10B; }),
                .message = "test.sys: not PE32+ (optional header magic is not 0x20b)"},
        Refusal{.name = "WindowsGuiSubsystem",
                .layout = With([](ImageLayout& s) { s.subsystem = 2; }),
                .message = "test.sys: subsystem 2 is not native (1): not a kernel-mode driver"},
        Refusal{.name = "Dll",
                .layout = With([](ImageLayout& s) { s.characteristics = 0x2022; }),
                .message = "test.sys: characteristics 0x2022: not an executable driver image"},
        Refusal{
            .name = "ImportsTheBenchLacks",
            .layout = With([](ImageLayout& s) {
                s.imports = {{"storport.sys", {"StorPortStallExecution", "StorPortGetBusDataEx"}},
                             {"hal.dll", {"HalGetBusData"}}};
            }),
            .message =
                "test.sys: imports storport.sys!StorPortGetBusDataEx, hal.dll!HalGetBusData, which the bench "
                "does not provide"},
        Refusal{
            .name = "ImportByOrdinal",
            .layout = With([](ImageLayout& s) { s.ordinal_import = true; }),
            .message = "test.sys: imports storport.sys!#17 (by ordinal), which the bench does not provide"},
        Refusal{.name = "DelayImports",
                .layout = With([](ImageLayout& s) { s.delay_imports = true; }),
                .message = "test.sys: has delay-load imports, which a kernel driver cannot use"},
        Refusal{
            .name = "HighLowRelocation",
            .layout = With([](ImageLayout& s) { s.relocation_type = 3; }),
            .message = "test.sys: relocation of type 3 at RVA 0x2000 (only 64-bit relocations are applied)"},
        Refusal{.name = "RelocationsStripped",
                .layout = With([](ImageLayout& s) {
                    s.relocations = false;
                    s.characteristics = 0x0023;
                }),
                .message = "test.sys: its relocations are stripped, so it can only run at its image base"},
        Refusal{.name = "EntryPointInData",
                .layout = With([](ImageLayout& s) { s.entry_rva = kDataRva; }),
                .message = "test.sys: entry point RVA 0x2000 is in no executable section"},
        Refusal{
            .name = "MisalignedSection",
            .layout = With([](ImageLayout& s) { s.text_rva = 0x1200; }),
            .message =
                "test.sys: section .text at RVA 0x1200, 0x8 bytes, is misplaced (aligned to 0x1000, after "
                "0x1000, inside 0x5000)"}),
    [](const ::testing::TestParamInfo<Refusal>& param) { return std::string(param.param.name); });

TEST(PeImage, TruncatedOrForeignFilesAreRefused) {
    const Built built = Build({});
    std::vector<uint8_t> truncated(built.file.begin(), built.file.begin() + 0x300);
    EXPECT_THROW(PeImage::LoadBytes(truncated, "test.sys", Resolve), ImageError);
    const std::vector<uint8_t> elf = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0,    0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0,    0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0,    0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    try {
        PeImage::LoadBytes(elf, "zetrosim", Resolve);
        FAIL() << "an ELF file was accepted";
    } catch (const ImageError& error) {
        EXPECT_STREQ(error.what(), "zetrosim: not a PE image (no MZ header)");
    }
    EXPECT_THROW(PeImage::Load("/nonexistent/zetro.sys", Resolve), ImageError);
}

}  // namespace
}  // namespace zsim::image
