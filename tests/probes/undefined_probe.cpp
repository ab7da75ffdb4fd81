// Overflows a signed integer taken from the command line: an instrumented
// build must report it.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    int value = argc > 1 ? std::atoi(argv[1]) : 2147483647;
    value += 1;
    std::printf("not instrumented: %d\n", value);
    return 0;
}
