// The Windows image of the driver on the bench's port driver: its
// registrations name code inside the image and are called on the Microsoft
// convention, while the native build keeps calling its own functions.
//
// Needs build/windows/zetro.sys (or the file ZETRO_DRIVER_IMAGE names);
// skipped without it unless ZETRO_REQUIRE_IMAGE is set.

#include "sim/image/driver_image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "sim/image/ms_abi_services.h"
#include "tests/support/bench_fixture.h"

namespace zsim::image {
namespace {

std::string ImagePath() {
    const char* chosen = std::getenv("ZETRO_DRIVER_IMAGE");
    return chosen != nullptr && *chosen != '\0' ? chosen : ZETRO_DRIVER_IMAGE;
}

class DriverImageTest : public test::BenchTest {
protected:
    void SetUp() override {
        if (!std::ifstream(ImagePath()).good()) {
            if (std::getenv("ZETRO_REQUIRE_IMAGE") != nullptr) {
                FAIL() << "no driver image at " << ImagePath();
            }
            GTEST_SKIP() << "no driver image at " << ImagePath();
        }
        image_ = DriverImage::Load(ImagePath());
    }
    // Goes before the machine: no adapter is made, so nothing calls the image afterwards.
    std::unique_ptr<DriverImage> image_;
};

TEST_F(DriverImageTest, RegistrationsNameImageCodeCalledOnTheMicrosoftConvention) {
    const PeImage& pe = image_->pe();
    EXPECT_EQ(pe.imports().size(), Services().size()) << "the image imports every service the bench lists";
    for (const BoundImport& import : pe.imports()) {
        EXPECT_EQ(import.address, MsAbiService(import.module, import.name)) << import.name;
    }
    port().use_driver(image_->code());
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    const std::vector<Registration> registrations = port().registrations();
    ASSERT_EQ(registrations.size(), 3u);
    for (const Registration& registration : registrations) {
        EXPECT_EQ(registration.calls, &MsAbiEntryPoints());
        const HW_INITIALIZATION_DATA& data = registration.data;
        for (const void* routine :
             {reinterpret_cast<const void*>(data.HwInitialize), reinterpret_cast<const void*>(data.HwStartIo),
              reinterpret_cast<const void*>(data.HwInterrupt),
              reinterpret_cast<const void*>(data.HwFindAdapter),
              reinterpret_cast<const void*>(data.HwResetBus),
              reinterpret_cast<const void*>(data.HwAdapterControl),
              reinterpret_cast<const void*>(data.HwBuildIo)}) {
            EXPECT_TRUE(pe.contains(routine)) << routine;
        }
        EXPECT_TRUE(pe.contains(data.VendorId));
    }
    EXPECT_EQ(registrations[0].vendor_id, "1AB6");
    EXPECT_EQ(registrations[2].device_id, "babe");
    EXPECT_EQ(trace().text(), "->DriverEntry Enter...\n->DriverEntry Leave...\n");
}

TEST_F(DriverImageTest, NativeBuildStillRegistersItsOwnFunctions) {
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    for (const Registration& registration : port().registrations()) {
        EXPECT_EQ(registration.calls, &NativeEntryPoints());
        EXPECT_FALSE(image_->pe().contains(reinterpret_cast<const void*>(registration.data.HwStartIo)));
    }
}

}  // namespace
}  // namespace zsim::image
