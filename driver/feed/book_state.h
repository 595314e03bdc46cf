#pragma once
// The book state file of `korrin maker`: the compacted books of the feed and how far the feed
// was applied, so that a later run starts from the same books and skips what was applied.
//
//   {"books": {TOKEN: compacted book message, ...},
//    "mark": {"timestamp": 1784203080000, "seen": {"<digest>": 1, ...}},
//    "written": "2026-07-16T12:00:00+00:00"}
//
// "mark" is the newest message timestamp applied (venue milliseconds; null before the first
// message) with the digests of the messages applied at that very millisecond.

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "korrin/error.h"

namespace korrin::driver {

// How far the feed was applied.
struct FeedMark {
  std::optional<std::int64_t> timestamp_ms;   // newest message timestamp applied
  std::map<std::string, std::uint64_t> seen;  // digest -> messages applied at timestamp_ms

  // Records an applied message: a newer timestamp starts a new mark, the mark's own adds the
  // digest, an older one changes nothing.
  void note(std::int64_t timestamp_ms, const std::string& digest);

  bool operator==(const FeedMark&) const = default;
};

// Which messages of a new read were applied by earlier reads: every message stamped before
// the mark, and at the mark's millisecond as many messages of each digest as it counts.
class AppliedBefore {
 public:
  explicit AppliedBefore(const FeedMark& mark) : mark_(mark) {}
  // Whether the message was applied before; each counted digest answers true once.
  bool take(std::int64_t timestamp_ms, const std::string& digest);

 private:
  FeedMark mark_;
};

struct BookStateFile {
  nlohmann::json books = nlohmann::json::object();  // token id -> compacted book
  FeedMark mark;
};

// The venue timestamp of a message: "timestamp" as a text of decimal digits or a JSON
// integer, in milliseconds since 1970; absent when missing, negative, later than the clock
// can hold (clock::WallTime, April 2262) or anything else.
std::optional<std::int64_t> message_timestamp_ms(const nlohmann::json& message);

// A digest of the message's JSON text (keys in order), 16 hex digits (64-bit FNV-1a).
std::string message_digest(const nlohmann::json& message);

// The same digest of raw bytes: for a line that is not JSON at all.
std::string text_digest(std::string_view text);

// Reads the text of a book state file; errors do not name the file. Fails when it is not of
// the form above.
[[nodiscard]] Result<BookStateFile> parse_book_state(std::string_view text);

// Reads the file at `path`; absent when there is no file. Fails naming the file when it
// cannot be read or is not of the form above.
[[nodiscard]] Result<std::optional<BookStateFile>> read_book_state(
    const std::filesystem::path& path);

// Writes `state` to `path` stamped with the current time, replacing the file whole
// (write_file_atomically; the folder is created when missing). Fails naming the file.
[[nodiscard]] Result<void> write_book_state(const std::filesystem::path& path,
                                            const BookStateFile& state);

}  // namespace korrin::driver
