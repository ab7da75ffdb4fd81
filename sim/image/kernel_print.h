// Formatting of the kernel debug print's format and arguments for a caller
// whose arguments do not come as this process's va_list (the loaded image
// passes them the Microsoft way). Each conversion is formatted exactly as the
// bench's native DbgPrint formats it; the argument sizes are those of the
// Windows target: int and long are 32 bits, "ll", "I64", "z" and pointers 64.
//
// Supported: the flags "-+ #0", a width and a precision (digits or '*'), the
// sizes hh, h, l, ll, I32, I64, I, z, j, t, and the conversions d i u o x X c
// s p %. At a conversion outside that list the rest of the format is copied
// as it stands and no further argument is read.
#pragma once

#include <cstdint>
#include <string>

namespace zsim::image {

// The print's arguments, taken one at a time in the order the format asks.
class PrintArguments {
public:
    virtual int next_int() = 0;  // int, or anything promoted to it
    virtual uint64_t next_int64() = 0;
    virtual const void* next_pointer() = 0;

protected:
    ~PrintArguments() = default;
};

std::string FormatPrint(const char* format, PrintArguments& arguments);

}  // namespace zsim::image
