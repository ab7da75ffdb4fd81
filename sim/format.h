// printf-style formatting into a std::string, for the bench's messages.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace zsim {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zsim
