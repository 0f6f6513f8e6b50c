/*
 * Builds the store's malformed-file and I/O errors so that the reason or errno can be read back
 * from the error value, without parsing the sentence.
 */
#include "core/vault/errors.h"

#include <cstring>

namespace elvarin::vault {

Error MalformedError(std::string_view reason) {
  std::string text = "The vault file is not a valid Elvarin vault (";
  text.append(reason);
  text.append(").");
  return Error(ErrMalformed, std::move(text)).WithDetail(std::string(reason));
}

std::string MalformedReason(const Error& err) {
  const Error* e = Find(err, ErrMalformed);
  return e ? e->detail() : std::string();
}

Error IOError(Error cause) {
  return Error::Wrap(ErrIO, "Could not read or write the vault file: %v", std::move(cause));
}

Error IOErrorFromErrno(int err, std::string_view what) {
  std::string text(what);
  text.append(": ");
  text.append(std::strerror(err));
  // The errno sits on the inner error, one level below the ErrIO wrap.
  return IOError(Error(std::move(text)).WithCode(err));
}

}  // namespace elvarin::vault
