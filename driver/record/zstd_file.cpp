/*
 * Streams files into and out of zstd frames with fixed-size buffers, so memory use does not grow
 * with the file. Compression pledges the source's size, then feeds it in one-megabyte blocks to a
 * helper that drains the compressor into the target. Decompression runs the opposite loop and
 * hands each piece of output to a callback. Handles and zstd contexts sit in unique_ptr, so an
 * early return releases them, and system and zstd failures both become Error values.
 */
#include "record/zstd_file.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace korrin::driver {
namespace {

// Drops fclose's result, which does for files being read; zstd_compress_file closes its output by
// hand to see a late write failure.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;
struct CCtxFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// Call it straight after the failing call: errno is copied first, because building the message
// below may change it.
tl::unexpected<Error> os_failure(const char* what, const std::filesystem::path& path) {
  const int error = errno;
  return tl::unexpected(
      Error::os(error, fmt::format("{} {}: {}", what, path.string(), std::strerror(error))));
}

// zstd returns a count or an error code in the same size_t. A count passes here, so the caller
// still has to interpret it, as compress_block does with `left`.
Result<void> zstd_check(std::size_t code, const char* what, const std::filesystem::path& path) {
  if (!ZSTD_isError(code)) return {};
  return fail(ErrorKind::Internal,
              fmt::format("cannot {} {}: {}", what, path.string(), ZSTD_getErrorName(code)));
}

// Feeds `src` through the compressor with `mode` and writes what comes out to `out`, until
// the input is taken (and, at the end, the frame is whole).
Result<void> compress_block(ZSTD_CCtx* context, ZSTD_inBuffer& src, ZSTD_EndDirective mode,
                            std::vector<char>& output, std::FILE* out,
                            const std::filesystem::path& to) {
  for (;;) {
    ZSTD_outBuffer dst{output.data(), output.size(), 0};
    const std::size_t left = ZSTD_compressStream2(context, &dst, &src, mode);
    if (auto ok = zstd_check(left, "compress into", to); !ok) return ok;
    // A pass may yield no bytes while zstd buffers its input; fwrite then returns 0, which equals
    // dst.pos and passes.
    if (std::fwrite(output.data(), 1, dst.pos, out) != dst.pos)
      return os_failure("cannot write", to);
    // At the end, taking all the input is not enough: `left` counts bytes still to be flushed, and
    // the frame is closed only at 0. Before that, the compressor may hold bytes back for a later
    // call to emit.
    if (mode == ZSTD_e_end ? left == 0 : src.pos == src.size) return {};
  }
}

}  // namespace

Result<void> zstd_compress_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                ZstdSettings settings) {
  const File in(std::fopen(from.c_str(), "rb"));
  if (!in) return os_failure("cannot open", from);
  struct stat status {};
  if (::fstat(::fileno(in.get()), &status) != 0) return os_failure("cannot look at", from);
  const std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
  if (!context) return fail(ErrorKind::Internal, "cannot start a zstd compressor");
  std::vector<std::pair<ZSTD_cParameter, int>> parameters{{ZSTD_c_compressionLevel, settings.level},
                                                          {ZSTD_c_checksumFlag, 1}};
  // Setting the window here overrides the one the level implies: 27, for instance, lets matches
  // reach back 2^27 = 134,217,728 bytes.
  if (settings.long_window_log > 0) {
    parameters.insert(parameters.end(), {{ZSTD_c_enableLongDistanceMatching, 1},
                                         {ZSTD_c_windowLog, settings.long_window_log}});
  }
  for (const auto& [parameter, value] : parameters) {
    if (auto ok = zstd_check(ZSTD_CCtx_setParameter(context.get(), parameter, value),
                             "set up compressing into", to);
        !ok) {
      return ok;
    }
  }
  // The size pledged is checked by zstd: a file that grew while it was read fails rather than
  // being cut at the size seen first.
  if (auto ok = zstd_check(ZSTD_CCtx_setPledgedSrcSize(
                               context.get(), static_cast<unsigned long long>(status.st_size)),
                           "set up compressing into", to);
      !ok) {
    return ok;
  }
  // Opened only after the source and the settings have passed, so a failure up to here leaves an
  // existing `to` as it was.
  File out(std::fopen(to.c_str(), "wb"));
  if (!out) return os_failure("cannot create", to);
  std::vector<char> input(std::size_t{1} << 20);
  std::vector<char> output(ZSTD_CStreamOutSize());
  // A short read marks the last block. A source of exactly 2 MiB gives two full blocks and then
  // one of 0 bytes, which still closes the frame; an empty source takes just that final pass.
  for (bool last = false; !last;) {
    const std::size_t got = std::fread(input.data(), 1, input.size(), in.get());
    // A short count means either end of file or a failed read, so this comes before `last` is
    // derived from it.
    if (std::ferror(in.get())) return os_failure("cannot read", from);
    last = got < input.size();
    ZSTD_inBuffer src{input.data(), got, 0};
    auto written = compress_block(context.get(), src, last ? ZSTD_e_end : ZSTD_e_continue, output,
                                  out.get(), to);
    if (!written) return written;
  }
  // The order matters: fflush hands stdio's buffer to the kernel, and fsync can only push to disk
  // what the kernel already has.
  if (std::fflush(out.get()) != 0 || ::fsync(::fileno(out.get())) != 0)
    return os_failure("cannot write", to);
  // release() gives up ownership first, so the deleter does not close the same handle a second
  // time.
  if (std::fclose(out.release()) != 0) return os_failure("cannot close", to);
  return {};
}

// `sink` gets a view into a buffer that the next pass overwrites, so it must copy what it keeps.
// It may already have taken blocks when a later one fails, so its data counts as whole only once
// this returns success.
Result<void> zstd_decompress_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                  const std::function<Result<void>(std::string_view)>& sink) {
  const File in(std::fopen(path.c_str(), "rb"));
  if (!in) return os_failure("cannot open", path);
  const std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
  if (!context) return fail(ErrorKind::Internal, "cannot start a zstd decompressor");
  std::vector<char> input(ZSTD_DStreamInSize());
  std::vector<char> output(ZSTD_DStreamOutSize());
  std::uint64_t total = 0;
  std::uint64_t read = 0;
  std::size_t pending = 0;  // nonzero while a frame is begun and not yet whole
  for (;;) {
    const std::size_t got = std::fread(input.data(), 1, input.size(), in.get());
    if (std::ferror(in.get())) return os_failure("cannot read", path);
    if (got == 0) break;
    read += got;
    ZSTD_inBuffer src{input.data(), got, 0};
    // Until the input is taken and the decoder holds nothing more to give for it.
    for (bool full = true; src.pos < src.size || full;) {
      ZSTD_outBuffer dst{output.data(), output.size(), 0};
      pending = ZSTD_decompressStream(context.get(), &dst, &src);
      if (ZSTD_isError(pending)) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("{}: not a whole zstd frame: {}", path.string(),
                                ZSTD_getErrorName(pending)));
      }
      total += dst.pos;
      // Checked before the sink sees the block, and over all frames together: with a limit of 100,
      // blocks of 60 and 40 pass, and one more byte is refused.
      if (total > max_bytes) {
        return fail(ErrorKind::InvalidInput,
                    fmt::format("{}: decompresses to more than {} bytes; refused", path.string(),
                                max_bytes));
      }
      if (dst.pos > 0) {
        if (auto taken = sink(std::string_view(output.data(), dst.pos)); !taken) return taken;
      }
      // A filled output buffer may mean the decoder holds more for input it has already taken, so
      // another pass follows even with `src` used up.
      full = dst.pos == dst.size;
    }
  }
  // The decoder never ran on an empty file, so `pending` is still 0 and would not reveal it.
  if (read == 0)
    return fail(ErrorKind::InvalidInput, fmt::format("{}: empty, not a zstd frame", path.string()));
  if (pending != 0) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("{}: not a whole zstd frame: it is cut short", path.string()));
  }
  return {};
}

// A file that cannot be opened, or is too short to hold a header, gives none just as an unstated
// size does. A frame that states 0 gives 0, so test for presence, not for a nonzero value.
std::optional<std::uint64_t> zstd_stated_size(const std::filesystem::path& path) {
  const File in(std::fopen(path.c_str(), "rb"));
  if (!in) return std::nullopt;
  char header[18];  // the longest frame header zstd writes
  const std::size_t got = std::fread(header, 1, sizeof header, in.get());
  const unsigned long long size = ZSTD_getFrameContentSize(header, got);
  // Both markers are values at the very top of the unsigned range and would otherwise pass for
  // enormous sizes.
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
  return size;
}

}  // namespace korrin::driver
