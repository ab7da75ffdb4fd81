// The kernel's inline services inside a loaded driver image, on the bench.
//
// On the Windows target the interrupt level is CR8 and port I/O is IN/OUT,
// compiled into the image as instructions. In a user process each of them
// raises a general-protection fault (SIGSEGV, si_code SI_KERNEL). For code
// inside a registered range the bench's SIGSEGV handler decodes the faulting
// instruction and resumes the thread in a stub that carries it out on the
// bench's own services (the interrupt level with its checks, the PCI
// configuration ports of the machine current on the thread), outside the
// signal handler, and then returns after it. Exactly these forms are emulated:
//
//   REX.R 0F 20 /r (mod 11, reg 0)   mov r64, cr8    KeGetCurrentIrql
//   REX.R 0F 22 /r (mod 11, reg 0)   mov cr8, r64    KeRaiseIrql / KeLowerIrql
//   ED                               in  eax, dx     READ_PORT_ULONG
//   EF                               out dx, eax     WRITE_PORT_ULONG
//
// A CR8 write above the current level is a raise, below it a lower, each
// checked as KeRaiseIrql and KeLowerIrql check them; a write of the current
// level changes nothing. Any other fault inside a registered range (another
// privileged instruction, a bad memory access) is reported on standard error
// with its place in the image and then handled as it would have been without
// the bench's handler: the process dies of it (or the sanitizer's handler
// reports it). Faults outside every range go to the handler that was in place
// before. The process's I/O privilege is never raised: the host's real ports
// are never touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zsim::image {

enum class PrivilegedOp { ReadCr8, WriteCr8, InDword, OutDword };

struct PrivilegedInstruction {
    PrivilegedOp op;
    unsigned reg = 0;     // general register of a CR8 move (0 = rax .. 15 = r15); eax/dx for IN/OUT
    unsigned length = 0;  // bytes to step over
    bool operator==(const PrivilegedInstruction&) const = default;
};

// The instruction at `code` when it is one the bench emulates; `available`
// bytes may be read from there.
std::optional<PrivilegedInstruction> DecodePrivileged(const uint8_t* code, size_t available);

// While it lives, privileged instructions in [begin, begin + size) are
// emulated. `name` labels the range in fault reports. Installs the handler
// on first use. At most kMaxEmulatedRanges ranges at once.
class EmulatedRange {
public:
    EmulatedRange(const void* begin, size_t size, const std::string& name);
    ~EmulatedRange();
    EmulatedRange(const EmulatedRange&) = delete;
    EmulatedRange& operator=(const EmulatedRange&) = delete;

private:
    size_t slot_;
};

inline constexpr size_t kMaxEmulatedRanges = 16;

// Instructions emulated so far in this process.
uint64_t EmulatedInstructions();

}  // namespace zsim::image
