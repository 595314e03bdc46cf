#pragma once
// Files as zstd frames, streamed a block at a time: a closed day's timeline runs to hundreds
// of megabytes, which neither side holds in memory at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "korrin/error.h"

namespace korrin::driver {

// How a file is compressed.
struct ZstdSettings {
  int level = 3;  // 1 (fastest) to 19
  // Matches reach back 2^long_window_log bytes with zstd's long-distance matcher; 0 leaves
  // the level's own window. A reader holds that window: zstd reads up to 2^27 unasked.
  int long_window_log = 0;
};

// Writes the bytes of the file `from` as one zstd frame into `to`, created or truncated, and
// syncs it to disk before returning. The frame carries the content size and a checksum, so
// that a reader can tell a cut or damaged frame from a whole one. Fails naming the file that
// could not be read or written; `to` is then left partly written (the caller removes it).
[[nodiscard]] Result<void> zstd_compress_file(const std::filesystem::path& from,
                                              const std::filesystem::path& to,
                                              ZstdSettings settings);

// Decompresses the file `path` (one or more zstd frames) and hands the bytes to `sink` in
// blocks, in order; the first error of `sink` ends it. Fails (InvalidInput, naming the file)
// on bytes that are not whole zstd frames, a checksum that does not match, or content beyond
// `max_bytes`, which is never allocated; Io when the file cannot be read.
[[nodiscard]] Result<void> zstd_decompress_file(
    const std::filesystem::path& path, std::uint64_t max_bytes,
    const std::function<Result<void>(std::string_view)>& sink);

// The content size the header of the first frame in `path` states, when it states one: a
// claim, checked only as the frame is read.
std::optional<std::uint64_t> zstd_stated_size(const std::filesystem::path& path);

}  // namespace korrin::driver
