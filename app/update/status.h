// The JSON form of the update status, as the page reads it in the state document: the key
// "state" always, and only the further keys that the state uses.
#pragma once

#include <string>

#include "app/records.h"
#include "core/internal/strictjson/value.h"

namespace elvarin::app::update {

// The statuses the updater sets, each with the fields its state uses.
UpdateStatus Checking();
UpdateStatus Available(std::string version, std::string notes);
UpdateStatus UpToDate(std::string checkedAt);
UpdateStatus Installing(std::string version);
UpdateStatus Failed(std::string version, std::string message);

// "available": version and notes (null when empty); "installing": version; "up_to_date":
// checked_at; "failed": version and message; any other state: the state alone.
strictjson::Value StatusJSON(const UpdateStatus& status);
// The same as compact JSON text.
std::string MarshalJSON(const UpdateStatus& status);

}  // namespace elvarin::app::update
