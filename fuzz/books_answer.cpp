// One answer of the book service's batched "POST /books" as driver::RestBookSource reads it
// (driver::read_books_answer: korrin::parse_json, then book_top of each element under its
// "asset_id"). Properties: an answer that is not a JSON array is one failed request with
// nothing read; otherwise each element gives at most one book or one malformed count, and
// each book read is book_top of an element naming its token, prices in [0, 1] and finite
// sizes above 0.

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korrin/json_text.h"
#include "sources/books.h"
#include "support.h"

using namespace korrin;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::text(data, size));
  const std::vector<std::string> asked = {"n20", "y22"};
  driver::BookSnapshot out;
  driver::read_books_answer(Result<std::string>(text), asked, out);
  fuzz::check(out.requests == 0, "the reader leaves the requests to its caller");

  const auto value = parse_json(text, "book answer");
  if (!value || !value->is_array()) {
    fuzz::check(out.failed_requests == 1 && out.books.empty() && out.malformed == 0,
                "an answer that is no array is one failed request");
    return 0;
  }
  fuzz::check(out.failed_requests == 0, "an array is no failed request");
  fuzz::check(out.books.size() + out.malformed <= value->size(),
              "each element gives at most one book or one malformed count");
  // Each book read is the top of an element naming its token.
  std::map<std::string, std::vector<clob::TopOfBook>> tops;
  for (const auto& element : *value) {
    if (!element.is_object()) continue;
    const auto asset = element.find("asset_id");
    if (asset == element.end() || !asset->is_string()) continue;
    if (const auto top = driver::book_top(element)) tops[asset->get<std::string>()].push_back(*top);
  }
  for (const auto& [token, top] : out.books) {
    fuzz::check_level(top.bid);
    fuzz::check_level(top.ask);
    const auto of_token = tops.find(token);
    fuzz::check(of_token != tops.end() &&
                    std::find(of_token->second.begin(), of_token->second.end(), top) !=
                        of_token->second.end(),
                "a book read is the top of an element of its token");
  }
  return 0;
}
