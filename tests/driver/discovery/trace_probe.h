// Samples the bench's state at the moment of each debug print: the trace's
// echo goes to a stream whose every write calls back. A print made between
// two actions of the driver shows which of them had happened by then.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include <functional>
#include <utility>

#include "sim/trace.h"

namespace zsim::test {

class TraceProbe {
public:
    // `sample` runs once per print, on the printing thread, with the print's text.
    TraceProbe(TraceLog& trace, std::function<void(const char*, size_t)> sample)
        : trace_(trace), sample_(std::move(sample)) {
        cookie_io_functions_t io{};
        io.write = [](void* self, const char* text, size_t size) -> ssize_t {
            static_cast<TraceProbe*>(self)->sample_(text, size);
            return static_cast<ssize_t>(size);
        };
        file_ = fopencookie(this, "w", io);
        setvbuf(file_, nullptr, _IONBF, 0);
        trace_.set_echo(file_);
    }
    ~TraceProbe() {
        trace_.set_echo(nullptr);
        fclose(file_);
    }
    TraceProbe(const TraceProbe&) = delete;
    TraceProbe& operator=(const TraceProbe&) = delete;

private:
    TraceLog& trace_;
    std::function<void(const char*, size_t)> sample_;
    FILE* file_ = nullptr;
};

}  // namespace zsim::test
