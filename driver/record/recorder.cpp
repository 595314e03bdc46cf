/*
 * Writes JSON lines to disk, one timeline per UTC day, beside gzip files named by the hash of
 * their content. Lines come in through append() and commit() and meet in write_locked(), which
 * opens the right day and flushes each line; during a hold they queue in memory instead. One mutex
 * guards the recorder's state, and the functions ending in _locked expect it held. A day left
 * behind goes to a background thread with its own mutex, which compresses it. The first failed
 * write ends recording for good. Free functions hash files and read recorded ones back.
 */
#include "record/recorder.h"

#include <date/date.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "korrin/log.h"
#include "korrin/store.h"
#include "record/zstd_file.h"
#include "sources/files.h"

namespace korrin::driver {
namespace {

constexpr const char* kTarget = "korrin::record";
constexpr int kFormatVersion = 1;
constexpr const char* kTimeline = "timeline.jsonl";
constexpr const char* kClosedTimeline = "timeline.jsonl.zst";

// Floors to the day, so 23:59:59.9 still belongs to the day it ends. The YYYY-MM-DD form sorts as
// text in date order, which close_earlier_days_locked() relies on.
std::string utc_day(clock::WallTime at) { return date::format("%F", date::floor<date::days>(at)); }

using File = std::unique_ptr<std::FILE, detail::FileCloser>;

struct GzCloser {
  void operator()(gzFile file) const { gzclose(file); }
};
// A gzip stream closed when it goes out of scope; a written one is closed with close_gz(),
// which says whether zlib's last bytes reached the file.
using GzFile = std::unique_ptr<gzFile_s, GzCloser>;

// Closes `file`, flushing what zlib still holds; false when that fails.
bool close_gz(GzFile& file) { return file && gzclose(file.release()) == Z_OK; }

// Reads errno, so it has to be called straight after the failing call, before anything else can
// change it.
Error os_error(const char* what, const std::filesystem::path& path) {
  return Error::io(fmt::format("{} {}: {}", what, path.string(), std::strerror(errno)));
}

// Writes `content` gzipped to `path` through a temporary file renamed into place, so a data
// file is either whole or absent.
Result<void> write_gzip(const std::filesystem::path& path, std::string_view content) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    return tl::unexpected(
        Error::io(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message())));
  }
  const auto temporary = path.string() + ".part";
  GzFile out(gzopen(temporary.c_str(), "wb6"));
  if (!out) return tl::unexpected(os_error("cannot create", temporary));
  bool ok = true;
  for (std::size_t at = 0; ok && at < content.size();) {
    // gzwrite takes an unsigned length and returns an int, so the content goes in pieces of at
    // most 1 MiB: 2.5 MiB is written as 1, 1 and 0.5. Empty content skips the loop and still gives
    // a valid gzip file of nothing.
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(content.size() - at, 1u << 20));
    ok = gzwrite(out.get(), content.data() + at, chunk) == static_cast<int>(chunk);
    at += chunk;
  }
  // close_gz stands first so that it runs even after a failed gzwrite; the other way round, &&
  // would skip it and the file would still be open when it is removed below.
  ok = close_gz(out) && ok;
  if (!ok) {
    std::filesystem::remove(temporary, ec);
    return tl::unexpected(Error::io(fmt::format("cannot write {}", temporary)));
  }
  std::filesystem::rename(temporary, path, ec);
  if (ec) {
    return tl::unexpected(
        Error::io(fmt::format("cannot rename {} into place: {}", temporary, ec.message())));
  }
  return {};
}

// Cuts a timeline back to its last line end: a line a killed recorder left half written is
// dropped (and logged) before anything is appended after it.
Result<void> drop_cut_line(const std::filesystem::path& path) {
  std::string text;
  {
    const File in(std::fopen(path.c_str(), "rb"));
    // A timeline that cannot be opened has nothing to cut. This is the usual case for a new day,
    // whose file open_day_locked() creates right after this call.
    if (!in) return {};
    char buffer[1 << 16];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in.get())) > 0;)
      text.append(buffer, got);
  }
  if (text.empty() || text.back() == '\n') return {};
  const auto end = text.rfind('\n');
  // With 10 bytes and the last line end at index 6, 7 bytes are kept and 3 dropped. Without a line
  // end the whole file is one cut line, and it is emptied.
  const std::size_t keep = end == std::string::npos ? 0 : end + 1;
  std::error_code ec;
  std::filesystem::resize_file(path, keep, ec);
  if (ec) {
    return tl::unexpected(Error::io(
        fmt::format("cannot cut {} to its last whole line: {}", path.string(), ec.message())));
  }
  log::warn(kTarget, "dropped a timeline line cut short by an earlier recorder",
            {{"file", path.string()}, {"bytes", std::to_string(text.size() - keep)}});
  return {};
}

// The error is dropped: a path whose state cannot be read counts as absent.
bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// A file that is not there is no error to std::filesystem::remove, so callers need not check
// first; reopen_day() relies on this for a plain timeline that is usually missing.
Result<void> remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) {
    return tl::unexpected(
        Error::io(fmt::format("cannot remove {}: {}", path.string(), ec.message())));
  }
  return {};
}

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) {
    return tl::unexpected(Error::io(
        fmt::format("cannot rename {} to {}: {}", from.string(), to.string(), ec.message())));
  }
  return {};
}

// Makes the folder's entries (a rename into it) durable.
Result<void> sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(os_error("cannot open", folder));
  const bool synced = ::fsync(fd) == 0;
  // close may change errno, and os_error() reads it, so the value fsync left is kept over the
  // close.
  const int error = errno;
  ::close(fd);
  errno = error;
  if (!synced) return tl::unexpected(os_error("cannot sync", folder));
  return {};
}

// Writes `from` decompressed into `to`, synced.
Result<void> decompress_into(const std::filesystem::path& from, const std::filesystem::path& to) {
  File out(std::fopen(to.c_str(), "wb"));
  if (!out) return tl::unexpected(os_error("cannot create", to));
  auto written =
      zstd_decompress_file(from, kMaxDataBytes, [&](std::string_view block) -> Result<void> {
        if (std::fwrite(block.data(), 1, block.size(), out.get()) == block.size()) return {};
        return tl::unexpected(os_error("cannot write", to));
      });
  if (!written) return written;
  // The order matters: fflush hands the stdio buffer to the kernel, fsync brings it to the disk,
  // and fclose ends the stream. If one of the first two fails, release() is not reached and `out`
  // closes the stream itself.
  if (std::fflush(out.get()) != 0 || ::fsync(::fileno(out.get())) != 0 ||
      std::fclose(out.release()) != 0) {
    return tl::unexpected(os_error("cannot write", to));
  }
  return {};
}

// Makes a closed day's folder open again before lines are appended to it, which only a clock
// set back can ask for: appended beside the compressed form, the lines would be dropped as a
// cut-short close's copy when the day is next looked at. The steps keep a whole form on disk.
Result<void> reopen_day(const std::filesystem::path& folder) {
  const auto closed = folder / kClosedTimeline;
  if (!present(closed)) return {};
  const auto plain = folder / kTimeline;
  // When both forms exist, the compressed one is the day's timeline, so the plain one can go
  // before it is rebuilt from it.
  if (auto removed = remove_file(plain); !removed) return removed;
  // Built under another name, so a crash during decompression does not leave a partial
  // timeline.jsonl beside the compressed form.
  const auto part = plain.string() + ".part";
  auto done = decompress_into(closed, part);
  if (done) done = rename_file(part, plain);
  if (!done) {
    std::error_code ec;
    std::filesystem::remove(part, ec);
    return done;
  }
  // The rename has to be on disk before the compressed form goes. Otherwise a crash could keep the
  // removal and lose the rename, leaving the day with neither form.
  if (auto synced = sync_folder(folder); !synced) return synced;
  if (auto removed = remove_file(closed); !removed) return removed;
  log::warn(kTarget, "lines for a closed day: its timeline is open again",
            {{"dir", folder.string()}});
  return {};
}

// Whether `name` names a day folder: YYYY-MM-DD, a day of the calendar.
bool is_day_name(const std::string& name) {
  // The length is checked first, so the fixed positions below exist. With the digits checked as
  // well, std::stoi gets only digits and cannot throw.
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return false;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  const date::year_month_day day{date::year{std::stoi(name.substr(0, 4))},
                                 date::month{unsigned(std::stoi(name.substr(5, 2)))},
                                 date::day{unsigned(std::stoi(name.substr(8, 2)))}};
  // The calendar has the last word: 2023-02-30 passes the checks on its characters and is refused
  // here.
  return day.ok();
}

}  // namespace

// Closes day folders in the order given, on a thread started with the first; the destructor
// closes what is queued and joins it.
class detail::DayCloser {
 public:
  DayCloser() = default;
  DayCloser(const DayCloser&) = delete;
  DayCloser& operator=(const DayCloser&) = delete;
  ~DayCloser() {
    {
      // The flag is set under the lock so that run() cannot miss it between testing its condition
      // and going to sleep. The lock is given up before the join, since run() needs it to finish.
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void close(std::filesystem::path folder) {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(folder));
    // The thread starts with the first folder, so a recorder that leaves no day behind has none.
    // It blocks on mutex_ until this call returns, by which time the folder is queued.
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error& e) {
        // Without a thread the days stay plain until a later recorder closes them.
        log::warn(kTarget, "cannot start closing recorded days; their timelines stay plain",
                  {{"reason", e.what()}});
        // Nobody would take these folders, so they are dropped. thread_ stays unjoinable, and the
        // next close() therefore tries to start the thread again.
        queue_.clear();
        return;
      }
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end the loop: with two folders queued when the destructor runs,
      // both are closed before the thread returns and the join completes.
      if (queue_.empty()) return;
      const auto folder = std::move(queue_.front());
      queue_.pop_front();
      // Compressing a day can take long. Without the lock, close() can queue more folders
      // meanwhile, and the recorder calling it is not held up.
      lock.unlock();
      if (auto closed = close_day(folder); closed) {
        log::info(kTarget, "recorded day closed", {{"dir", folder.string()}});
      } else {
        log::warn(kTarget, "cannot close a recorded day; its timeline stays plain",
                  {{"dir", folder.string()}, {"reason", closed.error().message}});
      }
      lock.lock();
    }
  }

  // Guards queue_ and stopping_, and the start of thread_ in close().
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::filesystem::path> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

using nlohmann::json;

// The kind is stored as the enum's number, so renumbering ErrorKind would change what lines
// already recorded mean to error_from_fields().
json error_fields(const Error& error) {
  json out = {{"error", error.message}, {"error_kind", static_cast<int>(error.kind)}};
  if (error.http_status) out["http_status"] = *error.http_status;
  return out;
}

Result<Error> error_from_fields(const json& line) {
  Error out;
  const auto message = line.find("error");
  if (message == line.end() || !message->is_string())
    return fail(ErrorKind::InvalidInput, "\"error\" is not a text");
  out.message = message->get<std::string>();
  // Read as integers and compared as such: a number such as 1e300 is refused, not converted.
  const auto integer = [&line](const char* name) -> Result<std::optional<std::int64_t>> {
    const auto it = line.find(name);
    if (it == line.end()) return std::optional<std::int64_t>();
    // Read as a signed number, 2^63 would wrap to a negative one. Capped at INT64_MAX it stays too
    // large for the range checks below: as a kind it becomes Unavailable, as a status it is
    // refused.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t{INT64_MAX})
      return std::optional<std::int64_t>(INT64_MAX);
    if (!it->is_number_integer())
      return fail(ErrorKind::InvalidInput, fmt::format("\"{}\" is not an integer", name));
    return std::optional<std::int64_t>(it->get<std::int64_t>());
  };
  auto kind = integer("error_kind");
  if (!kind) return tl::unexpected(kind.error());
  // A kind this version does not know (a later one's) reads as a failure that may pass.
  const std::int64_t k = kind->value_or(static_cast<int>(ErrorKind::Unavailable));
  // Internal serves as the highest known kind. A kind numbered after it would read as Unavailable
  // until this bound is moved.
  out.kind = k >= 0 && k <= static_cast<int>(ErrorKind::Internal) ? static_cast<ErrorKind>(k)
                                                                  : ErrorKind::Unavailable;
  auto status = integer("http_status");
  if (!status) return tl::unexpected(status.error());
  if (*status) {
    if (**status < 100 || **status > 999)
      return fail(ErrorKind::InvalidInput, "\"http_status\" is not an HTTP status (100 to 999)");
    out.http_status = static_cast<int>(**status);
  }
  return out;
}

// Two digits per byte, so SHA-256's 32 bytes give 64 characters. Recorder::store() names its files
// by this text, so a change here would stop it from finding files already stored.
std::string sha256_hex(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(content.data(), content.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

Result<FileDigest> file_digest(const std::filesystem::path& path,
                               std::optional<std::uint64_t> limit) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return tl::unexpected(os_error("cannot open", path));
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return fail(ErrorKind::Internal, "cannot start a SHA-256 digest");
  }
  FileDigest digest;
  std::vector<char> block(1 << 20);
  // A limit of 0 skips the loop and gives the digest of no bytes, with a count of 0.
  while (file && (!limit || digest.bytes < *limit)) {
    std::uint64_t want = block.size();
    // The last block is cut to what the limit still allows: for 1,500,000 bytes the reads are
    // 1,048,576 and 451,424.
    if (limit) want = std::min(want, *limit - digest.bytes);
    file.read(block.data(), static_cast<std::streamsize>(want));
    // The last read usually comes up short and puts the stream in a failed state, but gcount still
    // tells how many bytes arrived. They are hashed before the loop condition sees the failure.
    const auto got = static_cast<std::size_t>(file.gcount());
    EVP_DigestUpdate(context.get(), block.data(), got);
    digest.bytes += got;
  }
  // Reaching the end in the middle of a block sets the fail and end flags together, which is
  // normal. Failure without the end flag means the file could not be read on.
  if (file.bad() || (!file && !file.eof())) {
    return fail(ErrorKind::Io, fmt::format("cannot read {}", path.string()));
  }
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), hash, &size);
  digest.sha256.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) digest.sha256 += fmt::format("{:02x}", hash[i]);
  return digest;
}

// The name's extension alone picks the way of reading. `max_bytes` bounds what decompression may
// yield; a plain file is read without it.
Result<std::string> read_data_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  if (path.extension() == ".zst") {
    std::string out;
    // Room for what the frame says it holds, unless that is beyond what its bytes could
    // plausibly give (it is grown into then, up to the limit).
    std::error_code ec;
    const auto stored = std::filesystem::file_size(path, ec);
    // The smallest of three figures is reserved: a file of 1,000 bytes that states 1 GB gets
    // 64,000 bytes at first.
    if (const auto stated = zstd_stated_size(path); stated && !ec)
      out.reserve(std::min({*stated, max_bytes, std::uint64_t{stored} * 64}));
    auto read = zstd_decompress_file(path, max_bytes, [&out](std::string_view block) {
      out.append(block);
      return Result<void>();
    });
    if (!read) return tl::unexpected(read.error());
    return out;
  }
  if (path.extension() != ".gz") return read_file(path);
  const GzFile in(gzopen(path.c_str(), "rb"));
  if (!in) return tl::unexpected(os_error("cannot open", path));
  std::string out;
  char buffer[1 << 16];
  int got = 0;
  while ((got = gzread(in.get(), buffer, sizeof buffer)) > 0) {
    // Checked before the block is appended, so `out` does not grow past the limit; content of
    // exactly `max_bytes` is accepted.
    if (out.size() + static_cast<std::size_t>(got) > max_bytes) {
      return fail(
          ErrorKind::InvalidInput,
          fmt::format("{}: decompresses to more than {} bytes; refused", path.string(), max_bytes));
    }
    out.append(buffer, got);
  }
  // A gzip file cut short can end the loop with 0 just as a whole one does, so the stream's own
  // state is asked as well. The text belongs to zlib and is copied while the stream is open.
  int code = Z_OK;
  const char* why = gzerror(in.get(), &code);
  const std::string reason = why ? why : "";
  if (got < 0 || (code != Z_OK && code != Z_STREAM_END)) {
    return tl::unexpected(Error::io(fmt::format("cannot read {}: {}", path.string(), reason)));
  }
  return out;
}

Result<void> close_day(const std::filesystem::path& day_dir, ZstdSettings settings) {
  const auto plain = day_dir / kTimeline;
  const auto closed = day_dir / kClosedTimeline;
  if (!present(plain)) return {};
  // Renamed into place only once whole and synced, a compressed form is the day's timeline.
  if (present(closed)) return remove_file(plain);
  // The temporary file lies in the day's own folder, so the rename stays within one file system
  // and replaces the name in a single step.
  const auto part = closed.string() + ".part";
  auto done = zstd_compress_file(plain, part, settings);
  if (done) done = rename_file(part, closed);
  // On failure only the partial file goes. The plain timeline has not been touched, so the day can
  // be closed again later.
  if (!done) {
    std::error_code ec;
    std::filesystem::remove(part, ec);
    return done;
  }
  if (auto synced = sync_folder(day_dir); !synced) return synced;
  return remove_file(plain);
}

void detail::FileCloser::operator()(std::FILE* file) const { std::fclose(file); }

// Touches no disk and starts no thread; folders are made by the first write. DayCloser is complete
// only in this file, so the constructor and destructor have to be defined here.
Recorder::Recorder(std::filesystem::path root, RecorderOptions options)
    : root_(std::move(root)),
      options_(std::move(options)),
      closer_(std::make_unique<detail::DayCloser>()) {}

// Lines still waiting on a hold that was not committed are written with their own times. The open
// day is not queued for closing: its timeline stays plain until a recorder starting on a later day
// finds it.
Recorder::~Recorder() {
  const std::lock_guard lock(mutex_);
  if (!waiting_.empty()) {
    auto waiting = std::move(waiting_);
    held_ = false;
    for (auto& [line, at] : waiting) write_locked(std::move(line), at);
  }
}

bool Recorder::active() const {
  const std::lock_guard lock(mutex_);
  return active_;
}

// Only the first call logs, and nothing sets active_ back. It may run in the middle of a loop over
// waiting lines: commit() and the destructor move those into a local vector first, so clearing
// waiting_ does not disturb them.
void Recorder::stop_locked(const Error& error) {
  if (!active_) return;
  active_ = false;
  log::error(kTarget, "recording stopped; the run goes on without it",
             {{"dir", root_.string()}, {"reason", error.message}});
  timeline_.reset();
  waiting_.clear();
}

std::optional<DataRef> Recorder::store(std::string_view content) {
  // Hashed before the lock is taken, so large content does not hold up other threads. A hash
  // starting with ab is stored as data/ab/<hash>.json.gz.
  const std::string sha = sha256_hex(content);
  DataRef ref{fmt::format("data/{}/{}.json.gz", sha.substr(0, 2), sha), sha};
  const std::lock_guard lock(mutex_);
  if (!active_) return std::nullopt;
  // Content this recorder has already dealt with needs no look at the disk.
  if (stored_.contains(sha)) return ref;
  const auto path = root_ / ref.file;
  std::error_code ec;
  // A file left by an earlier run is taken as it is, since write_gzip() gives a file its final
  // name only when it is whole.
  if (!std::filesystem::is_regular_file(path, ec)) {
    Result<void> written = options_.before_write ? options_.before_write() : Result<void>();
    if (written) written = write_gzip(path, content);
    if (!written) {
      stop_locked(written.error());
      return std::nullopt;
    }
  }
  // Noted only once the file is known to be there, so a failed write is not remembered as stored.
  stored_.insert(sha);
  return ref;
}

void Recorder::append(nlohmann::json line, clock::WallTime at) {
  const std::lock_guard lock(mutex_);
  if (!active_) return;
  // During a hold every appended line waits, the holder's own included, and keeps its time with
  // it.
  if (held_) {
    waiting_.emplace_back(std::move(line), at);
    return;
  }
  write_locked(std::move(line), at);
}

void Recorder::hold() {
  const std::lock_guard lock(mutex_);
  held_ = true;
  // commit() has to come from this same thread. From another one it would queue its lines too and
  // leave the hold in place.
  holder_ = std::this_thread::get_id();
}

void Recorder::commit(std::vector<nlohmann::json> lines, clock::WallTime at) {
  const std::lock_guard lock(mutex_);
  if (!active_) return;
  if (held_ && holder_ != std::this_thread::get_id()) {
    for (auto& line : lines) waiting_.emplace_back(std::move(line), at);
    return;
  }
  held_ = false;
  // The waiting lines follow those of the committing thread, each with its own time. Moving them
  // out first lets stop_locked() clear waiting_ during the loops.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& line : lines) write_locked(std::move(line), at);
  for (auto& [line, when] : waiting) write_locked(std::move(line), when);
}

void Recorder::close_earlier_days_locked(const std::string& day) {
  std::vector<std::string> days;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) {
    std::error_code skip;
    const std::string name = entry.path().filename().string();
    // Day names have a fixed width, so comparing them as text compares dates. The data folder
    // fails is_day_name() and is passed over.
    if (entry.is_directory(skip) && is_day_name(name) && name < day &&
        present(entry.path() / kTimeline)) {
      days.push_back(name);
    }
  }
  if (ec) {
    log::warn(kTarget, "cannot look for recorded days left open",
              {{"dir", root_.string()}, {"reason", ec.message()}});
  }
  // A directory is listed in no particular order; sorted, the oldest day is closed first.
  std::sort(days.begin(), days.end());
  for (const auto& name : days) closer_->close(root_ / name);
}

Result<void> Recorder::open_day_locked(const std::string& day, clock::WallTime at) {
  if (timeline_ && day == day_) return {};
  // The stream is closed before its folder is queued, because the closer compresses that file and
  // then removes it.
  timeline_.reset();
  // The day left is closed; on the first day, so are those a killed run left open.
  if (!day_.empty()) {
    // Times do not go back in write_locked(), so a day queued here is earlier than `day`, and the
    // closer does not work on the folder being opened.
    closer_->close(root_ / day_);
  } else {
    close_earlier_days_locked(day);
  }
  const auto folder = root_ / day;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return tl::unexpected(
        Error::io(fmt::format("cannot create {}: {}", folder.string(), ec.message())));
  }
  // This comes before the cut: it may put back the very timeline.jsonl that drop_cut_line() trims
  // and fopen then appends to.
  if (auto reopened = reopen_day(folder); !reopened) return reopened;
  const auto path = folder / kTimeline;
  if (auto cut = drop_cut_line(path); !cut) return cut;
  timeline_.reset(std::fopen(path.c_str(), "ab"));
  if (!timeline_) return tl::unexpected(os_error("cannot open", path));
  day_ = day;
  // Every process's first line in a day's timeline says the lines follow recorded rules.
  const nlohmann::json header = {
      {"at", store::format_timestamp(at)}, {"type", "recording"}, {"version", kFormatVersion}};
  const std::string text = header.dump() + "\n";
  if (std::fwrite(text.data(), 1, text.size(), timeline_.get()) != text.size() ||
      std::fflush(timeline_.get()) != 0) {
    return tl::unexpected(os_error("cannot write", path));
  }
  return {};
}

void Recorder::write_locked(nlohmann::json line, clock::WallTime at) {
  if (!active_) return;
  // If the last line was written at 10:00:05 and this one is from 10:00:03, it is written as
  // 10:00:05. Without this, a line could also send the recorder back to a day already queued for
  // closing.
  if (last_at_ && at < *last_at_) at = *last_at_;
  last_at_ = at;
  Result<void> done = options_.before_write ? options_.before_write() : Result<void>();
  if (done) done = open_day_locked(utc_day(at), at);
  if (!done) {
    stop_locked(done.error());
    return;
  }
  nlohmann::json out = nlohmann::json::object();
  out["at"] = store::format_timestamp(at);
  // The line's own keys are copied over the new object, so a key named "at" in it would replace
  // the time set above.
  for (auto& [key, value] : line.items()) out[key] = std::move(value);
  // Bytes that are not UTF-8 are replaced; by default dump would throw on them. Line breaks inside
  // texts are escaped, so one object stays one line.
  const std::string text =
      out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), timeline_.get()) != text.size() ||
      std::fflush(timeline_.get()) != 0) {
    stop_locked(os_error("cannot write", root_ / day_ / kTimeline));
  }
}

}  // namespace korrin::driver
