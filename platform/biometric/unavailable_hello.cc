// Linux has no system biometric signing key of the kind the unlock key is sealed with, so
// the facility is reported as not available and every operation answers so.
#include "platform/biometric/hello.h"

namespace elvarin::platform::biometric {
namespace {

class UnavailableHello final : public Hello {
 public:
  bool Present() override { return false; }
  Result<bool> Supported() override { return false; }
  Result<std::unique_ptr<Key>> Credential(std::string_view, bool) override {
    return Fail(ErrNotAvailable, kNotAvailableText);
  }
  // There is never a key to delete here.
  Status Remove(std::string_view) override { return Ok(); }
};

}  // namespace

std::unique_ptr<Hello> NewPlatformHello() { return std::make_unique<UnavailableHello>(); }

}  // namespace elvarin::platform::biometric
