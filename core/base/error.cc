/*
 * Builds error messages and cause chains: Wrap puts the cause's text into the new message and
 * keeps the cause, so Find can later walk from the outer error inward.
 */
#include "core/base/error.h"

namespace elvarin {

std::string FormatV(std::string_view format, std::string_view text) {
  std::string out;
  out.reserve(format.size() + text.size());
  for (std::size_t i = 0; i < format.size(); ++i) {
    // Inserted text is not scanned again, so a "%v" inside it stays. A "%" at the very end is
    // copied.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'v') {
      out.append(text);
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

Error Error::Wrap(const ErrorKind& kind, std::string_view format, Error cause) {
  // Reads the cause's message before the next line moves the cause away.
  Error err(kind, FormatV(format, cause.message()));
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

const Error* Find(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (&e->kind() == &kind) return e;
  }
  return nullptr;
}

bool Is(const Error& err, const ErrorKind& kind) { return Find(err, kind) != nullptr; }

}  // namespace elvarin
