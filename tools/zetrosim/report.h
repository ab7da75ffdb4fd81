// The report of `zetrosim run`, as text in the style of fio and as JSON.
#pragma once

#include <cstdio>
#include <string>

#include "tools/zetrosim/life.h"

namespace zsim::cli {

void WriteTextReport(const RunReport& report, FILE* out);
void WritePhaseReport(const PhaseStats& phase, const RunOptions& options, FILE* out);
// The options echo, a phase, as JSON objects.
std::string JsonOptions(const RunOptions& options);
std::string JsonPhase(const PhaseStats& phase, const RunOptions& options);
std::string JsonReport(const RunReport& report);
// Names of a sense key and of an additional sense code and qualifier.
const char* SenseKeyName(uint8_t key);
const char* AscName(uint8_t asc, uint8_t ascq);
// A JSON string literal for `text`.
std::string JsonString(const std::string& text);

}  // namespace zsim::cli
