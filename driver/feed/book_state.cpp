/*
 * Keeps track of how far a feed was applied and carries that, with the compacted books, from one
 * run to the next through a JSON file. Messages are reduced to a venue millisecond and a digest:
 * FeedMark::note records an applied pair, and AppliedBefore::take checks a pair against an earlier
 * mark. Reading goes from read_book_state through parse_book_state to read_mark, and
 * write_book_state writes the same form back. A saved mark's timestamp obeys the same rules as a
 * message's.
 */
#include "feed/book_state.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "korrin/clock.h"
#include "korrin/file.h"
#include "korrin/json_text.h"
#include "korrin/store.h"
#include "sources/files.h"

namespace korrin::driver {

using nlohmann::json;

// With the mark at 1000 and seen {a: 1}, note(1000, a) gives {a: 2}, note(1001, b) moves the mark
// to 1001 with {b: 1}, and note(999, c) leaves it alone.
void FeedMark::note(std::int64_t ms, const std::string& digest) {
  if (!timestamp_ms || ms > *timestamp_ms) {
    timestamp_ms = ms;
    seen.clear();
    seen[digest] = 1;
  } else if (ms == *timestamp_ms) {
    ++seen[digest];
  }
}

// Uses up the counts of its own copy of the mark, so one object must serve a whole read. With {a:
// 2} at the mark's millisecond, the first two messages of digest a answer true and a third one
// false, as a new message.
bool AppliedBefore::take(std::int64_t ms, const std::string& digest) {
  if (!mark_.timestamp_ms || ms > *mark_.timestamp_ms) return false;
  if (ms < *mark_.timestamp_ms) return true;
  const auto it = mark_.seen.find(digest);
  if (it == mark_.seen.end() || it->second == 0) return false;
  --it->second;
  return true;
}

namespace {

// The latest millisecond the clock can hold (clock::WallTime counts nanoseconds in 64 bits:
// April 2262); a later timestamp cannot become the message time.
constexpr std::int64_t kLatestMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(clock::WallTime::max().time_since_epoch())
        .count();

std::optional<std::int64_t> within_clock(std::int64_t ms) {
  if (ms < 0 || ms > kLatestMs) return std::nullopt;
  return ms;
}

}  // namespace

std::optional<std::int64_t> message_timestamp_ms(const json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto it = message.find("timestamp");
  if (it == message.end()) return std::nullopt;
  // An unsigned value is compared before the cast, so one beyond the signed range is refused
  // instead of wrapping to a negative number.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(kLatestMs)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return within_clock(it->get<std::int64_t>());
  if (!it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  // from_chars alone would accept a leading minus and stop quietly at a decimal point; here the
  // text must be digits throughout.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return within_clock(value);
}

std::string text_digest(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  // The bytes are taken as unsigned, since a signed char above 127 would be sign-extended and
  // change the upper bits of the hash.
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return fmt::format("{:016x}", hash);
}

std::string message_digest(const json& message) {
  // A parsed message holds valid UTF-8 only; "replace" keeps dump() from throwing on a value
  // built otherwise, and changes nothing for the rest.
  return text_digest(message.dump(-1, ' ', false, json::error_handler_t::replace));
}

namespace {

Result<FeedMark> read_mark(const json& value) {
  FeedMark mark;
  if (!value.is_object()) return fail(ErrorKind::InvalidInput, "\"mark\" is not an object");
  const auto ts = value.find("timestamp");
  if (ts == value.end()) return fail(ErrorKind::InvalidInput, "\"mark\" has no \"timestamp\"");
  // A null timestamp is the valid mark of a feed that applied nothing yet, while a missing key is
  // an error. Past this test an absent value can only mean unreadable.
  if (!ts->is_null()) {
    mark.timestamp_ms = message_timestamp_ms(value);
    if (!mark.timestamp_ms)
      return fail(ErrorKind::InvalidInput, "\"mark\" has an unreadable \"timestamp\"");
  }
  const auto seen = value.find("seen");
  if (seen == value.end() || !seen->is_object())
    return fail(ErrorKind::InvalidInput, "\"mark\" has no \"seen\" object");
  for (const auto& [digest, count] : seen->items()) {
    // The JSON parser stores whole numbers from zero up as unsigned, so negative and fractional
    // counts fail here.
    if (!count.is_number_unsigned())
      return fail(ErrorKind::InvalidInput, "a count of \"seen\" is not a whole number");
    mark.seen[digest] = count.get<std::uint64_t>();
  }
  return mark;
}

}  // namespace

Result<BookStateFile> parse_book_state(std::string_view text) {
  const auto parsed = parse_json(text, "the file");
  if (!parsed) return tl::unexpected(parsed.error());
  const json& value = *parsed;
  if (!value.is_object()) return fail(ErrorKind::InvalidInput, "not a JSON object");
  BookStateFile state;
  const auto books = value.find("books");
  if (books == value.end() || !books->is_object())
    return fail(ErrorKind::InvalidInput, "no \"books\" object");
  // Only the outer object is checked; the single books are taken over unread.
  state.books = *books;
  const auto mark = value.find("mark");
  if (mark == value.end()) return fail(ErrorKind::InvalidInput, "no \"mark\"");
  auto read = read_mark(*mark);
  if (!read) return tl::unexpected(read.error());
  state.mark = std::move(*read);
  return state;
}

Result<std::optional<BookStateFile>> read_book_state(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::optional<BookStateFile>();
  // Adds the path, which the errors of parse_book_state leave out.
  const auto bad = [&](const Error& why) -> Result<std::optional<BookStateFile>> {
    return tl::unexpected(why.with_context(fmt::format("book state {}", path.string())));
  };
  auto text = read_file(path);
  if (!text) return bad(text.error());
  auto state = parse_book_state(*text);
  if (!state) return bad(state.error());
  return std::optional<BookStateFile>(std::move(*state));
}

Result<void> write_book_state(const std::filesystem::path& path, const BookStateFile& state) {
  const auto bad = [&](const std::string& why) -> Result<void> {
    return fail(ErrorKind::Io, fmt::format("cannot write book state {}: {}", path.string(), why));
  };
  json mark = json::object();
  mark["timestamp"] = state.mark.timestamp_ms ? json(*state.mark.timestamp_ms) : json(nullptr);
  mark["seen"] = json::object();
  for (const auto& [digest, count] : state.mark.seen) mark["seen"][digest] = count;
  const json document = {{"books", state.books}, {"mark", mark}, {"written", store::Store::now()}};

  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return bad(ec.message());
  }
  // Only the message is reworded, so the caller still sees the error kind that the write itself
  // reported.
  if (auto written = write_file_atomically(path, document.dump() + '\n'); !written) {
    Error error = written.error();
    error.message = fmt::format("cannot write book state {}", error.message);
    return tl::unexpected(std::move(error));
  }
  return {};
}

}  // namespace korrin::driver
