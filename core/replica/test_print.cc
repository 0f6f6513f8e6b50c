// Readable failure output for replicated values in tests (test data only, never real secrets).
#include <ostream>

#include "core/replica/record.h"

namespace elvarin::replica {

void PrintTo(const Value& v, std::ostream* os) {
  auto j = EncodeValue(v);
  *os << (j ? std::string(j->view()) : std::string("<unwritable>"));
}

}  // namespace elvarin::replica
