/*
 * Wraps PCRE2: the constructor compiles a pattern and asks for JIT code, and search runs it and
 * copies the group offsets into a Match. Matching writes to a block shared by all patterns on a
 * thread, so the copy is what keeps a Match valid after the next search. The text itself is not
 * copied, so the subject must outlive the Match and its views.
 */
#include "korrin/regex.h"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace korrin::regex {

struct Pattern::Code {
  pcre2_code* code = nullptr;
  std::uint32_t captures = 0;
  // pcre2_code_free accepts null, so a Code whose pattern was never compiled can be destroyed too.
  ~Code() { pcre2_code_free(code); }
};

namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// One match block per thread, large enough for every pattern of the core, so that a
// match allocates nothing.
pcre2_match_data* thread_match_data() {
  // Room for 16 offset pairs, the same number as Match::kMaxGroups; raise both together.
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create(16, nullptr));
  return data.get();
}

}  // namespace

std::optional<std::string_view> Match::group(std::size_t i) const {
  // The count is tested first, so an index out of range never reaches the offsets.
  if (i >= count_ || offsets_[2 * i] == PCRE2_UNSET) return std::nullopt;
  return subject_.substr(offsets_[2 * i], offsets_[2 * i + 1] - offsets_[2 * i]);
}

Pattern::Pattern(std::string_view pattern, Span span) : code_(std::make_unique<Code>()) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
  // Anchoring both ends makes the matcher backtrack for a full match, which checking the length of
  // an ordinary match afterwards would not do.
  if (span == Span::Whole) options |= PCRE2_ANCHORED | PCRE2_ENDANCHORED;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                              &error_code, &error_offset, nullptr);
  if (code_->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    std::fprintf(stderr, "korrin: pattern %.*s does not compile at %zu: %s\n",
                 static_cast<int>(pattern.size()), pattern.data(),
                 static_cast<std::size_t>(error_offset), reinterpret_cast<char*>(message));
    std::abort();
  }
  std::uint32_t& captures = code_->captures;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  // The whole match takes a slot as well, so 15 capture groups are the most a pattern may have.
  if (captures + 1 > Match::kMaxGroups) {
    std::fprintf(stderr, "korrin: pattern %.*s has too many groups\n",
                 static_cast<int>(pattern.size()), pattern.data());
    std::abort();
  }
  // Without JIT support the interpreter serves the same matches.
  pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);
}

// Defined here because unique_ptr needs the complete Code type to delete it.
Pattern::~Pattern() = default;

std::optional<Match> Pattern::search(std::string_view subject) const {
  pcre2_match_data* data = thread_match_data();
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), 0, 0, data, nullptr);
  if (rc < 0) return std::nullopt;  // no match, or a UTF-8 error in the subject
  Match match;
  match.subject_ = subject;
  match.count_ = code_->captures + 1;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  for (std::size_t i = 0; i < match.count_; ++i) {
    // On success rc is one more than the highest group that took part. With three capture groups
    // and only the first set, rc is 2 and groups 2 and 3 are marked unset.
    if (static_cast<int>(i) < rc) {
      match.offsets_[2 * i] = ovector[2 * i];
      match.offsets_[2 * i + 1] = ovector[2 * i + 1];
    } else {
      match.offsets_[2 * i] = PCRE2_UNSET;
      match.offsets_[2 * i + 1] = PCRE2_UNSET;
    }
  }
  return match;
}

}  // namespace korrin::regex
