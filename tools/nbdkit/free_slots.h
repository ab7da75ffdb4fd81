// The service's free request slots: first in, first out, so that a slot goes
// back to work as late as it can (see DiskService::free_), taken and given
// back without a lock. Every requester of a busy server takes one and gives
// it back once per command, each on its own thread: a mutex there puts the
// requesters to sleep in the kernel and wakes them again, which costs more
// than the command itself.
//
// A bounded ring of cells in the manner of D. Vyukov's queue: each cell
// carries a sequence number that says whether it waits for a put (the
// number is the position that will fill it) or for a take (the position
// plus one), so that a put and a take are one compare-and-swap of their
// position each. A taker that finds the ring empty sleeps until a put.
//
// Thread-safe: any number of threads may put and take at once. The ring
// has room for twice `capacity` items, the most the caller may hold in it:
// a cell whose last taker has moved the position on but not yet let go of
// it (preempted in between, say) holds up only the put that laps it, which
// waits for it.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace zsim::nbd {

template <typename T>
class FreeSlots {
public:
    explicit FreeSlots(size_t capacity)
        : mask_(std::bit_ceil(2 * std::max<size_t>(capacity, 1)) - 1), cells_(new Cell[mask_ + 1]) {
        for (size_t i = 0; i <= mask_; ++i) {
            cells_[i].sequence.store(i, std::memory_order_relaxed);
        }
    }
    FreeSlots(const FreeSlots&) = delete;
    FreeSlots& operator=(const FreeSlots&) = delete;

    // Puts `item` last.
    void put(T item) {
        while (!try_put(item)) {
            std::this_thread::yield();  // the cell's last taker has yet to let go of it
        }
        // Ordered after the put, as the sleeper orders its count before its
        // last look: either it finds the item, or this finds it waiting.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_relaxed) != 0) [[unlikely]] {
            { std::lock_guard lock(mutex_); }
            wake_.notify_one();
        }
    }

    // The oldest item; waits for a put while there is none.
    T take() {
        T item;
        if (try_take(item)) [[likely]] {
            return item;
        }
        std::unique_lock lock(mutex_);
        sleepers_.fetch_add(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        wake_.wait(lock, [&] { return try_take(item); });
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        return item;
    }

    // The oldest item into `item`; false, with `item` untouched, when there is none.
    bool try_take(T& item) {
        size_t position = take_at_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells_[position & mask_];
            const size_t sequence = cell.sequence.load(std::memory_order_acquire);
            const auto ahead = static_cast<std::ptrdiff_t>(sequence - (position + 1));
            if (ahead == 0) {
                if (take_at_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                    item = cell.item;
                    cell.sequence.store(position + mask_ + 1, std::memory_order_release);
                    return true;
                }
            } else if (ahead < 0) {
                return false;  // not yet put: empty
            } else {
                position = take_at_.load(std::memory_order_relaxed);
            }
        }
    }

private:
    bool try_put(const T& item) {
        size_t position = put_at_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells_[position & mask_];
            const size_t sequence = cell.sequence.load(std::memory_order_acquire);
            const auto ahead = static_cast<std::ptrdiff_t>(sequence - position);
            if (ahead == 0) {
                if (put_at_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                    cell.item = item;
                    cell.sequence.store(position + 1, std::memory_order_release);
                    return true;
                }
            } else if (ahead < 0) {
                return false;  // not yet taken
            } else {
                position = put_at_.load(std::memory_order_relaxed);
            }
        }
    }

    struct Cell {
        std::atomic<size_t> sequence{0};
        T item{};
    };
    const size_t mask_;
    const std::unique_ptr<Cell[]> cells_;
    // Apart, so that putters and takers do not share a line.
    alignas(64) std::atomic<size_t> put_at_{0};
    alignas(64) std::atomic<size_t> take_at_{0};
    alignas(64) std::atomic<unsigned> sleepers_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
};

}  // namespace zsim::nbd
