// The bench's verifier: keeps every violation and hands it to the handler.

#include "sim/verifier.h"

#include <algorithm>
#include <cstdio>

namespace zsim {

namespace {

// Stores reported violations in order under a mutex and passes each to a replaceable handler,
// which starts out as this print to stderr. A violation is stored before its handler is called, so
// a handler that reads the list already finds it there.
void PrintToStderr(const std::string& rule, const std::string& detail) {
    std::fprintf(stderr, "verifier: %s: %s\n", rule.c_str(), detail.c_str());
}

}  // namespace

Verifier::Verifier() : handler_(PrintToStderr) {}

Verifier::Handler Verifier::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    Handler previous = std::move(handler_);
    handler_ = std::move(handler);
    return previous;
}

void Verifier::violation(const std::string& rule, const std::string& detail) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        violations_.push_back({rule, detail});
        // The copy lets the call happen after the lock is released. A handler calling count()
        // would otherwise deadlock, and a set_handler() on another thread could replace the
        // function while it runs.
        handler = handler_;
    }
    if (handler) {
        handler(rule, detail);
    }
}

std::vector<Violation> Verifier::violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

size_t Verifier::count(const std::string& rule) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(violations_.begin(), violations_.end(),
                                             [&](const Violation& v) { return v.rule == rule; }));
}

void Verifier::clear() {
    std::lock_guard lock(mutex_);
    violations_.clear();
}

}  // namespace zsim
