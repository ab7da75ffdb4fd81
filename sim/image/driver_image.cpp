/*
 * Maps the driver file with its imports bound through MsAbiService, and pairs its entry point with
 * the caller that uses the Microsoft convention.
 */
#include "sim/image/driver_image.h"

#include "sim/image/ms_abi_services.h"

namespace zsim::image {

std::unique_ptr<DriverImage> DriverImage::Load(const std::string& path) {
    std::unique_ptr<PeImage> pe = PeImage::Load(path, MsAbiService);
    return std::unique_ptr<DriverImage>(new DriverImage(std::move(pe)));
}

// pe_ must be declared before emulated_, whose initializer reads it.
DriverImage::DriverImage(std::unique_ptr<PeImage> pe)
    : pe_(std::move(pe)), emulated_(pe_->base(), pe_->size(), pe_->label()) {}

DriverCode DriverImage::code() const {
    return DriverCode{reinterpret_cast<PDRIVER_ENTRY>(pe_->entry_point()), &MsAbiEntryPoints()};
}

}  // namespace zsim::image
