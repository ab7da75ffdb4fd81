// Reading a fuzz input as a record: fields are taken front to back, integers
// little-endian, so that a seed can be written down field by field (see
// fuzz/make_seeds.py). Past the end of the input every field reads 0 and
// every byte string is empty: any input, however short, is a whole record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zfuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t left() const { return size_ - at_; }
    bool empty() const { return at_ == size_; }

    uint8_t u8() { return static_cast<uint8_t>(take(1)); }
    uint16_t u16() { return static_cast<uint16_t>(take(2)); }
    uint32_t u32() { return static_cast<uint32_t>(take(4)); }
    uint64_t u64() { return take(8); }

    // The next `count` bytes, or as many as are left.
    std::vector<uint8_t> bytes(size_t count) {
        const size_t n = count < left() ? count : left();
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }

    // Copies the next `count` bytes, or as many as are left, to `out`;
    // returns how many were copied.
    size_t copy(void* out, size_t count) {
        const size_t n = count < left() ? count : left();
        for (size_t i = 0; i < n; ++i) {
            static_cast<uint8_t*>(out)[i] = data_[at_ + i];
        }
        at_ += n;
        return n;
    }

private:
    uint64_t take(size_t width) {
        uint64_t value = 0;
        for (size_t i = 0; i < width && at_ < size_; ++i, ++at_) {
            value |= static_cast<uint64_t>(data_[at_]) << (8 * i);
        }
        return value;
    }

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace zfuzz
