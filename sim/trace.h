// The kernel debugger's output on the bench: every DbgPrint of the driver,
// formatted exactly as the kernel formats it.
//
// A print without a line end is joined with the next one on the same output
// line, as a kernel debugger shows it. prints() keeps each call apart;
// lines() cuts the whole text at '\n', each line keeping its '\n' (a final
// unterminated piece is the last element, without '\n').
//
// Thread-safe: prints may come from several threads of one machine.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "sim/clock.h"

namespace zsim {

class TraceLog {
public:
    // Formats `format` with `args` (vsnprintf) and appends the result as one print.
    void vprint(const char* format, va_list args);
    // Appends already formatted text as one print.
    void append(const std::string& text);

    std::vector<std::string> prints() const;
    std::vector<std::string> lines() const;
    std::string text() const;
    void clear();

    // Also writes every print to `out` as it arrives (nullptr: no echo).
    void set_echo(FILE* out);
    // Echoed lines start with the virtual time of `clock` in seconds,
    // "[    2.500123] " (nullptr: no stamp). The kept text is not stamped.
    void set_echo_clock(const VirtualClock* clock);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> prints_;
    FILE* echo_ = nullptr;
    const VirtualClock* echo_clock_ = nullptr;
    bool echo_line_start_ = true;
};

}  // namespace zsim
