// The simulated machine and the per-thread context of the bench.

#include "sim/machine.h"

#include "sim/port_driver.h"
#include "sim/thread_context.h"

namespace zsim {

namespace {
thread_local ThreadContext tls_context;
}  // namespace

ThreadContext& CurrentThread() {
    return tls_context;
}

Machine::Machine() : port_(std::make_unique<PortDriver>(*this)) {}

Machine::~Machine() {
    port_.reset();
}

Machine* Machine::current() {
    return tls_context.machine;
}

struct MachineScope::Saved {
    ThreadContext context;
};

MachineScope::MachineScope(Machine& machine) : saved_(std::make_unique<Saved>()) {
    saved_->context = std::move(tls_context);
    tls_context = ThreadContext{};
    tls_context.machine = &machine;
}

MachineScope::~MachineScope() {
    tls_context = std::move(saved_->context);
}

}  // namespace zsim
