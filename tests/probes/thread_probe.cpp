// Two threads write one plain variable many times without synchronisation:
// an instrumented build must report the race. The variable is volatile, so
// that every one of the writes stays a memory access (an optimised loop of
// plain additions becomes one addition), and both threads start their loops
// together: the accesses overlap in time as well as in order.
#include <atomic>
#include <cstdio>
#include <thread>

static volatile int shared_counter;
static std::atomic<int> ready{0};

static void Bump() {
    ready.fetch_add(1, std::memory_order_relaxed);
    while (ready.load(std::memory_order_relaxed) < 2) {
    }
    for (int i = 0; i < 100000; ++i) {
        shared_counter = shared_counter + 1;
    }
}

int main() {
    std::thread other(Bump);
    Bump();
    other.join();
    std::printf("not instrumented: %d\n", shared_counter);
    return 0;
}
