// Two threads write one plain variable many times without synchronisation:
// an instrumented build must report the race.
#include <cstdio>
#include <thread>

static int shared_counter;

static void Bump() {
    for (int i = 0; i < 100000; ++i) {
        shared_counter += 1;
    }
}

int main() {
    std::thread other(Bump);
    Bump();
    other.join();
    std::printf("not instrumented: %d\n", shared_counter);
    return 0;
}
