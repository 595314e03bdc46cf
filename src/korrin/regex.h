#pragma once
// Compiled PCRE2 patterns (UTF + UCP, so \s, \d and \b are Unicode-aware; JIT where the
// platform has it). Patterns are built once per process as function-local statics:
//
//   static const regex::Pattern re(R"(^(\d+)$)");
//
// A fixed pattern that fails to compile is a programming fault and ends the process.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace korrin::regex {

// The result of one successful match; group views point into the subject.
class Match {
 public:
  // Group `i` (0 is the whole match), or absent when the group did not take part.
  std::optional<std::string_view> group(std::size_t i) const;
  std::size_t group_count() const { return count_; }

 private:
  friend class Pattern;
  static constexpr std::size_t kMaxGroups = 16;
  std::string_view subject_;
  std::size_t count_ = 0;
  std::size_t offsets_[2 * kMaxGroups] = {};
};

class Pattern {
 public:
  // How much of a subject a match must cover.
  enum class Span { Anywhere, Whole };

  // Compiles `pattern`; aborts the process with a message when it does not compile. With
  // Span::Whole a match starts at the subject's first byte and ends at its last.
  explicit Pattern(std::string_view pattern, Span span = Span::Anywhere);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The first (leftmost) match anywhere in `subject`, or absent. Invalid UTF-8 never matches.
  std::optional<Match> search(std::string_view subject) const;

 private:
  struct Code;
  std::unique_ptr<Code> code_;
};

}  // namespace korrin::regex
