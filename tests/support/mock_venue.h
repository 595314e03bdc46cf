#pragma once
// A stand-in for the venue's HTTP services on loopback: the paged event listing, events by
// slug, order-book snapshots (one and many), and any fixed answer, with faults queued per
// path (429 with Retry-After, 5xx) and every request recorded. It serves on 127.0.0.1 at a
// port the system picks, on its own thread, until it is dropped.

#include <date/date.h>

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace korrin::test_support {

// One answer that replaces the normal one: `status` with an optional Retry-After value, and
// with `body` when given, sent as it is (its Content-Length its size) with `content_encoding`
// as its Content-Encoding when that is not empty: a gzip stream cut short, a page that is not
// JSON.
struct Fault {
  int status = 500;
  std::optional<std::string> retry_after;
  std::optional<std::string> body = {};
  std::string content_encoding = {};
};

// What the venue saw of one request.
struct SeenRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> params;  // query parameters (the last of a name)
  std::string body;
  std::string user_agent;
  std::string accept_encoding;
};

class MockVenue {
 public:
  MockVenue();
  ~MockVenue();
  MockVenue(const MockVenue&) = delete;
  MockVenue& operator=(const MockVenue&) = delete;

  // "http://127.0.0.1:<port>".
  std::string base() const;

  // ---- The listing: GET /events?limit=&offset=&closed= ----
  // The open events, in listing order; each should carry "id" and "slug".
  void set_events(std::vector<nlohmann::json> events);
  // A page holds at most `cap` events, whatever `limit` asks for (0: no cap).
  void set_page_cap(std::size_t cap);
  // Once page `page` (1-based) has been served, the event with id `id` moves to the end of the
  // listing with `changes` merged into it, as when a listing changes between two requests.
  void move_after_page(std::size_t page, std::string id, nlohmann::json changes);
  // Page `page` (1-based, counted over the listing's requests) answers `status` every time.
  void fail_page(std::size_t page, int status);
  // Page `page` answers `body` as it is (malformed pages).
  void garble_page(std::size_t page, std::string body);
  // Events only found by slug (GET /events?slug=), as closed events that left the listing.
  void add_closed_event(nlohmann::json event);

  // ---- Books: POST /books, GET /book?token_id= ----
  // The book of `token` (a book object with "asset_id", "bids" and "asks").
  void set_book(const std::string& token, nlohmann::json book);
  // Every POST /books answer also carries `book`, whatever was asked (a service that answers
  // more than it was asked).
  void add_unasked_book(nlohmann::json book);

  // ---- Anything else ----
  // GET `path` answers `body` as application/json.
  void serve(const std::string& path, std::string body);
  // The next requests to `path` answer these faults, one each, before the normal answers.
  void queue_faults(const std::string& path, std::vector<Fault> faults);

  // Every request so far, in order of arrival.
  std::vector<SeenRequest> requests() const;
  // The requests to `path` so far.
  std::vector<SeenRequest> requests(const std::string& path) const;

 private:
  struct State;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<State> state_;
  std::thread thread_;
  int port_ = 0;
};

// ---- What the venue lists ----

// A bucket market of the listing: YES/NO tokens "<id>-yes"/"<id>-no", quotes 0.30/0.34, a
// resolution source at station KLGA, and `fee` as its fee schedule when given.
nlohmann::json market(const std::string& id, const std::string& label,
                      std::optional<nlohmann::json> fee = {});

// A listed event with `markets` (one "60-61°F" market when empty), ending on `day`.
nlohmann::json event(const std::string& id, const std::string& day = "2026-11-01",
                     bool closed = false, nlohmann::json markets = nlohmann::json::array());

// `text` compressed as one gzip member; as a deflate stream, zlib-wrapped or raw.
std::string gzipped(std::string_view text);
std::string deflated(std::string_view text, bool zlib_wrapped);

// An ensemble forecast response: ten members per hour, constant over three days around
// `day`, so that the daily highs are 20 (x7), 21 (x2) and 22 degrees Celsius.
std::string forecast_body(date::year_month_day day);

}  // namespace korrin::test_support
