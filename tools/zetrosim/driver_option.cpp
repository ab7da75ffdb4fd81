/*
 * Picks out the command line's driver image, loads it and holds it for the rest of the process.
 * TakeDriverOption strips the option from the arguments, then stores the image and its path in two
 * function-local statics that the queries read later. Until a load has succeeded the queries
 * answer null and an empty string, so it has to run before a machine is built or a replay line is
 * printed.
 */
#include "tools/zetrosim/driver_option.h"

#include <cstdio>

namespace zsim::cli {

namespace {

constexpr char kOption[] = "--driver";

std::shared_ptr<const image::DriverImage>& InUse() {
    static std::shared_ptr<const image::DriverImage> image;
    return image;
}

std::string& PathInUse() {
    static std::string path;
    return path;
}

}  // namespace

std::optional<std::string> TakeDriverOption(std::vector<std::string>& args) {
    std::optional<std::string> path;
    for (size_t i = 0; i < args.size();) {
        const std::string& arg = args[i];
        if (path && (arg == kOption || arg.rfind(std::string(kOption) + "=", 0) == 0)) {
            return std::string("--driver is given twice; give one driver image");
        }
        if (arg == kOption) {
            if (i + 1 == args.size()) {
                return std::string("--driver needs the path of a driver image (zetro.sys)");
            }
            path = args[i + 1];
            // The index stays put after an erase, since the next argument has moved into this
            // position.
            args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        } else if (arg.rfind(std::string(kOption) + "=", 0) == 0) {
            // sizeof counts the terminating NUL, which stands in for the "=": 9 characters go, and
            // "--driver=a.sys" leaves "a.sys".
            path = arg.substr(sizeof(kOption));
            args.erase(args.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
    if (!path) {
        return std::nullopt;
    }
    try {
        InUse() = image::DriverImage::Load(*path);
        PathInUse() = *path;
    } catch (const image::ImageError& error) {
        return std::string("--driver: ") + error.what();
    }
    const image::PeImage& pe = InUse()->pe();
    std::fprintf(stderr, "zetrosim: driver image %s: %zu imports bound, %zu relocations applied\n",
                 pe.label().c_str(), pe.imports().size(), pe.relocations_applied());
    return std::nullopt;
}

std::shared_ptr<const image::DriverImage> DriverImageInUse() {
    return InUse();
}

std::string DriverOptionInUse() {
    if (!InUse()) {
        return {};
    }
    return "--driver " + ShellWord(PathInUse());
}

std::string ShellWord(const std::string& word) {
    // An empty word would pass the character test and vanish from the line, so it is quoted as ''.
    if (!word.empty() &&
        word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                               "@%+=:,./_-") == std::string::npos) {
        return word;
    }
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

}  // namespace zsim::cli
