// Reads one byte past a heap block: an instrumented build must report it.
#include <cstdio>
#include <cstdlib>

int main(int argc, char**) {
    volatile char* block = static_cast<char*>(std::malloc(16));
    int value = block[16 + argc - 1];
    std::printf("not instrumented: read %d\n", value);
    std::free(const_cast<char*>(block));
    return 0;
}
