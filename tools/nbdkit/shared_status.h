// An exit status that a forked process raises and the process that forked
// it sees: one shared anonymous page, mapped before the fork. nbdkit --run
// forks the server from the process that runs the command and exits with
// the command's status; the server raises the status it must end with (a
// verifier violation, a failed write of its trace), so that the other
// process can end with it too.
#pragma once

#include <sys/mman.h>

#include <atomic>

namespace zsim::nbd {

class SharedStatus {
public:
    // False when the page could not be mapped; the status then stays 0.
    bool map() {
        if (status_ != nullptr) return true;
        void* page = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) return false;
        status_ = new (page) std::atomic<int>(0);
        return true;
    }
    // The larger status stays: a violation (3) outranks a failed write (1).
    void raise(int status) {
        if (status_ == nullptr) return;
        int held = status_->load(std::memory_order_acquire);
        while (held < status && !status_->compare_exchange_weak(held, status, std::memory_order_acq_rel)) {
        }
    }
    int status() const { return status_ == nullptr ? 0 : status_->load(std::memory_order_acquire); }

private:
    static_assert(std::atomic<int>::is_always_lock_free, "shared between processes");
    std::atomic<int>* status_ = nullptr;  // the mapping lives as long as the process
};

}  // namespace zsim::nbd
