// The emulation itself runs outside the signal handler. The handler only
// decodes the instruction; then it pushes, on the interrupted stack, the
// address after the instruction and a word naming it, and resumes the thread
// at ZetroEmulationStub. (The image's code keeps nothing below its stack
// pointer: the Microsoft convention has no red zone.) The stub saves every
// general register, the flags and the x87/SSE state, calls
// ZetroEmulateSaved with the saved registers, restores them as that changed
// them and returns to the address after the instruction. To the image the
// instruction was carried out in place; to the bench its services are called
// from an ordinary function, not from a signal handler.

#include "sim/image/privileged_emulation.h"

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "platform/kernel.h"

namespace zsim::image {

namespace {

constexpr uint8_t kRexMask = 0xF0;
constexpr uint8_t kRex = 0x40;
constexpr uint8_t kRexR = 0x04;
constexpr uint8_t kRexB = 0x01;
constexpr uint8_t kTwoByte = 0x0F;
constexpr uint8_t kMovFromCr = 0x20;
constexpr uint8_t kMovToCr = 0x22;
constexpr uint8_t kModRegister = 0xC0;  // mod 11
constexpr uint8_t kInDword = 0xED;
constexpr uint8_t kOutDword = 0xEF;
constexpr unsigned kRegisterRax = 0;
constexpr unsigned kRegisterRdx = 2;
constexpr unsigned kRegisterRsp = 4;
constexpr unsigned kSavedRegisters = 15;  // every general register but rsp, r15 at the lowest address
constexpr uint64_t kOpBits = 0xFF;
constexpr unsigned kRegShift = 8;
constexpr uint64_t kIrqlMask = 0xF;
constexpr uint64_t kPortMask = 0xFFFF;
constexpr size_t kShownBytes = 8;

struct Range {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};  // 0: free
    char name[96] = {};
};

std::array<Range, kMaxEmulatedRanges> g_ranges;
std::mutex g_ranges_mutex;
std::atomic<uint64_t> g_emulated{0};
struct sigaction g_previous;
std::once_flag g_installed;

const Range* RangeOf(uintptr_t address) {
    for (const Range& range : g_ranges) {
        const uintptr_t end = range.end.load(std::memory_order_acquire);
        if (end != 0 && address >= range.begin.load(std::memory_order_relaxed) && address < end) {
            return &range;
        }
    }
    return nullptr;
}

void Say(const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t written = write(STDERR_FILENO, text, left);
        if (written <= 0) {
            return;
        }
        text += written;
        left -= static_cast<size_t>(written);
    }
}

// Hands the fault to whatever handled SIGSEGV before the bench: the
// sanitizer's handler, or the default action (the instruction faults again
// on return and the process dies of it).
void Chain(int signal, siginfo_t* info, void* context) {
    if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
        g_previous.sa_sigaction(signal, info, context);
        return;
    }
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
        g_previous.sa_handler(signal);
        return;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGSEGV, &fallback, nullptr);
}

void ReportFault(const Range& range, uintptr_t rip, const siginfo_t* info) {
    char text[512];
    const uintptr_t offset = rip - range.begin.load(std::memory_order_relaxed);
    if (info->si_code != SI_KERNEL) {
        std::snprintf(text, sizeof(text), "fault in %s at +0x%zx (rip %p): memory access at %p\n", range.name,
                      static_cast<size_t>(offset), reinterpret_cast<void*>(rip), info->si_addr);
    } else {
        char bytes[3 * kShownBytes + 1] = {};
        const uintptr_t end = range.end.load(std::memory_order_relaxed);
        size_t used = 0;
        for (size_t i = 0; i < kShownBytes && rip + i < end; ++i) {
            used += static_cast<size_t>(std::snprintf(bytes + used, sizeof(bytes) - used, "%s%02x",
                                                      i == 0 ? "" : " ",
                                                      reinterpret_cast<const uint8_t*>(rip)[i]));
        }
        std::snprintf(text, sizeof(text),
                      "fault in %s at +0x%zx (rip %p): general protection, not an instruction the bench "
                      "emulates (bytes %s)\n",
                      range.name, static_cast<size_t>(offset), reinterpret_cast<void*>(rip), bytes);
    }
    Say(text);
}

// Slot of a general register (by its number in the instruction set) in the
// block the stub saves: it pushes rax first and r15 last.
uint64_t& Saved(uint64_t* saved, unsigned reg) {
    return saved[kSavedRegisters - 1 - (reg < kRegisterRsp ? reg : reg - 1)];
}

}  // namespace

// Called by the stub with the saved registers, then (above them) the flags,
// the word naming the instruction and the address to return to.
extern "C" void ZetroEmulateSaved(uint64_t* saved) {
    const uint64_t word = saved[kSavedRegisters + 1];
    const auto op = static_cast<PrivilegedOp>(word & kOpBits);
    const auto reg = static_cast<unsigned>(word >> kRegShift);
    switch (op) {
        case PrivilegedOp::ReadCr8:
            Saved(saved, reg) = KeGetCurrentIrql();
            break;
        case PrivilegedOp::WriteCr8: {
            const auto level = static_cast<KIRQL>(Saved(saved, reg) & kIrqlMask);
            const KIRQL current = KeGetCurrentIrql();
            if (level > current) {
                KIRQL old = 0;
                KeRaiseIrql(level, &old);
            } else if (level < current) {
                KeLowerIrql(level);
            }
            break;
        }
        case PrivilegedOp::InDword: {
            const uintptr_t port = Saved(saved, kRegisterRdx) & kPortMask;
            // A 32-bit result clears the upper half of rax.
            Saved(saved, kRegisterRax) = READ_PORT_ULONG(reinterpret_cast<PULONG>(port));
            break;
        }
        case PrivilegedOp::OutDword: {
            const uintptr_t port = Saved(saved, kRegisterRdx) & kPortMask;
            WRITE_PORT_ULONG(reinterpret_cast<PULONG>(port), static_cast<ULONG>(Saved(saved, kRegisterRax)));
            break;
        }
    }
}

extern "C" void ZetroEmulationStub();

// The stub, entered with the word naming the instruction at (%rsp) and the
// address to return to above it.
asm(R"(
    .text
    .p2align 4
    .globl ZetroEmulationStub
    .type ZetroEmulationStub, @function
ZetroEmulationStub:
    pushfq
    pushq %rax
    pushq %rcx
    pushq %rdx
    pushq %rbx
    pushq %rbp
    pushq %rsi
    pushq %rdi
    pushq %r8
    pushq %r9
    pushq %r10
    pushq %r11
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, %rbp
    andq $-64, %rsp
    subq $512, %rsp
    fxsave64 (%rsp)
    movq %rbp, %rdi
    call ZetroEmulateSaved@PLT
    fxrstor64 (%rsp)
    movq %rbp, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %r11
    popq %r10
    popq %r9
    popq %r8
    popq %rdi
    popq %rsi
    popq %rbp
    popq %rbx
    popq %rdx
    popq %rcx
    popq %rax
    popfq
    leaq 8(%rsp), %rsp
    ret
    .size ZetroEmulationStub, .-ZetroEmulationStub
)");

namespace {

void OnFault(int signal, siginfo_t* info, void* context) {
    auto* machine = static_cast<ucontext_t*>(context);
    greg_t* gregs = machine->uc_mcontext.gregs;
    const auto rip = static_cast<uintptr_t>(gregs[REG_RIP]);
    const Range* range = RangeOf(rip);
    if (range == nullptr) {
        Chain(signal, info, context);
        return;
    }
    std::optional<PrivilegedInstruction> instruction;
    if (info->si_code == SI_KERNEL) {
        instruction = DecodePrivileged(reinterpret_cast<const uint8_t*>(rip),
                                       range->end.load(std::memory_order_relaxed) - rip);
    }
    if (!instruction || instruction->reg == kRegisterRsp) {
        ReportFault(*range, rip, info);
        Chain(signal, info, context);
        return;
    }
    auto* stack = reinterpret_cast<uint64_t*>(gregs[REG_RSP]) - 2;
    stack[1] = rip + instruction->length;
    stack[0] = static_cast<uint64_t>(instruction->op) | static_cast<uint64_t>(instruction->reg) << kRegShift;
    gregs[REG_RSP] = reinterpret_cast<greg_t>(stack);
    gregs[REG_RIP] = reinterpret_cast<greg_t>(&ZetroEmulationStub);
    g_emulated.fetch_add(1, std::memory_order_relaxed);
}

void Install() {
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSEGV, &action, &g_previous) != 0) {
        throw std::runtime_error("cannot install the SIGSEGV handler for privileged instructions");
    }
}

}  // namespace

std::optional<PrivilegedInstruction> DecodePrivileged(const uint8_t* code, size_t available) {
    if (available >= 1 && code[0] == kInDword) {
        return PrivilegedInstruction{PrivilegedOp::InDword, kRegisterRax, 1};
    }
    if (available >= 1 && code[0] == kOutDword) {
        return PrivilegedInstruction{PrivilegedOp::OutDword, kRegisterRax, 1};
    }
    // CR8 is CR0 with REX.R; the moves take a register operand only (mod 11).
    if (available >= 4 && (code[0] & kRexMask) == kRex && (code[0] & kRexR) != 0 && code[1] == kTwoByte &&
        (code[2] == kMovFromCr || code[2] == kMovToCr) && (code[3] & kModRegister) == kModRegister &&
        ((code[3] >> 3) & 7) == 0) {
        const unsigned reg = (code[3] & 7) | ((code[0] & kRexB) != 0 ? 8u : 0u);
        return PrivilegedInstruction{code[2] == kMovFromCr ? PrivilegedOp::ReadCr8 : PrivilegedOp::WriteCr8,
                                     reg, 4};
    }
    return std::nullopt;
}

EmulatedRange::EmulatedRange(const void* begin, size_t size, const std::string& name) {
    std::call_once(g_installed, Install);
    std::lock_guard lock(g_ranges_mutex);
    for (size_t i = 0; i < g_ranges.size(); ++i) {
        Range& range = g_ranges[i];
        if (range.end.load(std::memory_order_relaxed) == 0) {
            std::snprintf(range.name, sizeof(range.name), "%s", name.c_str());
            range.begin.store(reinterpret_cast<uintptr_t>(begin), std::memory_order_relaxed);
            range.end.store(reinterpret_cast<uintptr_t>(begin) + size, std::memory_order_release);
            slot_ = i;
            return;
        }
    }
    throw std::runtime_error("more than 16 ranges of emulated code at once");
}

EmulatedRange::~EmulatedRange() {
    std::lock_guard lock(g_ranges_mutex);
    g_ranges[slot_].end.store(0, std::memory_order_release);
    g_ranges[slot_].begin.store(0, std::memory_order_relaxed);
}

uint64_t EmulatedInstructions() {
    return g_emulated.load(std::memory_order_relaxed);
}

}  // namespace zsim::image
