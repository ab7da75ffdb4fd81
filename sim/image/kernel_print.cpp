/*
 * Turns a print format and its arguments into text, walking the format once and giving snprintf
 * one conversion at a time. FormatPrint rebuilds each directive in the host's spelling with the
 * help of Number and ReadSize, and Append formats the single value. Arguments are pulled in format
 * order: a '*' width, a '*' precision, then the value.
 */
#include "sim/image/kernel_print.h"

#include <cstdio>
#include <cstring>

namespace zsim::image {

namespace {

enum class Size { Int, Char, Short, Long64 };

template <typename T>
void Append(std::string& out, const std::string& directive, T value) {
    // The first snprintf only measures; a conversion that yields no text, or fails, appends
    // nothing.
    const int length = std::snprintf(nullptr, 0, directive.c_str(), value);
    if (length <= 0) {
        return;
    }
    const size_t at = out.size();
    // The extra byte takes snprintf's terminator and is cut off again below.
    out.resize(at + static_cast<size_t>(length) + 1);
    std::snprintf(out.data() + at, static_cast<size_t>(length) + 1, directive.c_str(), value);
    out.resize(at + static_cast<size_t>(length));
}

// Reads a width or precision: digits, or '*' for an int argument.
void Number(const char*& p, std::string& directive, PrintArguments& arguments) {
    if (*p == '*') {
        // A negative width still works: "%*d" with -5 becomes "%-5d", left-justified in five
        // columns.
        directive += std::to_string(arguments.next_int());
        ++p;
        return;
    }
    while (*p >= '0' && *p <= '9') {
        directive += *p++;
    }
}

Size ReadSize(const char*& p, bool& wide) {
    // I64 and I32 must be tried before the bare 'I' below, which would leave their digits behind
    // as the conversion.
    if (std::strncmp(p, "I64", 3) == 0) {
        p += 3;
        return Size::Long64;
    }
    if (std::strncmp(p, "I32", 3) == 0) {
        p += 3;
        return Size::Int;
    }
    switch (*p) {
        case 'h':
            ++p;
            if (*p == 'h') {
                ++p;
                return Size::Char;
            }
            return Size::Short;
        case 'l':
            ++p;
            if (*p == 'l') {
                ++p;
                return Size::Long64;
            }
            wide = true;  // %lc and %ls are wide characters on Windows
            return Size::Int;
        case 'w':
            ++p;
            wide = true;
            return Size::Int;
        case 'I':
        case 'z':
        case 'j':
        case 't':
            ++p;
            return Size::Long64;
        default:
            return Size::Int;
    }
}

}  // namespace

std::string FormatPrint(const char* format, PrintArguments& arguments) {
    std::string out;
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        std::string directive = "%";
        // strchr also finds the terminating NUL, so the end of the format has to be tested
        // separately, here and for the conversion.
        while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) {
            directive += *p++;
        }
        Number(p, directive, arguments);
        if (*p == '.') {
            directive += *p++;
            Number(p, directive, arguments);
        }
        bool wide = false;
        const Size size = ReadSize(p, wide);
        const char conversion = *p;
        const bool integer = conversion != '\0' && std::strchr("diouxX", conversion) != nullptr;
        if (integer) {
            // "%08I64x" thus becomes "%08llx", while a plain 'l' adds nothing because its argument
            // is 32 bits wide.
            directive += size == Size::Long64  ? "ll"
                         : size == Size::Short ? "h"
                         : size == Size::Char  ? "hh"
                                               : "";
            directive += conversion;
            if (size == Size::Long64) {
                Append(out, directive, static_cast<unsigned long long>(arguments.next_int64()));
            } else {
                Append(out, directive, arguments.next_int());
            }
        } else if (conversion == 'c' && !wide) {
            Append(out, directive + 'c', arguments.next_int());
        } else if (conversion == 's' && !wide) {
            Append(out, directive + 's', static_cast<const char*>(arguments.next_pointer()));
        } else if (conversion == 'p') {
            Append(out, directive + 'p', arguments.next_pointer());
        } else {
            // Copying restarts at the '%', so flags and width already parsed appear in the output
            // too.
            out += start;  // not a conversion of this formatter: the rest as it stands
            return out;
        }
        ++p;
    }
    return out;
}

}  // namespace zsim::image
