#pragma once
// Snapshots of the venue's order books at scan time: the best bid and ask of each token, with
// the size resting there. Where the books come from is behind BookSource, so a process that
// already follows the market channel can hand over its books instead of asking again.

#include <cstddef>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "korrin/clob.h"
#include "korrin/error.h"
#include "sources/fetch.h"

namespace korrin::driver {

// The books of one snapshot, keyed by token id, and what went wrong while taking it.
struct BookSnapshot {
  std::map<std::string, clob::TopOfBook, std::less<>> books;
  std::size_t requests = 0;         // requests sent (0 for a source that sends none)
  std::size_t failed_requests = 0;  // requests that failed; their tokens have no book
  std::string first_failure;        // why the first failed request failed; empty when none did
  std::size_t malformed = 0;        // books that could not be read; their tokens have no book
  std::size_t unasked = 0;          // books of tokens not asked for, left out
};

// Where scan-time books come from.
class BookSource {
 public:
  virtual ~BookSource() = default;
  // The books of `token_ids` that the source has; a token it has no book of is left out.
  virtual BookSnapshot books(const std::vector<std::string>& token_ids) = 0;
};

// Books asked for over HTTP: "POST <base>/books" with a JSON array of {"token_id": ...}, at
// most `batch` tokens a request (REQUIRES: batch >= 1). A book the answer holds for a token
// that was not asked for is counted (`unasked`) and left out.
class RestBookSource : public BookSource {
 public:
  RestBookSource(std::string base, std::size_t batch, FetchOptions options);
  BookSnapshot books(const std::vector<std::string>& token_ids) override;

 private:
  std::string base_;
  std::size_t batch_;
  FetchOptions options_;
};

// The top of one book object ("bids" and "asks": arrays of {"price", "size"}, decimal texts
// such as ".48" or numbers): the highest bid and the lowest ask by price, whatever order the
// levels come in, each with the size resting at that price (levels written differently with
// one value add up). Levels of size 0 are ignored; a side without levels is absent. Fails
// naming the level when a price or size is not a decimal, or a price lies outside [0, 1].
[[nodiscard]] Result<clob::TopOfBook> book_top(const nlohmann::json& book);

// Reads one answer of a batch request for the tokens `asked` into `out`: the top (book_top)
// of each book under its "asset_id". An answer that failed or is not a JSON array counts as
// a failed request, a book without an "asset_id" text or with an unreadable top as malformed
// (each logged), a book of a token not in `asked` as unasked (left out). `out.requests` is the
// caller's to count.
void read_books_answer(const Result<std::string>& answer, const std::vector<std::string>& asked,
                       BookSnapshot& out);

// The body of a batch request: [{"token_id": "<id>"}, ...] in the order given.
std::string books_request_body(const std::vector<std::string>& token_ids);

// One token's book: "GET <base>/book?token_id=<id>", read by book_top.
[[nodiscard]] Result<clob::TopOfBook> fetch_book(const std::string& base, std::string_view token_id,
                                                 const FetchOptions& options);

}  // namespace korrin::driver
