#include "core/internal/zxcvbn/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace elvarin::zxcvbn {

namespace {

// Bounds on one search. The estimator looks at a bounded prefix of the text, so these are far
// above what any real search over it needs, and only stop pathological backtracking.
constexpr std::uint32_t kMatchLimit = 5'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;

// One match context and JIT stack per thread.
struct ThreadState {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  ThreadState() {
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
    if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~ThreadState() {
    pcre2_match_context_free(context);
    if (stack) pcre2_jit_stack_free(stack);
  }
};

ThreadState& threadState() {
  thread_local ThreadState state;
  return state;
}

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
};

Regex::Regex(std::string_view pattern, bool utf) : impl_(std::make_unique<Impl>()) {
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE offset = 0;
  std::uint32_t options = utf ? (PCRE2_UTF | PCRE2_NO_UTF_CHECK) : 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err,
                              &offset, cc);
  pcre2_compile_context_free(cc);
  if (!impl_->code) {
    std::fprintf(stderr, "bad built-in pattern at %zu\n", static_cast<std::size_t>(offset));
    std::abort();
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable
}

Regex::~Regex() {
  if (impl_ && impl_->code) pcre2_code_free(impl_->code);
}

std::optional<Regex::Found> Regex::Find(std::string_view subject, std::size_t offset) const {
  if (offset > subject.size()) return std::nullopt;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  if (!md) return std::nullopt;
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, 0, md,
                       threadState().context);
  std::optional<Found> out;
  if (rc > 0) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    Found f;
    f.start = ov[0];
    f.end = ov[1];
    for (int g = 1; g < rc; ++g) f.groups.emplace_back(ov[2 * g], ov[2 * g + 1]);
    out = std::move(f);
  }
  pcre2_match_data_free(md);
  return out;
}

}  // namespace elvarin::zxcvbn
