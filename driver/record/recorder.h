#pragma once
// A recording of what a live run read: per UTC day a timeline (DIR/<day>/timeline.jsonl, one
// JSON object per line, each line written whole and flushed) and, once per distinct content,
// data files named by the SHA-256 of their uncompressed content
// (DIR/data/<2 hex>/<sha256>.json.gz, gzip). examples/period/README.md describes the lines.
// A day the recorder leaves for the next is closed: its timeline is compressed into
// DIR/<day>/timeline.jsonl.zst (one zstd frame) in the background, as are the earlier days a
// run killed before closing them left plain; readers take either form (timeline_file,
// replay_sources.h).
//
// Writing never fails the run: the first write error is logged, recording stops and every
// later call does nothing. A day that cannot be closed keeps its plain timeline, with a
// warning; recording goes on.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korrin/clock.h"
#include "korrin/error.h"
#include "record/zstd_file.h"

namespace korrin::driver {

// A stored data file: its name relative to the recording's root and its content's SHA-256.
struct DataRef {
  std::string file;
  std::string sha256;
};

struct RecorderOptions {
  // Called before every write to disk; an error makes that write fail (tests use it to
  // stand in for a full disk).
  std::function<Result<void>()> before_write;
};

// How a closed day's timeline is compressed. A book frame's token and market ids come back
// every few thousand lines, megabytes apart, beyond the window of the fast levels: matched
// over 16 MB, bench_record_size's day of 500 events at 5 frames a second (229 MB) closes to
// 29 MB in under 1.5 s, where level 3 alone leaves 45 MB and level 9 takes 4.5 s for 31 MB.
inline constexpr ZstdSettings kClosedTimelineSettings{.level = 3, .long_window_log = 24};
// The most bytes read_data_file decompresses: many times a day's timeline of 500 events at 5
// frames a second (about 230 MB), and little enough to hold in memory.
inline constexpr std::uint64_t kMaxDataBytes = std::uint64_t{4} << 30;

namespace detail {
// Closes a C stream that nothing writes any more. What fclose says is not wanted there: a
// stream that is written flushes every write and reports its error then.
struct FileCloser {
  void operator()(std::FILE* file) const;
};
// Closes day folders on a thread of its own (recorder.cpp).
class DayCloser;
}  // namespace detail

class Recorder {
 public:
  explicit Recorder(std::filesystem::path root, RecorderOptions options = {});
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // False once a write failed.
  bool active() const;

  // Stores `content` (once per distinct content); absent when recording has stopped.
  std::optional<DataRef> store(std::string_view content);

  // Appends `line` (an object; "at" is added) at time `at`, in the timeline of at's UTC day.
  // A time earlier than the last line's is raised to it, so the timeline never goes back.
  // While held (hold()), lines wait and are written by commit().
  void append(nlohmann::json line, clock::WallTime at);

  // Lines from now on wait until commit(): a job that holds the board's turn writes its own
  // lines first once it is done, then the lines of the jobs that came after it.
  void hold();
  // Writes `lines` at time `at`, then every line that waited, and ends a hold. While another
  // thread holds, `lines` wait as well.
  void commit(std::vector<nlohmann::json> lines, clock::WallTime at);

 private:
  void write_locked(nlohmann::json line, clock::WallTime at);
  [[nodiscard]] Result<void> open_day_locked(const std::string& day, clock::WallTime at);
  // Queues the closing of every day folder before `day` that still holds a plain timeline.
  void close_earlier_days_locked(const std::string& day);
  void stop_locked(const Error& error);

  const std::filesystem::path root_;
  RecorderOptions options_;
  mutable std::mutex mutex_;
  bool active_ = true;
  bool held_ = false;
  std::thread::id holder_;
  std::vector<std::pair<nlohmann::json, clock::WallTime>> waiting_;
  std::set<std::string, std::less<>> stored_;  // hashes known to be on disk
  std::optional<clock::WallTime> last_at_;
  std::string day_;  // the day of the open timeline
  std::unique_ptr<std::FILE, detail::FileCloser> timeline_;
  // Declared last: destroyed first, it finishes closing the days queued before anything else
  // goes.
  std::unique_ptr<detail::DayCloser> closer_;
};

// A data line's error fields: "error" (the message), "error_kind" and "http_status".
nlohmann::json error_fields(const Error& error);
// The error a data line's error fields stand for: "error" a text, "error_kind" an integer
// (absent, or a kind this version does not know: Unavailable) and "http_status" an integer
// from 100 to 999 when given. Fails naming the field of another JSON type or out of range.
[[nodiscard]] Result<Error> error_from_fields(const nlohmann::json& line);

// The lower-case hex SHA-256 of `content`.
std::string sha256_hex(std::string_view content);
// The lower-case hex SHA-256 of the bytes of the file at `path`, or of its first `limit`
// bytes, read a block at a time, and how many bytes it covers (fewer than `limit` when the
// file is shorter); fails naming the file when it cannot be read.
struct FileDigest {
  std::string sha256;
  std::uint64_t bytes = 0;
};
[[nodiscard]] Result<FileDigest> file_digest(const std::filesystem::path& path,
                                             std::optional<std::uint64_t> limit = std::nullopt);

// The content of a data file or of a closed day's timeline: gunzipped when its name ends in
// ".gz", decompressed when in ".zst" (zstd frames), as is otherwise. Fails naming the file when
// compressed bytes are not whole (cut short, damaged, another format) or decompress to more
// than `max_bytes`, which are never held; a plain file fails with why it cannot be read.
[[nodiscard]] Result<std::string> read_data_file(const std::filesystem::path& path,
                                                 std::uint64_t max_bytes = kMaxDataBytes);

// Closes the day folder `day_dir`: compresses its timeline.jsonl into timeline.jsonl.zst (one
// zstd frame) through a temporary file that is synced and renamed into place, syncs
// the folder, and only then removes timeline.jsonl, so a crash leaves one whole form or both.
// A folder holding both forms (a close cut short between the two) loses its timeline.jsonl; a
// folder without one is left as it is. Fails naming the file, timeline.jsonl kept.
[[nodiscard]] Result<void> close_day(const std::filesystem::path& day_dir,
                                     ZstdSettings settings = kClosedTimelineSettings);

}  // namespace korrin::driver
