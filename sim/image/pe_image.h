// A PE32+ kernel-mode image mapped into the bench's process, the way the
// kernel's loader maps a driver: the file is checked (PE32+, AMD64, native
// subsystem), each section is placed at its RVA with the protection it asks
// for, base relocations are applied for wherever the mapping landed, and
// every import is bound by module and name through a resolver the caller
// gives. An image with an import the resolver does not know is refused,
// naming each such import; nothing stays mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zsim::image {

// Why an image was refused: one line naming the file and what is wrong.
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Address of `module`!`name` for the image, or nullptr when there is none.
// Module names compare without regard to case, as the kernel compares them.
using ImportResolver = std::function<void*(std::string_view module, std::string_view name)>;

// True when two module names are the same to the kernel: "STORPORT.SYS" is "storport.sys".
bool SameModuleName(std::string_view a, std::string_view b);

struct MappedSection {
    std::string name;
    uint32_t rva = 0;
    uint32_t size = 0;  // bytes the section occupies in memory
    bool read = false;
    bool write = false;
    bool execute = false;
};

struct BoundImport {
    std::string module;
    std::string name;
    void* address = nullptr;
};

class PeImage {
public:
    // Maps the file at `path`; throws ImageError when it cannot.
    static std::unique_ptr<PeImage> Load(const std::string& path, const ImportResolver& resolve);
    // The same from bytes already read; `label` names the image in messages.
    static std::unique_ptr<PeImage> LoadBytes(const std::vector<uint8_t>& file, const std::string& label,
                                              const ImportResolver& resolve);
    ~PeImage();
    PeImage(const PeImage&) = delete;
    PeImage& operator=(const PeImage&) = delete;

    const std::string& label() const { return label_; }
    uint8_t* base() const { return base_; }
    size_t size() const { return size_; }
    uint64_t preferred_base() const { return preferred_base_; }
    void* entry_point() const { return base_ + entry_rva_; }
    const std::vector<MappedSection>& sections() const { return sections_; }
    const std::vector<BoundImport>& imports() const { return imports_; }
    size_t relocations_applied() const { return relocations_; }
    bool contains(const void* address) const {
        const auto at = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(base_);
        return at < size_;  // unsigned: an address below the base wraps past the size
    }

private:
    PeImage() = default;

    std::string label_;
    uint8_t* base_ = nullptr;
    size_t size_ = 0;  // of the mapping: SizeOfImage rounded up to whole pages
    uint64_t preferred_base_ = 0;
    uint32_t entry_rva_ = 0;
    std::vector<MappedSection> sections_;
    std::vector<BoundImport> imports_;
    size_t relocations_ = 0;
};

}  // namespace zsim::image
