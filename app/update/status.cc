/*
 * Builds the update statuses and writes them as JSON. Each builder starts from of() and fills just
 * the fields its state uses; StatusJSON then picks the keys by the state's text, and MarshalJSON
 * turns that value into a string. The state words therefore have to match between the builders and
 * StatusJSON.
 */
#include "app/update/status.h"

#include "core/internal/strictjson/writer.h"

namespace elvarin::app::update {

namespace {
UpdateStatus of(std::string state) {
  UpdateStatus s;
  s.state = std::move(state);
  return s;
}
}  // namespace

UpdateStatus Checking() { return of("checking"); }
UpdateStatus Available(std::string version, std::string notes) {
  UpdateStatus s = of("available");
  s.version = std::move(version);
  s.notes = std::move(notes);
  return s;
}
UpdateStatus UpToDate(std::string checkedAt) {
  UpdateStatus s = of("up_to_date");
  s.checked_at = std::move(checkedAt);
  return s;
}
UpdateStatus Installing(std::string version) {
  UpdateStatus s = of("installing");
  s.version = std::move(version);
  return s;
}
UpdateStatus Failed(std::string version, std::string message) {
  UpdateStatus s = of("failed");
  s.version = std::move(version);
  s.message = std::move(message);
  return s;
}

strictjson::Value StatusJSON(const UpdateStatus& s) {
  using strictjson::Value;
  Value v = Value::Object();
  v.Set("state", Value::String(s.state));
  // A state without a branch here, such as "checking", gets no further keys, even if other fields
  // are filled. A new state with fields of its own needs a branch.
  if (s.state == "available") {
    v.Set("version", Value::String(s.version));
    // The key stays present with null when there are no notes.
    v.Set("notes", s.notes.empty() ? Value() : Value::String(s.notes));
  } else if (s.state == "installing") {
    v.Set("version", Value::String(s.version));
  } else if (s.state == "up_to_date") {
    v.Set("checked_at", Value::String(s.checked_at));
  } else if (s.state == "failed") {
    v.Set("version", Value::String(s.version));
    v.Set("message", Value::String(s.message));
  }
  return v;
}

std::string MarshalJSON(const UpdateStatus& s) {
  // Texts here come from the manifest's reader or are the program's own, so they are UTF-8;
  // a stray byte is written as U+FFFD rather than losing the whole status.
  strictjson::WriteOptions o;
  o.invalid_utf8 = strictjson::InvalidUTF8::kReplace;
  auto text = strictjson::WriteValue(StatusJSON(s), o);
  // If writing fails, the caller still gets valid JSON with a state.
  return text ? *text : std::string(R"({"state":"unknown"})");
}

}  // namespace elvarin::app::update
