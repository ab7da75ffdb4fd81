// The simulated machine and the per-thread context of the bench.

#include "sim/machine.h"

#include "sim/port_driver.h"
#include "sim/thread_context.h"

namespace zsim {

// Keeps the current machine per thread: a scope saves the thread's whole context, installs a fresh
// one and later restores it, so nested scopes must end in reverse order on the same thread.
thread_local constinit ThreadContext tls_thread_context;

Machine::Machine() : port_(std::make_unique<PortDriver>(*this)) {}

Machine::~Machine() {
    // Goes first, while the machine it was built on still has its other members.
    port_.reset();
}

Machine* Machine::current() {
    return tls_thread_context.machine;
}

struct MachineScope::Saved {
    ThreadContext context;
};

MachineScope::MachineScope(Machine& machine) : saved_(std::make_unique<Saved>()) {
    saved_->context = tls_thread_context;
    // Fields other than the machine return to their defaults, so no outer state carries into the
    // scope.
    tls_thread_context = ThreadContext{};
    tls_thread_context.machine = &machine;
}

MachineScope::~MachineScope() {
    tls_thread_context = saved_->context;
}

}  // namespace zsim
