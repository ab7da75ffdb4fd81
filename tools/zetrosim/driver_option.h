// `--driver PATH` (or `--driver=PATH`), an option of every command: the
// machines of this run load the Windows image at PATH instead of the driver
// built into zetrosim. main() takes the option out of the arguments before
// the command parses the rest.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/image/driver_image.h"

namespace zsim::cli {

// Removes the option from `args` and loads the image it names. Returns the
// one-line message for a missing value or an image the bench refuses.
std::optional<std::string> TakeDriverOption(std::vector<std::string>& args);

// The image the machines of this run load; null for the built-in driver.
std::shared_ptr<const image::DriverImage> DriverImageInUse();

// "--driver PATH" as a shell reads it back, for a line that replays the
// run; empty for the built-in driver.
std::string DriverOptionInUse();

// `word` as one word of a shell command line: as it is when it needs no
// quoting, else in single quotes.
std::string ShellWord(const std::string& word);

}  // namespace zsim::cli
