// A device behind a mapped register range: the bench's port driver sends
// every 32-bit register access of the driver here, lets the device run when
// virtual time moves on, and delivers the device's interrupt while its line
// is asserted.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace zsim {

class PhysicalMemory;
class VirtualClock;

// Where a device reports what real hardware would reject or misbehave on.
class ViolationSink {
public:
    virtual ~ViolationSink() = default;
    // `rule` names the rule broken, `detail` says what was seen.
    virtual void violation(const std::string& rule, const std::string& detail) = 0;
};

class RegisterDevice {
public:
    virtual ~RegisterDevice() = default;

    // Size of the register range the device decodes.
    virtual uint32_t register_window() const = 0;

    // One 32-bit access at `offset` from the start of the range.
    virtual uint32_t read32(uint32_t offset) = 0;
    virtual void write32(uint32_t offset, uint32_t value) = 0;

    // Any access that is not 32 bits wide (the port driver reports those; a
    // 32-bit-only device never sees them).
    virtual void bad_width_access(uint32_t offset, unsigned width_bytes, bool is_write) = 0;

    // Virtual time has reached `now_ns`: do whatever work is due.
    virtual void advance(uint64_t now_ns) { (void)now_ns; }

    // False when advance(now_ns) would have nothing to do: the port driver
    // then leaves the device alone. Called without any lock, on every 500 us
    // of every busy wait; a device that cannot tell cheaply answers true.
    virtual bool wants_advance(uint64_t now_ns) const {
        (void)now_ns;
        return true;
    }

    // The level-sensitive interrupt line.
    virtual bool interrupt_asserted() const { return false; }

    // The same line as a flag the device keeps current at every change, for
    // a port driver that polls it without a call; null when the device keeps
    // none (interrupt_asserted() then answers). Asked once, when the adapter
    // is made: the flag lives as long as the device, and reading it needs no
    // lock of the device's.
    virtual const std::atomic<bool>* interrupt_line() const { return nullptr; }

    // True when the device serialises every call into it with a lock of its
    // own: the port driver then calls it without taking its device lock.
    // Asked once, when the adapter is made.
    virtual bool serialises_calls() const { return false; }

    // Carries out what posting writes of the calling thread inside a
    // PostingScope (below) left queued; see there.
    virtual void run_posted() {}
    // Whether the port driver opens PostingScopes for the device from now
    // on: a device need not look for one while it does not. Set while no
    // request runs.
    virtual void set_posting_scopes(bool used) { (void)used; }
};

// A doorbell rung from inside the miniport's HwStartIo. On the hardware the
// write that posts a command only queues it: the controller fetches the
// command and carries it out on its own, while the host goes on, its
// start-I/O lock let go. While a scope is open on a thread, a device may do
// the same with the posting writes of that thread: queue them, to be carried
// out by finish() (run_posted), which the caller makes once it has let go
// of its locks. A device that does so waits for what is queued before any
// access that would change how it is carried out.
class PostingScope {
public:
    // `device` may be null: nothing is queued.
    explicit PostingScope(RegisterDevice* device) : device_(device), outer_(tls_device) {
        tls_device = device;
    }
    // Closes the scope and carries out what it queued.
    void finish() {
        tls_device = outer_;
        if (device_ != nullptr) device_->run_posted();
        finished_ = true;
    }
    // Left by an exception: what was queued is carried out all the same, or
    // the device would wait for it for ever. A second exception from there
    // would end the process: the first one is the one that goes on.
    ~PostingScope() {
        if (finished_) return;
        try {
            finish();
        } catch (...) {
        }
    }
    PostingScope(const PostingScope&) = delete;
    PostingScope& operator=(const PostingScope&) = delete;
    // Whether a posting write by the calling thread to `device` may be queued.
    static bool open_for(const RegisterDevice* device) { return device != nullptr && tls_device == device; }

private:
    static inline thread_local constinit RegisterDevice* tls_device = nullptr;
    RegisterDevice* const device_;
    RegisterDevice* const outer_;
    bool finished_ = false;
};

}  // namespace zsim
