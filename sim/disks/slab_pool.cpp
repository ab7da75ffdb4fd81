#include "sim/disks/slab_pool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/disks/chunk_table.h"

namespace zsim {

namespace {

constexpr size_t kPageBytes = 4096;

struct Pool {
    std::mutex mutex;
    std::condition_variable wanted;  // a slab was taken, or one given back made room
    std::vector<void*> ready;
    unsigned making = 0;            // slabs the makers are making now
    bool started = false;           // the makers run (again, in a forked child, once asked)
    bool refused = false;           // the last make was refused: wait for a take before trying again
    bool stopping = false;          // the program or library is going: no maker runs again
    std::vector<pthread_t> makers;  // to join when stopping
};

// Never destroyed, so that a disk destroyed late still gives its slabs back;
// its makers are stopped and joined before the code they run goes
// (Stopper, below).
Pool& ThePool();

// Touches every page of a slab just made, so that the kernel (and a virtual
// machine's host) backs it now, off the request path. A slab the kernel made
// one huge page faults in at its first touch.
void Touch(void* slab) {
    auto* bytes = static_cast<volatile unsigned char*>(slab);
    for (size_t at = 0; at < SlabPool::kSlabBytes; at += kPageBytes) bytes[at] = 0;
}

void Make(Pool& pool) {
    std::unique_lock lock(pool.mutex);
    for (;;) {
        pool.wanted.wait(lock, [&] {
            return pool.stopping ||
                   (!pool.refused && pool.ready.size() + pool.making < SlabPool::kReadySlabs);
        });
        if (pool.stopping) return;
        ++pool.making;
        lock.unlock();
        void* slab = SlabPool::make();
        if (slab != nullptr) Touch(slab);
        lock.lock();
        --pool.making;
        if (slab == nullptr) {
            pool.refused = true;  // the limit, or the host: tried again after the next take
        } else if (pool.ready.size() < SlabPool::kReadySlabs) {
            pool.ready.push_back(slab);
        } else {
            lock.unlock();
            std::free(slab);
            DiskMemory::give_back(SlabPool::kSlabBytes);
            lock.lock();
        }
    }
}

// A fork copies the pool without its makers: the child starts its own when
// it first takes a slab. The lock is held across the fork, so that the
// child's copy of the pool is whole.
void BeforeFork() {
    ThePool().mutex.lock();
}
void AfterForkInParent() {
    ThePool().mutex.unlock();
}
void AfterForkInChild() {
    Pool& pool = ThePool();
    pool.started = false;
    pool.making = 0;
    pool.makers.clear();  // the parent's, not this process's
    pool.mutex.unlock();
}

// The processors this process may run on (taskset, a container's CPU set),
// not every processor online, which is what hardware_concurrency() counts.
unsigned UsableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::thread::hardware_concurrency();
}

void* RunMaker(void* pool) {
    Make(*static_cast<Pool*>(pool));
    return nullptr;
}

// At the program's exit, or when the library that holds this code is
// unloaded (the NBD plugin's), the makers stop and are joined: none may be
// left running code that is going away.
struct Stopper {
    ~Stopper() {
        Pool& pool = ThePool();
        std::vector<pthread_t> makers;
        {
            std::lock_guard lock(pool.mutex);
            pool.stopping = true;
            makers.swap(pool.makers);
        }
        pool.wanted.notify_all();
        for (pthread_t maker : makers) pthread_join(maker, nullptr);
    }
};
Stopper g_stopper;

Pool& ThePool() {
    static Pool* const pool = [] {
        auto* made = new Pool;
        pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
        return made;
    }();
    return *pool;
}

}  // namespace

void* SlabPool::make() {
    if (!DiskMemory::take(kSlabBytes)) return nullptr;
    void* slab = std::aligned_alloc(kSlabBytes, kSlabBytes);
    if (slab == nullptr) {
        DiskMemory::give_back(kSlabBytes);
        return nullptr;
    }
    // Only a hint: without huge pages the slab works the same.
    madvise(slab, kSlabBytes, MADV_HUGEPAGE);
    return slab;
}

void* SlabPool::take() {
    Pool& pool = ThePool();
    void* slab = nullptr;
    {
        std::lock_guard lock(pool.mutex);
        if (!pool.started && !pool.stopping) {
            pool.started = true;
            // One core is left to the disks' own writes. Without threads
            // (the host refuses one) every slab is made here.
            const unsigned cores = UsableCores();
            const unsigned makers = std::clamp(cores > 1 ? cores - 1 : 1u, 1u, kMakers);
            pool.makers.reserve(makers);  // so that every maker made is kept, to be joined
            for (unsigned i = 0; i < makers; ++i) {
                pthread_t maker;
                if (pthread_create(&maker, nullptr, RunMaker, &pool) != 0) break;
                pool.makers.push_back(maker);
            }
        }
        if (!pool.ready.empty()) {
            slab = pool.ready.back();
            pool.ready.pop_back();
        }
        pool.refused = false;
    }
    pool.wanted.notify_all();
    return slab != nullptr ? slab : make();
}

void SlabPool::give_back(void* slab) {
    Pool& pool = ThePool();
    {
        std::lock_guard lock(pool.mutex);
        if (pool.ready.size() < kReadySlabs) {
            pool.ready.push_back(slab);
            return;
        }
    }
    std::free(slab);
    DiskMemory::give_back(kSlabBytes);
}

bool SlabPool::release_one() {
    Pool& pool = ThePool();
    void* slab = nullptr;
    {
        std::lock_guard lock(pool.mutex);
        pool.refused = true;
        if (pool.ready.empty()) return false;
        slab = pool.ready.back();
        pool.ready.pop_back();
    }
    std::free(slab);
    DiskMemory::give_back(kSlabBytes);
    return true;
}

size_t SlabPool::ready() {
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mutex);
    return pool.ready.size();
}

}  // namespace zsim
