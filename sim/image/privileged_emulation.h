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
// level changes nothing.
//
// The kernel's register access (a 32-bit MOV to a mapped device register) is
// emulated the same way on the register windows the bench registers: the
// window is mapped without access, the MOV faults, and the stub carries it out
// on the bench's register services (see EmulatedWindow below).
//
// Any other fault inside a registered range (another privileged instruction,
// another access to a register window, a bad memory access) is reported on standard error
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

// A 32-bit access to memory, the form the kernel's register access compiles
// to. Exactly these are carried out on a register window:
//
//   [REX] 8B /r      mov r32, m32     READ_REGISTER_ULONG
//   [REX] 89 /r      mov m32, r32     WRITE_REGISTER_ULONG
//   [REX] C7 /0 id   mov m32, imm32   WRITE_REGISTER_ULONG of a constant
//
// with any memory operand (base, index and scale, displacement, RIP-relative),
// REX.W clear and no other prefix.
enum class RegisterAccessKind { Load, Store, StoreImmediate };

struct RegisterAccessInstruction {
    static constexpr int kNone = -1;  // no base or no index register
    static constexpr int kRip = 16;   // the base is the address of the next instruction
    RegisterAccessKind kind = RegisterAccessKind::Load;
    unsigned reg = 0;  // the register loaded or stored (0 = rax .. 15 = r15)
    int base = kNone;
    int index = kNone;
    unsigned scale = 1;
    int64_t displacement = 0;
    uint32_t immediate = 0;  // StoreImmediate only
    unsigned length = 0;     // bytes to step over
    bool operator==(const RegisterAccessInstruction&) const = default;
};

std::optional<RegisterAccessInstruction> DecodeRegisterAccess(const uint8_t* code, size_t available);

// The address the instruction at `rip` accesses, given the values of the
// sixteen general registers (0 = rax .. 15 = r15).
uint64_t EffectiveAddress(const RegisterAccessInstruction& access, const uint64_t (&registers)[16],
                          uint64_t rip);

// What carries out the register accesses of emulated code to a window: the
// bench's register services. Called outside the signal handler, on the
// thread that made the access.
class RegisterWindowTarget {
public:
    virtual uint32_t read_register(uintptr_t address) = 0;
    virtual void write_register(uintptr_t address, uint32_t value) = 0;

protected:
    ~RegisterWindowTarget() = default;
};

// While it lives, every access that code in an emulated range makes to
// [begin, begin + size) faults (the bench maps the window without access) and
// is carried out by `target` when it is one of the forms above; any other
// access there is reported with its place in the image and its bytes. At
// most kMaxEmulatedWindows windows at once.
class EmulatedWindow {
public:
    EmulatedWindow(const void* begin, size_t size, RegisterWindowTarget& target);
    ~EmulatedWindow();
    EmulatedWindow(const EmulatedWindow&) = delete;
    EmulatedWindow& operator=(const EmulatedWindow&) = delete;

private:
    size_t slot_;
};

inline constexpr size_t kMaxEmulatedWindows = 256;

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

// Instructions emulated so far in this process (register accesses included).
uint64_t EmulatedInstructions();

}  // namespace zsim::image
