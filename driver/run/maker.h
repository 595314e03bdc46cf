#pragma once
// The order-book feed of the maker simulation (`korrin maker`, and a job of `korrin run`). Reads
// the venue's order-book messages (feed.h) as JSON lines from a file or an http(s) URL, or streamed
// by the venue's market channel at a ws:// or wss:// URL (market_channel.h), keeps one book per
// token, places maker quotes on recent signals, fills them with the reported trades and expires
// them, and keeps the compacted books in the book state file (book_state.h). docs/live.md, section
// "korrin maker", has the rules.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>

#include "feed/book_board.h"
#include "feed/feed.h"
#include "feed/feed_reader.h"
#include "korrin/error.h"

namespace korrin::driver {

struct LoadedConfiguration;  // run/setup.h

class Recorder;

struct MakerPlan {
  std::filesystem::path config_path;
  std::optional<std::filesystem::path> db_path;  // default: db_path of the configuration
  std::optional<std::string> feed;               // default: book_feed of [driver]
  bool once = false;                             // one read of the feed, then exit
  // When other jobs of the process read the feed's books (`korrin run`): the board the
  // feed lends its books to and whose turn it holds while it applies messages.
  BookBoard* board = nullptr;
  // Where the market channel's frames, expiry runs and listing reads are recorded (none:
  // not recorded). REQUIRES: it outlives the run.
  Recorder* recorder = nullptr;
  // The configuration as the command read it at its start (`korrin run`); none: read from
  // `config_path` by the run. REQUIRES: it outlives the run.
  const LoadedConfiguration* loaded = nullptr;
};

// What one run did.
struct MakerRunSummary {
  std::uint64_t reads = 0;            // reads of the feed that succeeded (channel: frames)
  std::uint64_t messages = 0;         // message objects read (each element of an array)
  std::uint64_t already_applied = 0;  // skipped: applied by an earlier read or run
  std::uint64_t unreadable = 0;       // lines that are not JSON, messages without a timestamp
  FeedCounts feed;                    // what the feed applied
  std::size_t restored = 0;           // books restored from the book state file
  std::size_t books = 0;              // books held at the end
  std::optional<std::filesystem::path> book_state;  // where the books were kept

  // Malformed messages of every kind: the run's own and the feed's.
  std::uint64_t malformed() const {
    return malformed_messages({messages, already_applied, unreadable}, feed);
  }
};

// Runs the feed of `plan` until `stop` is requested (checked between reads; it ends a wait
// at once), or for one read with `plan.once`. Fails when the configuration, the book state
// file or the ledger cannot be read, without a feed location, on a ledger error, and (with
// `once`) when the feed cannot be read; in a loop a failed read, frame, listing read or expiry
// run (an exception escaping one included) is logged and the loop goes on.
[[nodiscard]] Result<MakerRunSummary> run_maker(const MakerPlan& plan,
                                                const std::stop_token& stop = {});

// The closing line: "maker: messages N, books N, level changes N, trades N, quotes placed N,
// fills N, expired N, malformed N, ignored N, already applied N, tick size changes N, stale
// level changes N, unlisted N, quotes off tick N".
std::string format_maker_summary(const MakerRunSummary& summary);

}  // namespace korrin::driver
