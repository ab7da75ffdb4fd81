// A flag that a forked process raises and the process that forked it sees:
// one shared anonymous page, mapped before the fork. nbdkit --run forks the
// server from the process that runs the command and exits with the
// command's status; the server raises the flag at its first verifier
// violation, so that the other process can end with the server's status too.
#pragma once

#include <sys/mman.h>

#include <atomic>

namespace zsim::nbd {

class SharedFlag {
public:
    // False when the page could not be mapped; the flag then stays down.
    bool map() {
        if (flag_ != nullptr) return true;
        void* page = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                          -1, 0);
        if (page == MAP_FAILED) return false;
        flag_ = new (page) std::atomic<int>(0);
        return true;
    }
    void raise() {
        if (flag_ != nullptr) flag_->store(1, std::memory_order_release);
    }
    bool raised() const { return flag_ != nullptr && flag_->load(std::memory_order_acquire) != 0; }

private:
    static_assert(std::atomic<int>::is_always_lock_free, "shared between processes");
    std::atomic<int>* flag_ = nullptr;  // the mapping lives as long as the process
};

}  // namespace zsim::nbd
