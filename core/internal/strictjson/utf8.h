// UTF-8 helpers shared by the tokenizer and the writer.
#pragma once

#include "core/base/utf8.h"

namespace elvarin::strictjson {

using ::elvarin::AppendUTF8;
using ::elvarin::UTF8SequenceLength;
using ::elvarin::ValidUTF8;

}  // namespace elvarin::strictjson
