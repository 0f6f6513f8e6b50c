#include "app/masterpw_rules.h"

#include "core/vault/errors.h"
#include "core/vault/text.h"

namespace elvarin::app {

// Interim rules until the strength estimator is in the tree: the length floor of the vault.
Status RequireMasterPassword(std::string_view password) {
  if (password.empty()) {
    return Fail(Error(std::string("Type a master password, or press “Suggest a strong passphrase for me.”")));
  }
  if (vault::text::CountRunes(password) < static_cast<std::size_t>(vault::kMinPasswordLength)) {
    return Fail(vault::Fixed(vault::ErrPasswordTooShort));
  }
  return Ok();
}

}  // namespace elvarin::app
