/*
 * Reads order books from JSON and reduces each to its best bid and ask. RestBookSource::books
 * splits the tokens into batches, posts each and hands the answer to read_books_answer, which
 * files the readable tops into one shared BookSnapshot and counts what it leaves out. Trouble
 * stays local: a failed batch costs only its own tokens and a bad book only itself. fetch_book
 * asks for a single token and returns an error instead, as it has no snapshot to count into.
 */
#include "sources/books.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "korrin/json_text.h"
#include "korrin/log.h"
#include "korrin/maker.h"

namespace korrin::driver {
namespace {

constexpr const char* kTarget = "korrin::driver";

// The best level of one side: the highest price when `highest`, else the lowest.
Result<std::optional<std::pair<double, double>>> best_level(const nlohmann::json& book,
                                                            const char* key, bool highest) {
  std::optional<std::pair<double, double>> best;
  const auto levels = book.find(key);
  if (levels == book.end() || levels->is_null()) return best;
  if (!levels->is_array())
    return fail(ErrorKind::InvalidInput, fmt::format("\"{}\" is not an array", key));
  for (std::size_t i = 0; i < levels->size(); ++i) {
    const nlohmann::json& level = (*levels)[i];
    const auto where = [&] { return fmt::format("{}[{}]", key, i); };
    if (!level.is_object()) {
      return fail(ErrorKind::InvalidInput, fmt::format("{} is not an object", where()));
    }
    const auto price_at = level.find("price");
    const auto size_at = level.find("size");
    const auto price = maker::parse_f64(price_at == level.end() ? nullptr : &*price_at);
    const auto size = maker::parse_f64(size_at == level.end() ? nullptr : &*size_at);
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!price || !(*price >= 0.0 && *price <= 1.0)) {
      return fail(ErrorKind::InvalidInput, fmt::format("{} has no price in [0, 1]", where()));
    }
    if (!size || !(*size >= 0.0) || *size == std::numeric_limits<double>::infinity()) {
      return fail(ErrorKind::InvalidInput, fmt::format("{} has no readable size", where()));
    }
    // Skipped only after the checks, so an empty level with a bad price still fails the whole
    // book.
    if (*size == 0.0) continue;
    // Take asks of .50 size 5, .48 size 10 and 0.48 size 7: the second replaces the first, price
    // and size together, then the equal price adds 7, giving 0.48 with 17. A worse price changes
    // nothing.
    if (!best || (highest ? *price > best->first : *price < best->first)) {
      best = std::pair{*price, *size};
    } else if (*price == best->first) {
      best->second += *size;
    }
  }
  return best;
}

}  // namespace

Result<clob::TopOfBook> book_top(const nlohmann::json& book) {
  if (!book.is_object()) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("a book is a JSON object, not a {}", book.type_name()));
  }
  auto bid = best_level(book, "bids", true);
  if (!bid) return tl::unexpected(bid.error());
  auto ask = best_level(book, "asks", false);
  if (!ask) return tl::unexpected(ask.error());
  return clob::TopOfBook{*bid, *ask};
}

std::string books_request_body(const std::vector<std::string>& token_ids) {
  nlohmann::json body = nlohmann::json::array();
  // The inner pair becomes an object with one key. Starting from an array makes an empty list come
  // out as [].
  for (const std::string& id : token_ids) body.push_back({{"token_id", id}});
  return body.dump();
}

Result<clob::TopOfBook> fetch_book(const std::string& base, std::string_view token_id,
                                   const FetchOptions& options) {
  const std::string url = fmt::format("{}/book?token_id={}", base, url_encode(token_id));
  auto text = fetch(url, options);
  if (!text) {
    return tl::unexpected(text.error().with_context(fmt::format("book of {}", token_id)));
  }
  auto json = parse_json(*text, fmt::format("book of {}", token_id));
  if (!json) return tl::unexpected(json.error());
  return book_top(*json).or_else([&](const Error& e) -> Result<clob::TopOfBook> {
    return tl::unexpected(e.with_context(fmt::format("book of {}", token_id)));
  });
}

// A batch of 0 is raised to 1, since books() advances by batch_ and would otherwise never reach
// the end.
RestBookSource::RestBookSource(std::string base, std::size_t batch, FetchOptions options)
    : base_(std::move(base)),
      batch_(std::max<std::size_t>(batch, 1)),
      options_(std::move(options)) {}

BookSnapshot RestBookSource::books(const std::vector<std::string>& token_ids) {
  BookSnapshot out;
  // With 250 tokens and a batch of 100 the chunks start at 0, 100 and 200, and the min ends the
  // last one at 250. An empty list sends no request.
  for (std::size_t from = 0; from < token_ids.size(); from += batch_) {
    const std::vector<std::string> chunk(
        token_ids.begin() + static_cast<std::ptrdiff_t>(from),
        token_ids.begin() + static_cast<std::ptrdiff_t>(std::min(from + batch_, token_ids.size())));
    ++out.requests;
    read_books_answer(http_request({base_ + "/books", books_request_body(chunk)}, options_), chunk,
                      out);
  }
  return out;
}

void read_books_answer(const Result<std::string>& answer, const std::vector<std::string>& asked,
                       BookSnapshot& out) {
  // A failed request passes through and_then unchanged, so fetch errors, bad JSON and a non-array
  // all end in the one failure branch below.
  auto json = answer.and_then([](const std::string& t) { return parse_json(t, "book answer"); });
  if (json && !json->is_array()) {
    json = fail(ErrorKind::InvalidInput,
                fmt::format("book answer is a JSON {}, not an array", json->type_name()));
  }
  if (!json) {
    // The post-increment yields 0 only for the first failure counted in out, so later ones are
    // counted without replacing its message.
    if (out.failed_requests++ == 0) out.first_failure = json.error().message;
    log::warn(kTarget, "book request failed",
              {{"tokens", std::to_string(asked.size())}, {"reason", json.error().message}});
    return;
  }
  const std::set<std::string_view> asked_for(asked.begin(), asked.end());
  // An answer of many bad books would log each of them at every snapshot.
  static log::SampledWarnings without_asset(kTarget, "book without an asset_id skipped");
  static log::SampledWarnings unreadable(kTarget, "malformed book skipped");
  for (const nlohmann::json& book : *json) {
    const auto asset = book.is_object() ? book.find("asset_id") : book.end();
    if (!book.is_object() || asset == book.end() || !asset->is_string()) {
      ++out.malformed;
      without_asset.warn("");
      continue;
    }
    // Comes before book_top, so an unreadable book of an unasked token counts as unasked, not
    // malformed.
    if (!asked_for.contains(asset->get_ref<const std::string&>())) {
      ++out.unasked;
      continue;
    }
    auto top = book_top(book);
    if (!top) {
      ++out.malformed;
      unreadable.warn("", {{"token", asset->get<std::string>()}, {"reason", top.error().message}});
      continue;
    }
    // If a token comes twice in the answers, its last readable book wins.
    out.books.insert_or_assign(asset->get<std::string>(), *top);
  }
}

}  // namespace korrin::driver
