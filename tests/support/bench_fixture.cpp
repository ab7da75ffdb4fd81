// The shared bench fixture.

#include "tests/support/bench_fixture.h"

#include <cstdlib>
#include <memory>

#include "sim/image/driver_image.h"
#include "sim/native/native_driver.h"

namespace zsim::test {

char kFakeDriverObject[16];
char kFakeRegistryPath[16];

namespace {

// ADD_FAILURE is non-fatal, so the test runs on after a violation and later ones are reported too.
void FailOnViolation(const std::string& rule, const std::string& detail) {
    ADD_FAILURE() << "verifier: " << rule << ": " << detail;
}

// With ZETRO_TEST_ON_IMAGE naming a Windows image of the driver, the tests
// load it instead of the native build: one image for the whole program, kept
// until it ends, since adapters of every test may call it.
const image::DriverImage* TestImage() {
    // The initializer runs once, on the first call, even with several threads calling. The
    // variable is read only then, and a null result is kept as well: unset or empty means the
    // native build for the whole run.
    static const std::unique_ptr<image::DriverImage> image = [] {
        const char* path = std::getenv("ZETRO_TEST_ON_IMAGE");
        return path != nullptr && *path != '\0' ? image::DriverImage::Load(path) : nullptr;
    }();
    return image.get();
}

}  // namespace

PciConfigSpace::Image ControllerConfigImage(uint16_t vendor, uint16_t device, uint32_t bar0,
                                            uint8_t interrupt_line) {
    return PciConfigSpace::type0_header(vendor, device, bar0, interrupt_line);
}

BenchTest::BenchTest() {
    machine_.verifier().set_handler(FailOnViolation);
    port().use_driver(NativeDriver());
}

BenchTest::~BenchTest() = default;

NTSTATUS BenchTest::LoadDriver(void* driver_object, void* registry_path) {
    // Replaces the native driver chosen in the constructor, so it has to come before load_driver.
    if (const image::DriverImage* image = TestImage()) {
        port().use_driver(image->code());
    }
    return port().load_driver(driver_object, registry_path);
}

Adapter& BenchTest::OfferAdapter(AdapterOptions options) {
    const PciLocation where{options.bus, options.pci_device, options.pci_function};
    // A function the test has already placed at this location keeps its own config space; only an
    // empty location gets the default one.
    if (!machine_.pci().present(where)) {
        machine_.pci().add_function(where, ControllerConfigImage());
    }
    return port().add_adapter(std::move(options));
}

// Reports go to the list instead of failing the test. The temporary handler holds references to
// seen and seen_mutex, so the previous one must be back before this returns.
std::vector<Violation> BenchTest::CaptureViolations(const std::function<void()>& action) {
    std::vector<Violation> seen;
    std::mutex seen_mutex;
    Verifier::Handler previous =
        verifier().set_handler([&](const std::string& rule, const std::string& detail) {
            std::lock_guard lock(seen_mutex);
            seen.push_back({rule, detail});
        });
    action();
    verifier().set_handler(std::move(previous));
    return seen;
}

// Repeats of the expected rule are fine, any other rule fails the test. Expecting "a" with reports
// a, a, b gives one failure, for b, and returns all three.
std::vector<Violation> BenchTest::ExpectViolation(const std::string& rule,
                                                  const std::function<void()>& action) {
    std::vector<Violation> seen = CaptureViolations(action);
    bool found = false;
    for (const Violation& violation : seen) {
        if (violation.rule == rule) {
            found = true;
        } else {
            ADD_FAILURE() << "unexpected violation: " << violation.rule << ": " << violation.detail;
        }
    }
    EXPECT_TRUE(found) << "expected a violation of \"" << rule << "\"";
    return seen;
}

}  // namespace zsim::test
