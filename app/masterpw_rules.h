// The master-password rules as the core applies them when a vault is made or its password
// changed: no error when the rules accept the password, else the refusal sentence.
#pragma once

#include <string_view>

#include "core/base/error.h"

namespace elvarin::app {

Status RequireMasterPassword(std::string_view password);

}  // namespace elvarin::app
