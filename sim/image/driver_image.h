// A Windows build of the driver (zetro.sys) made ready for the bench's port
// driver: the image mapped with its imports bound to the services on the
// Microsoft convention, its privileged instructions emulated, and the
// DriverCode that makes the port driver call it on that convention.
//
//   auto image = image::DriverImage::Load("build/windows/zetro.sys");
//   machine.port().use_driver(image->code());
//   machine.port().load_driver(object, path);  // the image's DriverEntry
//
// The image must outlive every adapter whose registration came from it.
#pragma once

#include <memory>
#include <string>

#include "sim/entry_point_caller.h"
#include "sim/image/pe_image.h"
#include "sim/image/privileged_emulation.h"

namespace zsim::image {

class DriverImage {
public:
    // Throws ImageError when the file is no driver image the bench can run.
    static std::unique_ptr<DriverImage> Load(const std::string& path);

    DriverCode code() const;
    const PeImage& pe() const { return *pe_; }

private:
    explicit DriverImage(std::unique_ptr<PeImage> pe);

    std::unique_ptr<PeImage> pe_;
    EmulatedRange emulated_;
};

}  // namespace zsim::image
