// Two threads write one plain variable without synchronisation: an
// instrumented build must report the race.
#include <cstdio>
#include <thread>

static int shared_counter;

int main() {
    std::thread other([] { shared_counter += 1; });
    shared_counter += 1;
    other.join();
    std::printf("not instrumented: %d\n", shared_counter);
    return 0;
}
