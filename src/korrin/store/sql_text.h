#pragma once
// SQL texts assembled at compile time from literals, the strategy ids and the numeric
// constants of store.h, so that a statement names an id or a limit through its one
// definition. Internal to src/korrin/store/.
//
//   constexpr auto kSql = sql_join("SELECT ... WHERE policy='", kShadowPolicy, "'");
//   auto st = conn->cached(kSql);

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace korrin::store::detail {

// A NUL-terminated text of N - 1 characters built at compile time.
template <std::size_t N>
struct SqlText {
  std::array<char, N> chars{};
  [[nodiscard]] constexpr std::string_view view() const { return {chars.data(), N - 1}; }
  constexpr operator std::string_view() const { return view(); }  // NOLINT: implicit by design
};

template <class T>
struct SqlLength;
template <std::size_t N>
struct SqlLength<char[N]> {
  static constexpr std::size_t value = N - 1;
};
template <std::size_t N>
struct SqlLength<SqlText<N>> {
  static constexpr std::size_t value = N - 1;
};

template <std::size_t N>
constexpr std::string_view sql_part(const char (&part)[N]) {
  return {part, N - 1};
}
template <std::size_t N>
constexpr std::string_view sql_part(const SqlText<N>& part) {
  return part.view();
}

// The concatenation of `parts` (string literals, char arrays or other SqlTexts).
template <class... Parts>
consteval auto sql_join(const Parts&... parts) {
  SqlText<(SqlLength<std::remove_cvref_t<Parts>>::value + ... + 1)> out;
  std::size_t at = 0;
  for (std::string_view part : {sql_part(parts)...}) {
    for (char c : part) out.chars[at++] = c;
  }
  return out;
}

constexpr std::size_t decimal_width(std::uint64_t v) {
  return v < 10 ? 1 : 1 + decimal_width(v / 10);
}

// The decimal text of V, as a part of sql_join.
template <std::uint64_t V>
consteval auto sql_number() {
  SqlText<decimal_width(V) + 1> out;
  std::uint64_t rest = V;
  for (std::size_t i = decimal_width(V); i > 0; --i) {
    out.chars[i - 1] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  return out;
}

}  // namespace korrin::store::detail
