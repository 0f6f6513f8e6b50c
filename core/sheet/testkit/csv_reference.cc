/*
 * Feeds each byte to csvStep and acts on the state that comes back: state 5 closes a field, 6 or 7
 * on a consumed byte closes the record. A byte marked for reprocessing is offered again in the new
 * state.
 */
#include "core/sheet/testkit/csv_reference.h"

#include "core/sheet/csv.h"

namespace elvarin::sheet::testkit {

std::vector<std::vector<std::string>> ReferenceRecords(std::string_view text, std::uint8_t delimiter) {
  std::vector<std::vector<std::string>> out;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  int state = 0;
  std::string field;
  std::vector<std::string> record;
  std::size_t i = 0;
  while (i < text.size()) {
    CsvStep st = csvStep(state, static_cast<std::uint8_t>(text[i]), delimiter);
    state = st.next;
    if (st.action == kAppend) field.push_back(text[i]);
    if (st.action != kReprocess) ++i;
    if (state == 5) {
      record.push_back(std::move(field));
      field.clear();
    } else if ((state == 6 || state == 7) && st.action == kConsume) {
      record.push_back(std::move(field));
      field.clear();
      out.push_back(std::move(record));
      record.clear();
    }
  }
  // Text that stops inside a record still gives that record; empty text stays in state 0 and gives
  // none.
  if (state != 0 && state != 6 && state != 7) {
    record.push_back(std::move(field));
    out.push_back(std::move(record));
  }
  return out;
}

}  // namespace elvarin::sheet::testkit
