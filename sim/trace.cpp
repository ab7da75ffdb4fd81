// The bench's kernel debugger output.

#include "sim/trace.h"

#include <cstdarg>
#include <cstdio>

namespace zsim {

void TraceLog::vprint(const char* format, va_list args) {
    va_list measure;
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
        std::fwrite(text.data(), 1, text.size(), echo_);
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

void TraceLog::set_echo(FILE* out) {
    std::lock_guard lock(mutex_);
    echo_ = out;
}

}  // namespace zsim
