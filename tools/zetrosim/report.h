// The report of `zetrosim run`, as text in the style of fio and as JSON.
#pragma once

#include <cstdio>
#include <string>

#include "tools/zetrosim/life.h"

namespace zsim::cli {

void WriteTextReport(const RunReport& report, FILE* out);
void WritePhaseReport(const PhaseStats& phase, FILE* out);
std::string JsonReport(const RunReport& report);
// A JSON string literal for `text`.
std::string JsonString(const std::string& text);

}  // namespace zsim::cli
