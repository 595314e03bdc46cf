#pragma once
// One read of the order-book feed as `korrin maker` applies it: the body is split into
// lines, each line parsed as JSON (a message or an array of them), every message stamped
// before the mark skipped as applied by an earlier read, the rest handed to the Feed and
// noted in the mark. A recorded feed runs on its messages' time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "feed/book_state.h"
#include "feed/feed.h"
#include "korrin/clock.h"
#include "korrin/error.h"
#include "korrin/log.h"

namespace korrin::driver {

// What the reads did, counted since the reader was made.
struct FeedReadCounts {
  std::uint64_t messages = 0;         // message objects read (each element of an array)
  std::uint64_t already_applied = 0;  // skipped: applied by an earlier read or run
  std::uint64_t unreadable = 0;       // lines that are not JSON, messages without a timestamp

  bool operator==(const FeedReadCounts&) const = default;
};

// Malformed messages of every kind, as the summaries of a live feed and of a replay count
// them, one for each "skipped malformed book message" warning (logged or sampled away): the
// reader's unreadable ones and those the feed skipped.
inline std::uint64_t malformed_messages(const FeedReadCounts& read, const FeedCounts& feed) {
  return read.unreadable + feed.malformed;
}

class FeedReader {
 public:
  // Runs when the state should be kept (`korrin maker` writes the book state file there).
  using Checkpoint = std::function<Result<void>()>;

  // A reader applying to `feed`. With `message_time` the process-wide clock follows the
  // newest message timestamp read (from the first one on, for the reader's lifetime).
  // `checkpoint`, when given, runs after an applied message once a minute of clock time has
  // gone by since the last checkpoint. REQUIRES: `feed` outlives the reader.
  FeedReader(Feed& feed, bool message_time, Checkpoint checkpoint = {});
  ~FeedReader();
  FeedReader(const FeedReader&) = delete;
  FeedReader& operator=(const FeedReader&) = delete;

  // Starts from `mark` (a restored book state) instead of an empty one.
  void set_mark(FeedMark mark) { mark_ = std::move(mark); }

  // Applies one read of the feed, line by line ("\n" or "\r\n"; blank lines are skipped).
  // With `hold_partial_tail` a last line that is not JSON is left alone (a file still being
  // written may end in half a line; the next read sees it whole). A line that is not JSON or
  // a message without a readable timestamp is counted as unreadable and logged once: a later
  // read of the same text counts as already applied (the warnings of many are sampled:
  // log::SampledWarnings). Fails with the Feed's ledger error or
  // the checkpoint's; what was applied before it stays applied and noted.
  [[nodiscard]] Result<void> process(std::string_view body, bool hold_partial_tail);

  // Applies one frame of a live stream (the market channel): `text` is one JSON message or
  // an array of them, whatever its line breaks. A stream repeats nothing, so no message is
  // skipped as applied before (the mark is still noted for the book state file), and each
  // unreadable frame or message is counted and logged with what was wrong, none remembered.
  // Fails with the Feed's ledger error or the checkpoint's.
  [[nodiscard]] Result<void> process_frame(std::string_view text);
  // The same for a frame already parsed (parse_json's result on the frame's text).
  [[nodiscard]] Result<void> process_parsed_frame(const Result<nlohmann::json>& value);

  // Runs the checkpoint now (if there is one) and starts its minute again.
  [[nodiscard]] Result<void> checkpoint();

  const FeedMark& mark() const { return mark_; }
  const FeedReadCounts& counts() const { return counts_; }
  // Counts from zero again.
  void reset_counts() { counts_ = {}; }
  // Whether a message was applied since the last clean().
  bool dirty() const { return dirty_; }
  void clean() { dirty_ = false; }

 private:
  [[nodiscard]] Result<void> one(const nlohmann::json& message, std::size_t line,
                                 AppliedBefore& before, bool stream = false);
  void unreadable(std::size_t line, const char* why, const std::string& digest);
  void unreadable_in_stream(const char* why, const std::string& detail);
  void set_message_time(std::int64_t ms);

  Feed& feed_;
  const bool message_time_;
  Checkpoint checkpoint_;
  FeedMark mark_;
  FeedReadCounts counts_;
  bool dirty_ = false;
  clock::MonoTime last_checkpoint_ = clock::mono_now();
  // A flood of unreadable messages is logged as a sample of each reason.
  log::SampledWarnings unreadable_log_{"korrin::maker", "skipped malformed book message"};
  std::unordered_set<std::string> reported_before_;  // unreadable texts of earlier reads
  std::unordered_set<std::string> reported_now_;
  // Declared in this order so that the guard goes before the clock it installed.
  std::unique_ptr<clock::ManualClock> message_clock_;
  std::optional<clock::ScopedClock> scoped_clock_;
};

}  // namespace korrin::driver
