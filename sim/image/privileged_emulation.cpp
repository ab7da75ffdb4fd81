// The emulation itself runs outside the signal handler. The handler only
// decodes the instruction; then it pushes, on the interrupted stack, the
// address after the instruction, the address a register access goes to, and
// a word naming the instruction, and resumes the thread at ZetroEmulationStub. (The image's code keeps
// nothing below its stack pointer: the Microsoft convention has no red zone.) The stub saves every general
// register, the flags and the x87/SSE state, calls ZetroEmulateSaved with the saved registers, restores them
// as that changed them and returns to the address after the instruction. To the image the instruction was
// carried out in place; to the bench its services are called from an ordinary function, not from a signal
// handler.

#include "sim/image/privileged_emulation.h"

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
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
constexpr unsigned kImmediateShift = 32;
constexpr unsigned kGeneralRegisters = 16;

// The operations of the word the handler pushes: the privileged instructions
// (PrivilegedOp), then the register accesses.
enum class StubOp : uint8_t {
    RegisterLoad = 4,
    RegisterStore = 5,
    RegisterStoreImmediate = 6,
};

// Decoding of the register accesses.
constexpr uint8_t kRexW = 0x08;
constexpr uint8_t kRexX = 0x02;
constexpr uint8_t kMovLoad = 0x8B;
constexpr uint8_t kMovStore = 0x89;
constexpr uint8_t kMovStoreImmediate = 0xC7;
constexpr unsigned kModShift = 6;
constexpr unsigned kModDisp8 = 1;
constexpr unsigned kModDisp32 = 2;
constexpr unsigned kModReg = 3;
constexpr unsigned kRmSib = 4;
constexpr unsigned kRmDisp32 = 5;
constexpr unsigned kSibNoIndex = 4;
constexpr unsigned kSibNoBase = 5;

struct Range {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};  // 0: free
    char name[96] = {};
};

struct Window {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};  // 0: free
    std::atomic<RegisterWindowTarget*> target{nullptr};
};

std::array<Range, kMaxEmulatedRanges> g_ranges;
std::array<Window, kMaxEmulatedWindows> g_windows;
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

const Window* WindowOf(uintptr_t address) {
    for (const Window& window : g_windows) {
        const uintptr_t end = window.end.load(std::memory_order_acquire);
        if (end != 0 && address >= window.begin.load(std::memory_order_relaxed) && address < end) {
            return &window;
        }
    }
    return nullptr;
}

// The general registers of the interrupted thread, by their number in the
// instruction set.
constexpr int kGregOf[kGeneralRegisters] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                                            REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                            REG_R12, REG_R13, REG_R14, REG_R15};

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

// The first bytes of the instruction at rip, as hex, those inside the range.
void ShowBytes(const Range& range, uintptr_t rip, char (&bytes)[3 * kShownBytes + 1]) {
    const uintptr_t end = range.end.load(std::memory_order_relaxed);
    size_t used = 0;
    for (size_t i = 0; i < kShownBytes && rip + i < end; ++i) {
        used +=
            static_cast<size_t>(std::snprintf(bytes + used, sizeof(bytes) - used, "%s%02x", i == 0 ? "" : " ",
                                              reinterpret_cast<const uint8_t*>(rip)[i]));
    }
}

// `window_access`: the fault is an access to a register window that is not
// one of the forms the bench carries out.
void ReportFault(const Range& range, uintptr_t rip, const siginfo_t* info, bool window_access) {
    char text[512];
    char bytes[3 * kShownBytes + 1] = {};
    const uintptr_t offset = rip - range.begin.load(std::memory_order_relaxed);
    if (window_access) {
        ShowBytes(range, rip, bytes);
        std::snprintf(
            text, sizeof(text),
            "fault in %s at +0x%zx (rip %p): access to the register window at %p, not a 32-bit load "
            "or store the bench emulates (bytes %s)\n",
            range.name, static_cast<size_t>(offset), reinterpret_cast<void*>(rip), info->si_addr, bytes);
    } else if (info->si_code != SI_KERNEL) {
        std::snprintf(text, sizeof(text), "fault in %s at +0x%zx (rip %p): memory access at %p\n", range.name,
                      static_cast<size_t>(offset), reinterpret_cast<void*>(rip), info->si_addr);
    } else {
        ShowBytes(range, rip, bytes);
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

// The target of a register access the handler let through: its window
// cannot go while the image runs.
RegisterWindowTarget& TargetOf(uint64_t address) {
    const Window* window = WindowOf(address);
    RegisterWindowTarget* target =
        window != nullptr ? window->target.load(std::memory_order_relaxed) : nullptr;
    if (target == nullptr) {
        Say("register window emulation: the window went away during an access\n");
        std::abort();
    }
    return *target;
}

// A register access, or false when the word names a privileged instruction.
bool EmulateRegisterAccess(uint64_t* saved, uint64_t word, uint64_t address) {
    const auto reg = static_cast<unsigned>((word >> kRegShift) & kOpBits);
    switch (static_cast<StubOp>(word & kOpBits)) {
        case StubOp::RegisterLoad:
            // A 32-bit result clears the upper half of the register.
            Saved(saved, reg) = TargetOf(address).read_register(address);
            return true;
        case StubOp::RegisterStore:
            TargetOf(address).write_register(address, static_cast<uint32_t>(Saved(saved, reg)));
            return true;
        case StubOp::RegisterStoreImmediate:
            TargetOf(address).write_register(address, static_cast<uint32_t>(word >> kImmediateShift));
            return true;
    }
    return false;
}

}  // namespace

// Called by the stub with the saved registers, then (above them) the flags,
// the word naming the instruction, the address of a register access and the
// address to return to.
extern "C" void ZetroEmulateSaved(uint64_t* saved) {
    const uint64_t word = saved[kSavedRegisters + 1];
    if (EmulateRegisterAccess(saved, word, saved[kSavedRegisters + 2])) {
        return;
    }
    const auto op = static_cast<PrivilegedOp>(word & kOpBits);
    const auto reg = static_cast<unsigned>((word >> kRegShift) & kOpBits);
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

// The stub, entered with the word naming the instruction at (%rsp), the
// address of a register access at 8(%rsp) and the address to return to above
// them.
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
    leaq 16(%rsp), %rsp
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
    const size_t available = range->end.load(std::memory_order_relaxed) - rip;
    uint64_t word = 0;
    uint64_t address = 0;
    unsigned length = 0;
    if (info->si_code == SI_KERNEL) {
        const std::optional<PrivilegedInstruction> instruction =
            DecodePrivileged(reinterpret_cast<const uint8_t*>(rip), available);
        if (!instruction || instruction->reg == kRegisterRsp) {
            ReportFault(*range, rip, info, false);
            Chain(signal, info, context);
            return;
        }
        word = static_cast<uint64_t>(instruction->op) | static_cast<uint64_t>(instruction->reg) << kRegShift;
        length = instruction->length;
    } else {
        if (WindowOf(reinterpret_cast<uintptr_t>(info->si_addr)) == nullptr) {
            ReportFault(*range, rip, info, false);
            Chain(signal, info, context);
            return;
        }
        const std::optional<RegisterAccessInstruction> access =
            DecodeRegisterAccess(reinterpret_cast<const uint8_t*>(rip), available);
        uint64_t registers[kGeneralRegisters];
        for (unsigned i = 0; i < kGeneralRegisters; ++i) {
            registers[i] = static_cast<uint64_t>(gregs[kGregOf[i]]);
        }
        if (access) {
            address = EffectiveAddress(*access, registers, rip);
        }
        // The access must be the one that faulted, wholly inside the window
        // (a load into rsp cannot be carried out by the stub).
        if (!access || (access->kind == RegisterAccessKind::Load && access->reg == kRegisterRsp) ||
            WindowOf(address) == nullptr || WindowOf(address + sizeof(uint32_t) - 1) != WindowOf(address)) {
            ReportFault(*range, rip, info, true);
            Chain(signal, info, context);
            return;
        }
        const StubOp op = access->kind == RegisterAccessKind::Load    ? StubOp::RegisterLoad
                          : access->kind == RegisterAccessKind::Store ? StubOp::RegisterStore
                                                                      : StubOp::RegisterStoreImmediate;
        word = static_cast<uint64_t>(op) | static_cast<uint64_t>(access->reg) << kRegShift |
               static_cast<uint64_t>(access->immediate) << kImmediateShift;
        length = access->length;
    }
    auto* stack = reinterpret_cast<uint64_t*>(gregs[REG_RSP]) - 3;
    stack[2] = rip + length;
    stack[1] = address;
    stack[0] = word;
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

std::optional<RegisterAccessInstruction> DecodeRegisterAccess(const uint8_t* code, size_t available) {
    size_t at = 0;
    uint8_t rex = 0;
    if (available > at && (code[at] & kRexMask) == kRex) {
        rex = code[at++];
        if ((rex & kRexW) != 0) {
            return std::nullopt;
        }
    }
    if (available <= at + 1) {
        return std::nullopt;
    }
    const uint8_t opcode = code[at++];
    RegisterAccessInstruction access;
    if (opcode == kMovLoad) {
        access.kind = RegisterAccessKind::Load;
    } else if (opcode == kMovStore) {
        access.kind = RegisterAccessKind::Store;
    } else if (opcode == kMovStoreImmediate) {
        access.kind = RegisterAccessKind::StoreImmediate;
    } else {
        return std::nullopt;
    }
    const uint8_t modrm = code[at++];
    const unsigned mod = modrm >> kModShift;
    const unsigned reg = (modrm >> 3) & 7;
    const unsigned rm = modrm & 7;
    if (mod == kModReg || (access.kind == RegisterAccessKind::StoreImmediate && reg != 0)) {
        return std::nullopt;
    }
    access.reg = access.kind == RegisterAccessKind::StoreImmediate ? 0 : reg | ((rex & kRexR) != 0 ? 8u : 0u);
    size_t displacement_size = mod == kModDisp8 ? 1 : mod == kModDisp32 ? 4 : 0;
    if (rm == kRmSib) {
        if (available <= at) {
            return std::nullopt;
        }
        const uint8_t sib = code[at++];
        access.scale = 1u << (sib >> kModShift);
        const unsigned index = ((sib >> 3) & 7) | ((rex & kRexX) != 0 ? 8u : 0u);
        access.index = index == kSibNoIndex ? RegisterAccessInstruction::kNone : static_cast<int>(index);
        if ((sib & 7) == kSibNoBase && mod == 0) {
            access.base = RegisterAccessInstruction::kNone;
            displacement_size = 4;
        } else {
            access.base = static_cast<int>((sib & 7) | ((rex & kRexB) != 0 ? 8u : 0u));
        }
    } else if (rm == kRmDisp32 && mod == 0) {
        access.base = RegisterAccessInstruction::kRip;
        displacement_size = 4;
    } else {
        access.base = static_cast<int>(rm | ((rex & kRexB) != 0 ? 8u : 0u));
    }
    const size_t immediate_size = access.kind == RegisterAccessKind::StoreImmediate ? 4 : 0;
    if (available < at + displacement_size + immediate_size) {
        return std::nullopt;
    }
    if (displacement_size == 1) {
        access.displacement = static_cast<int8_t>(code[at]);
    } else if (displacement_size == 4) {
        int32_t displacement = 0;
        std::memcpy(&displacement, code + at, sizeof(displacement));
        access.displacement = displacement;
    }
    at += displacement_size;
    if (immediate_size != 0) {
        std::memcpy(&access.immediate, code + at, sizeof(access.immediate));
        at += immediate_size;
    }
    access.length = static_cast<unsigned>(at);
    return access;
}

uint64_t EffectiveAddress(const RegisterAccessInstruction& access, const uint64_t (&registers)[16],
                          uint64_t rip) {
    uint64_t address = static_cast<uint64_t>(access.displacement);
    if (access.base == RegisterAccessInstruction::kRip) {
        address += rip + access.length;
    } else if (access.base != RegisterAccessInstruction::kNone) {
        address += registers[access.base];
    }
    if (access.index != RegisterAccessInstruction::kNone) {
        address += registers[access.index] * access.scale;
    }
    return address;
}

EmulatedWindow::EmulatedWindow(const void* begin, size_t size, RegisterWindowTarget& target) {
    std::call_once(g_installed, Install);
    std::lock_guard lock(g_ranges_mutex);
    for (size_t i = 0; i < g_windows.size(); ++i) {
        Window& window = g_windows[i];
        if (window.end.load(std::memory_order_relaxed) == 0) {
            window.target.store(&target, std::memory_order_relaxed);
            window.begin.store(reinterpret_cast<uintptr_t>(begin), std::memory_order_relaxed);
            window.end.store(reinterpret_cast<uintptr_t>(begin) + size, std::memory_order_release);
            slot_ = i;
            return;
        }
    }
    throw std::runtime_error("more than 256 register windows emulated at once");
}

EmulatedWindow::~EmulatedWindow() {
    std::lock_guard lock(g_ranges_mutex);
    g_windows[slot_].end.store(0, std::memory_order_release);
    g_windows[slot_].begin.store(0, std::memory_order_relaxed);
    g_windows[slot_].target.store(nullptr, std::memory_order_relaxed);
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
