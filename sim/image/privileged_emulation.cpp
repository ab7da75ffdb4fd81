// The SIGSEGV handler runs on the faulting thread, synchronously, at an
// instruction of the image: the interrupted code is the image's, never the
// bench's, so the handler may call the bench's services (which lock, format
// and allocate) as the instruction's own call would have.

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

// gregs index of each general register by its number in the instruction set.
constexpr int kGregOf[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                             REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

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

void Emulate(const PrivilegedInstruction& instruction, greg_t* gregs) {
    greg_t& reg = gregs[kGregOf[instruction.reg]];
    switch (instruction.op) {
        case PrivilegedOp::ReadCr8:
            reg = static_cast<greg_t>(KeGetCurrentIrql());
            break;
        case PrivilegedOp::WriteCr8: {
            const auto level = static_cast<KIRQL>(static_cast<uint64_t>(reg) & kIrqlMask);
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
            const uintptr_t port = static_cast<uint64_t>(gregs[REG_RDX]) & kPortMask;
            // A 32-bit result clears the upper half of rax.
            gregs[REG_RAX] = static_cast<greg_t>(READ_PORT_ULONG(reinterpret_cast<PULONG>(port)));
            break;
        }
        case PrivilegedOp::OutDword: {
            const uintptr_t port = static_cast<uint64_t>(gregs[REG_RDX]) & kPortMask;
            WRITE_PORT_ULONG(reinterpret_cast<PULONG>(port), static_cast<ULONG>(gregs[REG_RAX]));
            break;
        }
    }
}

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
    if (!instruction) {
        ReportFault(*range, rip, info);
        Chain(signal, info, context);
        return;
    }
    Emulate(*instruction, gregs);
    gregs[REG_RIP] = static_cast<greg_t>(rip + instruction->length);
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
