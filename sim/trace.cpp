// The bench's kernel debugger output.

#include "sim/trace.h"

#include <cstdarg>
#include <cstdio>

namespace zsim {

// Keeps debugger prints as a list of strings under one mutex and, while a stream is set, copies
// each print to it on arrival. vprint turns format and arguments into text and hands it to append,
// the one place that stores and echoes. lines() cuts up the joined copy that text() returns.
// Neither vprint nor lines() takes the mutex itself: it is not recursive, so holding it around
// those calls would deadlock.
void TraceLog::vprint(const char* format, va_list args) {
    va_list measure;
    // The measuring pass uses up the list it is given, so it runs on a copy and leaves args for
    // the second pass.
    va_copy(measure, args);
    const int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (needed < 0) {
        append(std::string("<unformattable print: ") + format + ">");
        return;
    }
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
    append(text);
}

void TraceLog::append(const std::string& text) {
    std::lock_guard lock(mutex_);
    prints_.push_back(text);
    if (echo_ != nullptr) {
        size_t start = 0;
        while (start < text.size()) {
            // Stamps go only where an output line begins. The prints "a\nb" and "c\n" get two
            // stamps, before a and before b; c continues b's line.
            if (echo_line_start_ && echo_clock_ != nullptr) {
                std::fprintf(echo_, "[%12.6f] ", static_cast<double>(echo_clock_->now_ns()) / 1e9);
            }
            const size_t end = text.find('\n', start);
            const size_t stop = end == std::string::npos ? text.size() : end + 1;
            std::fwrite(text.data() + start, 1, stop - start, echo_);
            echo_line_start_ = end != std::string::npos;
            start = stop;
        }
        std::fflush(echo_);
    }
}

std::vector<std::string> TraceLog::prints() const {
    std::lock_guard lock(mutex_);
    return prints_;
}

std::vector<std::string> TraceLog::lines() const {
    const std::string all = text();
    std::vector<std::string> result;
    size_t start = 0;
    while (start < all.size()) {
        const size_t end = all.find('\n', start);
        if (end == std::string::npos) {
            result.push_back(all.substr(start));
            break;
        }
        result.push_back(all.substr(start, end - start + 1));
        start = end + 1;
    }
    return result;
}

std::string TraceLog::text() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const std::string& print : prints_) {
        all += print;
    }
    return all;
}

void TraceLog::clear() {
    std::lock_guard lock(mutex_);
    prints_.clear();
}

void TraceLog::set_echo_clock(const VirtualClock* clock) {
    std::lock_guard lock(mutex_);
    echo_clock_ = clock;
}

void TraceLog::set_echo(FILE* out) {
    std::lock_guard lock(mutex_);
    echo_ = out;
}

}  // namespace zsim
