// One simulated machine: virtual clock, physical memory, PCI configuration
// space, the debugger's trace, the verifier and the port driver.
//
// The driver's services that take no adapter argument (DbgPrint,
// StorPortInitialize, StorPortStallExecution, READ/WRITE_PORT_ULONG and the
// interrupt level) act on the calling thread's current machine, set with a
// MachineScope. Several machines may exist in one process; each thread that
// calls into the driver opens its own scope (several threads may share one
// machine).
#pragma once

#include <memory>

#include "sim/clock.h"
#include "sim/memory.h"
#include "sim/pci.h"
#include "sim/trace.h"
#include "sim/verifier.h"

namespace zsim {

class PortDriver;

class Machine {
public:
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    VirtualClock& clock() { return clock_; }
    PhysicalMemory& memory() { return memory_; }
    PciConfigSpace& pci() { return pci_; }
    TraceLog& trace() { return trace_; }
    Verifier& verifier() { return verifier_; }
    PortDriver& port() { return *port_; }

    // The calling thread's current machine; nullptr outside every scope.
    static Machine* current();

private:
    // Declared in dependency order: the port driver goes first on
    // destruction, while memory and the verifier still exist.
    VirtualClock clock_;
    PhysicalMemory memory_;
    PciConfigSpace pci_;
    TraceLog trace_;
    Verifier verifier_;
    std::unique_ptr<PortDriver> port_;
};

// Makes `machine` the current machine of the calling thread for the scope's
// lifetime, with a fresh interrupt level (PASSIVE_LEVEL, nothing raised).
// Restores the previous machine and level on destruction. Scopes nest.
class MachineScope {
public:
    explicit MachineScope(Machine& machine);
    ~MachineScope();
    MachineScope(const MachineScope&) = delete;
    MachineScope& operator=(const MachineScope&) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

}  // namespace zsim
