// The PE32+ loader. Offsets below are those of the PE/COFF format: the DOS
// header's pointer to the NT headers, the COFF file header, the PE32+
// optional header with its data directories, the section table, the import
// descriptors and the base relocation blocks.

#include "sim/image/pe_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

#include "sim/format.h"

namespace zsim::image {

namespace {

constexpr uint16_t kDosMagic = 0x5A4D;  // "MZ"
constexpr size_t kDosNewHeaderOffset = 0x3C;
constexpr uint32_t kNtSignature = 0x00004550;  // "PE\0\0"
constexpr size_t kFileHeaderSize = 20;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kFileRelocsStripped = 0x0001;
constexpr uint16_t kFileExecutableImage = 0x0002;
constexpr uint16_t kFileDll = 0x2000;
constexpr uint16_t kOptionalMagicPe32Plus = 0x20B;
constexpr uint16_t kSubsystemNative = 1;

// Offsets inside the PE32+ optional header.
constexpr size_t kOptEntryPoint = 16;
constexpr size_t kOptImageBase = 24;
constexpr size_t kOptSectionAlignment = 32;
constexpr size_t kOptSizeOfImage = 56;
constexpr size_t kOptSizeOfHeaders = 60;
constexpr size_t kOptSubsystem = 68;
constexpr size_t kOptDirectoryCount = 108;
constexpr size_t kOptDirectories = 112;
constexpr size_t kDirectorySize = 8;
constexpr uint32_t kDirectoryImport = 1;
constexpr uint32_t kDirectoryBaseRelocation = 5;
constexpr uint32_t kDirectoryDelayImport = 13;

constexpr size_t kSectionHeaderSize = 40;
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionRead = 0x40000000;
constexpr uint32_t kSectionWrite = 0x80000000;

constexpr size_t kImportDescriptorSize = 20;
// The top bit of a 64-bit lookup entry says that the low 16 bits are an ordinal and not the
// address of a name.
constexpr uint64_t kImportByOrdinal = 1ull << 63;
constexpr size_t kRelocationBlockHeader = 8;
constexpr uint16_t kRelocationAbsolute = 0;
// The one relocation type applied here: it adds the load offset to a full 8-byte address.
constexpr uint16_t kRelocationDir64 = 10;

constexpr size_t kMaxSections = 96;
constexpr uint32_t kMaxImageSize = 64u << 20;  // far beyond any miniport

// Copies the bytes because a field may sit at an unaligned offset. The value comes out right only
// on a little-endian host, the byte order of PE files.
uint16_t Get16(const uint8_t* p) {
    uint16_t value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}
uint32_t Get32(const uint8_t* p) {
    uint32_t value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}
uint64_t Get64(const uint8_t* p) {
    uint64_t value;
    std::memcpy(&value, p, sizeof(value));
    return value;
}

size_t PageSize() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Rounds up to a multiple of unit, which must not be zero: 0x1234 with unit 0x1000 gives 0x2000,
// while 0x1000 stays as it is.
size_t RoundUp(size_t value, size_t unit) {
    return (value + unit - 1) / unit * unit;
}

// Bounds-checked reads of the file or of the mapped image; a read out of
// range refuses the image.
class Bytes {
public:
    // Keeps references to the data and the label, so both must outlive this object.
    Bytes(const uint8_t* data, size_t size, const std::string& label, const char* what)
        : data_(data), size_(size), label_(label), what_(what) {}
    const uint8_t* at(uint64_t offset, uint64_t length, const char* field) const {
        // Compares against the room left instead of adding offset and length, since the sum could
        // wrap for a hostile-sized field. An empty range right at the end is accepted.
        if (offset > size_ || length > size_ - offset) {
            throw ImageError(Format("%s: %s at 0x%llx (+%llu) lies outside the %s (%zu bytes)",
                                    label_.c_str(), field, static_cast<unsigned long long>(offset),
                                    static_cast<unsigned long long>(length), what_, size_));
        }
        return data_ + offset;
    }
    uint16_t u16(uint64_t offset, const char* field) const { return Get16(at(offset, 2, field)); }
    uint32_t u32(uint64_t offset, const char* field) const { return Get32(at(offset, 4, field)); }
    uint64_t u64(uint64_t offset, const char* field) const { return Get64(at(offset, 8, field)); }
    // A NUL-terminated name that must end inside the range.
    std::string name(uint64_t offset, const char* field) const {
        // Proves that the offset is inside the range before memchr scans the remaining bytes.
        const uint8_t* start = at(offset, 1, field);
        const void* end = std::memchr(start, 0, size_ - offset);
        if (end == nullptr) {
            throw ImageError(Format("%s: %s at 0x%llx is not terminated", label_.c_str(), field,
                                    static_cast<unsigned long long>(offset)));
        }
        return std::string(reinterpret_cast<const char*>(start), static_cast<const uint8_t*>(end) - start);
    }

private:
    const uint8_t* data_;
    size_t size_;
    const std::string& label_;
    const char* what_;
};

// The anonymous mapping of an image under construction; unmapped unless released.
struct Mapping {
    // Every throw after the mapping is made passes through this destructor, so a refused image
    // leaves no pages behind.
    uint8_t* base = nullptr;
    size_t size = 0;
    ~Mapping() {
        if (base != nullptr) {
            munmap(base, size);
        }
    }
};

int Protection(const MappedSection& section) {
    return (section.read ? PROT_READ : 0) | (section.write ? PROT_WRITE : 0) |
           (section.execute ? PROT_EXEC : 0);
}

}  // namespace

// Reads the whole file into memory and leaves all checking of its contents to LoadBytes, with the
// path as the label of the messages.
std::unique_ptr<PeImage> PeImage::Load(const std::string& path, const ImportResolver& resolve) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw ImageError(Format("%s: cannot be read", path.c_str()));
    }
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    in.seekg(0, std::ios::beg);
    // A failed tellg returns -1, which becomes an empty buffer here. An empty file is then refused
    // by LoadBytes for lacking the MZ header.
    std::vector<uint8_t> file(length > 0 ? static_cast<size_t>(length) : 0);
    if (!in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()))) {
        throw ImageError(Format("%s: cannot be read", path.c_str()));
    }
    return LoadBytes(file, path, resolve);
}

// Checks the headers, copies the sections into a fresh mapping, relocates, binds imports and sets
// the page protection last, because the earlier steps write to the pages. The input bytes are only
// read. Any failure throws ImageError.
std::unique_ptr<PeImage> PeImage::LoadBytes(const std::vector<uint8_t>& file, const std::string& label,
                                            const ImportResolver& resolve) {
    // Offsets into raw are file positions; those into mapped, created further down, are RVAs. The
    // two differ once sections are placed.
    const Bytes raw(file.data(), file.size(), label, "file");
    // Returns the exception instead of throwing it, so each refusal is a visible throw at its
    // place.
    const auto refuse = [&](const std::string& why) { return ImageError(label + ": " + why); };

    // --- Headers ---------------------------------------------------------
    if (file.size() < kDosNewHeaderOffset + 4 || raw.u16(0, "DOS header") != kDosMagic) {
        throw refuse("not a PE image (no MZ header)");
    }
    const uint32_t nt = raw.u32(kDosNewHeaderOffset, "NT header pointer");
    if (raw.u32(nt, "NT signature") != kNtSignature) {
        throw refuse("not a PE image (no PE signature)");
    }
    // Skips the 4-byte signature; the COFF file header starts here.
    const uint64_t header = nt + 4;
    const uint16_t machine = raw.u16(header, "machine");
    const uint16_t section_count = raw.u16(header + 2, "section count");
    const uint16_t optional_size = raw.u16(header + 16, "optional header size");
    const uint16_t characteristics = raw.u16(header + 18, "characteristics");
    if (machine != kMachineAmd64) {
        throw refuse(Format("machine 0x%04x is not AMD64 (0x8664)", machine));
    }
    if ((characteristics & kFileExecutableImage) == 0 || (characteristics & kFileDll) != 0) {
        throw refuse(Format("characteristics 0x%04x: not an executable driver image", characteristics));
    }
    const uint64_t optional = header + kFileHeaderSize;
    // The header's declared size must fit the file, and the next test makes it reach the
    // directories, so the fixed fields read below belong to it.
    raw.at(optional, optional_size, "optional header");
    if (optional_size < kOptDirectories ||
        raw.u16(optional, "optional header magic") != kOptionalMagicPe32Plus) {
        throw refuse("not PE32+ (optional header magic is not 0x20b)");
    }
    const uint16_t subsystem = raw.u16(optional + kOptSubsystem, "subsystem");
    if (subsystem != kSubsystemNative) {
        throw refuse(Format("subsystem %u is not native (1): not a kernel-mode driver", subsystem));
    }
    const uint32_t entry_rva = raw.u32(optional + kOptEntryPoint, "entry point");
    const uint64_t preferred_base = raw.u64(optional + kOptImageBase, "image base");
    const uint32_t section_alignment = raw.u32(optional + kOptSectionAlignment, "section alignment");
    const uint32_t image_size = raw.u32(optional + kOptSizeOfImage, "image size");
    const uint32_t headers_size = raw.u32(optional + kOptSizeOfHeaders, "headers size");
    // Takes the smaller of the declared count and what the header has room for: an optional header
    // of 240 bytes holds (240 - 112) / 8 = 16 directories.
    const uint32_t directory_count =
        std::min<uint32_t>(raw.u32(optional + kOptDirectoryCount, "directory count"),
                           static_cast<uint32_t>((optional_size - kOptDirectories) / kDirectorySize));
    // A directory beyond the count reads as RVA 0 and size 0, the same as one that is present but
    // empty.
    const auto directory = [&](uint32_t index) -> std::pair<uint32_t, uint32_t> {
        if (index >= directory_count) {
            return {0, 0};
        }
        const uint64_t at = optional + kOptDirectories + index * kDirectorySize;
        return {raw.u32(at, "data directory"), raw.u32(at + 4, "data directory")};
    };
    const size_t page = PageSize();
    // mprotect works on whole pages, so two sections in one page would share their rights. This
    // also refuses an alignment of zero, by which later steps divide.
    if (section_alignment < page || section_alignment % page != 0) {
        throw refuse(
            Format("section alignment 0x%x is below the page size 0x%zx: sections cannot get their "
                   "own protection",
                   section_alignment, page));
    }
    // With the headers no larger than the image, copying them below cannot run past the mapping.
    if (image_size == 0 || image_size > kMaxImageSize || headers_size == 0 || headers_size > image_size) {
        throw refuse(Format("image size 0x%x with headers of 0x%x", image_size, headers_size));
    }
    if (section_count == 0 || section_count > kMaxSections) {
        throw refuse(Format("%u sections", section_count));
    }
    if (directory(kDirectoryDelayImport).first != 0) {
        throw refuse("has delay-load imports, which a kernel driver cannot use");
    }

    // --- Sections --------------------------------------------------------
    auto image = std::unique_ptr<PeImage>(new PeImage());
    image->label_ = label;
    image->preferred_base_ = preferred_base;
    image->entry_rva_ = entry_rva;
    Mapping mapping;
    mapping.size = RoundUp(image_size, page);
    // Anonymous pages start out zeroed, which supplies the part of a section that has no data in
    // the file.
    void* start = mmap(nullptr, mapping.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) {
        throw refuse(Format("cannot map 0x%zx bytes", mapping.size));
    }
    mapping.base = static_cast<uint8_t*>(start);
    // The declared header size may exceed a short file, so the copy stops at the file's end and
    // the rest stays zero.
    std::memcpy(mapping.base, raw.at(0, std::min<uint64_t>(headers_size, file.size()), "headers"),
                std::min<size_t>(headers_size, file.size()));

    // The section table follows the optional header at its declared size, not at a fixed distance.
    const uint64_t table = optional + optional_size;
    // Starting behind the headers keeps the first section from overwriting them.
    uint64_t previous_end = RoundUp(headers_size, section_alignment);
    for (uint16_t i = 0; i < section_count; ++i) {
        const uint64_t at = table + static_cast<uint64_t>(i) * kSectionHeaderSize;
        // Checks all 40 bytes at once, which is why the Get32 reads below need no check of their
        // own.
        const uint8_t* name = raw.at(at, kSectionHeaderSize, "section header");
        MappedSection section;
        // A name of exactly eight characters has no terminator, so the length is capped at 8.
        section.name.assign(reinterpret_cast<const char*>(name),
                            strnlen(reinterpret_cast<const char*>(name), 8));
        const uint32_t virtual_size = Get32(name + 8);
        section.rva = Get32(name + 12);
        const uint32_t raw_size = Get32(name + 16);
        const uint32_t raw_offset = Get32(name + 20);
        const uint32_t flags = Get32(name + 36);
        section.size = virtual_size != 0 ? virtual_size : raw_size;
        section.read = (flags & kSectionRead) != 0;
        section.write = (flags & kSectionWrite) != 0;
        section.execute = (flags & kSectionExecute) != 0;
        // Sections must be aligned, ascend without overlap and end inside the image. The min keeps
        // the subtraction from wrapping: with an image of 0x5000 bytes, RVA 0x6000 leaves room for
        // 0 bytes instead of a huge number.
        if (section.rva % section_alignment != 0 || section.rva < previous_end ||
            section.size > image_size - std::min(section.rva, image_size)) {
            throw refuse(
                Format("section %s at RVA 0x%x, 0x%x bytes, is misplaced (aligned to 0x%x, after 0x%llx, "
                       "inside 0x%x)",
                       section.name.c_str(), section.rva, section.size, section_alignment,
                       static_cast<unsigned long long>(previous_end), image_size));
        }
        // File data may be padded beyond the section or fall short of it: 0x200 raw bytes for a
        // size of 0x80 copy 0x80, and for a size of 0x1800 they copy 0x200 and leave zeros behind
        // them.
        const uint32_t copied = std::min(raw_size, section.size);
        if (copied != 0) {
            std::memcpy(mapping.base + section.rva, raw.at(raw_offset, copied, "section data"), copied);
        }
        // A section at 0x1000 of 0x1234 bytes ends at 0x2234, so with alignment 0x1000 the next
        // may start at 0x3000.
        previous_end = RoundUp(static_cast<uint64_t>(section.rva) + section.size, section_alignment);
        image->sections_.push_back(section);
    }
    const auto entry_section =
        std::find_if(image->sections_.begin(), image->sections_.end(), [&](const MappedSection& section) {
            // The lower bound is tested first because the unsigned subtraction would wrap for an
            // entry point before the section. An entry RVA of 0 lies in the headers and so never
            // matches.
            return section.execute && entry_rva >= section.rva && entry_rva - section.rva < section.size;
        });
    if (entry_section == image->sections_.end()) {
        throw refuse(Format("entry point RVA 0x%x is in no executable section", entry_rva));
    }
    // Bounded by the declared image size, not by the page-rounded mapping.
    const Bytes mapped(mapping.base, image_size, label, "image");

    // --- Base relocations ------------------------------------------------
    const uint64_t delta = reinterpret_cast<uintptr_t>(mapping.base) - preferred_base;
    const auto [relocation_rva, relocation_size] = directory(kDirectoryBaseRelocation);
    // An image without a relocation directory still loads if it is not marked as stripped: it is
    // taken to need no fixing.
    if (relocation_rva == 0 && (characteristics & kFileRelocsStripped) != 0 && delta != 0) {
        throw refuse("its relocations are stripped, so it can only run at its image base");
    }
    // This bounds RVA plus size by the image size, so the 32-bit sums in the loop cannot wrap.
    mapped.at(relocation_rva, relocation_size, "base relocation directory");
    for (uint64_t block = relocation_rva;
         block + kRelocationBlockHeader <= relocation_rva + relocation_size;) {
        const uint32_t page_rva = mapped.u32(block, "relocation block");
        const uint32_t block_size = mapped.u32(block + 4, "relocation block size");
        // A size below the 8-byte header is refused; a size of 0 would keep the loop on the same
        // block forever.
        if (block_size < kRelocationBlockHeader || block + block_size > relocation_rva + relocation_size) {
            throw refuse(Format("relocation block at RVA 0x%llx has size %u",
                                static_cast<unsigned long long>(block), block_size));
        }
        for (uint64_t entry = block + kRelocationBlockHeader; entry + 2 <= block + block_size; entry += 2) {
            const uint16_t value = mapped.u16(entry, "relocation");
            // The top four bits are the type and the low twelve the offset in the page: 0xA018
            // with page RVA 0x3000 is type 10 at 0x3018.
            const uint16_t type = value >> 12;
            const uint64_t target = static_cast<uint64_t>(page_rva) + (value & 0xFFF);
            // Absolute entries are padding that fills up a block and change nothing.
            if (type == kRelocationAbsolute) {
                continue;
            }
            if (type != kRelocationDir64) {
                throw refuse(
                    Format("relocation of type %u at RVA 0x%llx (only 64-bit relocations are applied)", type,
                           static_cast<unsigned long long>(target)));
            }
            uint8_t* place = const_cast<uint8_t*>(mapped.at(target, 8, "relocation target"));
            // The arithmetic is modulo 2^64, so a base below the preferred one works too. With
            // preferred base 0x140000000 and the image at 0x7F0000000000, a stored 0x140001010
            // becomes 0x7F0000001010.
            const uint64_t relocated = Get64(place) + delta;
            std::memcpy(place, &relocated, sizeof(relocated));
            ++image->relocations_;
        }
        block += block_size;
    }

    // --- Imports -----------------------------------------------------------
    std::vector<std::string> missing;
    const uint32_t import_rva = directory(kDirectoryImport).first;
    // The directory's size is not consulted: the list ends at a descriptor without name and
    // address table, and a list that lacks one runs into the bounds check.
    for (uint64_t descriptor = import_rva; import_rva != 0; descriptor += kImportDescriptorSize) {
        const uint8_t* fields = mapped.at(descriptor, kImportDescriptorSize, "import descriptor");
        const uint32_t lookup_rva = Get32(fields);
        const uint32_t name_rva = Get32(fields + 12);
        const uint32_t address_rva = Get32(fields + 16);
        if (name_rva == 0 && address_rva == 0) {
            break;
        }
        const std::string module = mapped.name(name_rva, "import module name");
        // Without a separate lookup table the names are read from the address table itself. That
        // works because each entry is read before its own slot is overwritten.
        const uint64_t lookup = lookup_rva != 0 ? lookup_rva : address_rva;
        for (uint64_t index = 0;; ++index) {
            const uint64_t thunk = mapped.u64(lookup + index * 8, "import lookup entry");
            if (thunk == 0) {
                break;
            }
            if ((thunk & kImportByOrdinal) != 0) {
                // The resolver knows names only, so an import by ordinal counts as missing.
                missing.push_back(
                    Format("%s!#%u (by ordinal)", module.c_str(), static_cast<unsigned>(thunk & 0xFFFF)));
                continue;
            }
            // The entry holds the RVA of a 2-byte hint followed by the name; adding 2 skips the
            // hint.
            const std::string name = mapped.name((thunk & 0x7FFFFFFF) + 2, "import name");
            // An empty resolver leaves every named import missing, so only an image without
            // imports loads with it.
            void* address = resolve ? resolve(module, name) : nullptr;
            if (address == nullptr) {
                missing.push_back(module + "!" + name);
                continue;
            }
            uint8_t* slot =
                const_cast<uint8_t*>(mapped.at(address_rva + index * 8, 8, "import address entry"));
            std::memcpy(slot, &address, sizeof(address));
            image->imports_.push_back({module, name, address});
        }
    }
    // Missing imports are collected over all modules, so one refusal names the full list.
    if (!missing.empty()) {
        std::string list;
        for (const std::string& name : missing) {
            list += (list.empty() ? "" : ", ") + name;
        }
        throw refuse(Format("imports %s, which the bench does not provide", list.c_str()));
    }

    // --- Protection --------------------------------------------------------
    if (mprotect(mapping.base, mapping.size, PROT_READ) != 0) {
        throw refuse("cannot protect the headers");
    }
    // From here on writing to a read-only section would fault, so relocations and imports must be
    // finished. Section starts are page-aligned, as mprotect requires, thanks to the alignment
    // checks above.
    for (const MappedSection& section : image->sections_) {
        if (section.size != 0 &&
            mprotect(mapping.base + section.rva, RoundUp(section.size, page), Protection(section)) != 0) {
            throw refuse(Format("cannot protect section %s", section.name.c_str()));
        }
    }
    // Nothing from here to the return throws, so the pages always have exactly one owner that
    // unmaps them.
    image->base_ = mapping.base;
    image->size_ = mapping.size;
    mapping.base = nullptr;  // the image owns it now
    return image;
}

// Unmapping takes the image's code and data away, so its entry point and any routine it registered
// must not be called afterwards.
PeImage::~PeImage() {
    if (base_ != nullptr) {
        munmap(base_, size_);
    }
}

bool SameModuleName(std::string_view a, std::string_view b) {
    // Sizes are compared first because this form of std::equal trusts b to be as long as a. The
    // casts matter since tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace zsim::image
