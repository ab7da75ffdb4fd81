/*
 * Looks the switch up in the environment once and answers every later call from the stored result.
 */
#include "sim/fast_paths.h"

#include <cstdlib>
#include <cstring>

namespace zsim {

// The static's initialiser runs once, even when several threads ask first together.
bool FastPaths() {
    static const bool on = [] {
        const char* slow = std::getenv("ZETRO_SLOW_PATHS");
        return slow == nullptr || *slow == '\0' || std::strcmp(slow, "0") == 0;
    }();
    return on;
}

}  // namespace zsim
