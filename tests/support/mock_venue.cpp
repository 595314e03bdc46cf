/*
 * Serves scripted venue answers over loopback HTTP and builds the JSON and compressed bodies tests
 * feed it. Each request first meets the pre-routing handler, which records it and may answer with
 * a queued fault; otherwise it goes on to the listing, book or fixed-path handler. Handlers,
 * setters and getters share one State and hold its mutex while they use it, so a test can change
 * the script between two requests.
 */
#include "mock_venue.h"

#include <fmt/format.h>
#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <utility>

namespace korrin::test_support {

using json = nlohmann::json;

struct MockVenue::State {
  mutable std::mutex mutex;
  std::vector<json> events;
  std::vector<json> closed_events;
  std::size_t page_cap = 0;
  std::size_t pages_served = 0;  // listing requests answered, failed ones included
  std::optional<std::size_t> move_page;
  std::string move_id;
  json move_changes;
  // The keys of this map and the next are compared with `pages_served`, which is not reset: after
  // a scan of three pages, the first page of the next scan is number 4.
  std::map<std::size_t, int> failing_pages;
  std::map<std::size_t, std::string> garbled_pages;
  std::map<std::string, json> books;
  std::vector<json> unasked_books;
  std::map<std::string, std::string> fixed;
  std::map<std::string, std::deque<Fault>> faults;
  std::vector<SeenRequest> seen;
};

namespace {

void answer_json(httplib::Response& res, const std::string& body) {
  res.set_content(body, "application/json");
}

// The fallback covers an absent parameter only; a value that is present must be a number, because
// stoull throws otherwise.
std::size_t number_param(const httplib::Request& req, const char* name, std::size_t fallback) {
  if (!req.has_param(name)) return fallback;
  return static_cast<std::size_t>(std::stoull(req.get_param_value(name)));
}

}  // namespace

MockVenue::MockVenue()
    : server_(std::make_unique<httplib::Server>()), state_(std::make_unique<State>()) {
  // The handlers keep this reference. The State sits on the heap and is freed after the destructor
  // has joined the server thread.
  State& s = *state_;
  // Records every request (a POST's body once its handler has it) and answers a queued fault
  // before anything else.
  server_->set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
    const std::lock_guard lock(s.mutex);
    SeenRequest seen{req.method,
                     req.path,
                     {},
                     req.body,
                     req.get_header_value("User-Agent"),
                     req.get_header_value("Accept-Encoding")};
    for (const auto& [name, value] : req.params) seen.params[name] = value;
    s.seen.push_back(std::move(seen));
    auto it = s.faults.find(req.path);
    if (it == s.faults.end() || it->second.empty())
      return httplib::Server::HandlerResponse::Unhandled;
    // Copied, because pop_front destroys the queued element.
    const Fault fault = it->second.front();
    it->second.pop_front();
    res.status = fault.status;
    if (fault.retry_after) res.set_header("Retry-After", *fault.retry_after);
    if (!fault.body) {
      res.set_content("{\"error\": \"fault\"}", "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A type the server does not compress on its own, so the bytes go out as given.
    res.set_content(*fault.body, "application/json; charset=utf-8");
    if (!fault.content_encoding.empty()) res.set_header("Content-Encoding", fault.content_encoding);
    return httplib::Server::HandlerResponse::Handled;
  });

  // Answers two kinds of request: a slug lookup, which searches open and closed events and is not
  // counted as a page, and a page of the open listing.
  server_->Get("/events", [&s](const httplib::Request& req, httplib::Response& res) {
    const std::lock_guard lock(s.mutex);
    if (req.has_param("slug")) {
      const std::string slug = req.get_param_value("slug");
      json out = json::array();
      for (const auto* list : {&s.events, &s.closed_events}) {
        for (const json& e : *list) {
          if (e.value("slug", "") == slug) out.push_back(e);
        }
      }
      answer_json(res, out.dump());
      return;
    }
    // A fault queued for /events is answered before this handler runs, so it does not advance the
    // page number.
    const std::size_t page = ++s.pages_served;
    // A failing page takes precedence over a garbled one. Both return before the move below, so a
    // move set for such a page does not happen.
    if (const auto f = s.failing_pages.find(page); f != s.failing_pages.end()) {
      res.status = f->second;
      return;
    }
    if (const auto g = s.garbled_pages.find(page); g != s.garbled_pages.end()) {
      answer_json(res, g->second);
      return;
    }
    const std::size_t offset = number_param(req, "offset", 0);
    std::size_t limit = number_param(req, "limit", 20);
    // The cap shortens the page but leaves the offset as asked: with 5 events, a cap of 2 and
    // limit=100, offsets 0, 2 and 4 give 2, 2 and 1 events, and offset 5 gives an empty array.
    if (s.page_cap > 0) limit = std::min(limit, s.page_cap);
    json out = json::array();
    for (std::size_t i = offset; i < s.events.size() && i < offset + limit; ++i) {
      out.push_back(s.events[i]);
    }
    answer_json(res, out.dump());
    // The answer is already built, so this page shows the old order. With events a, b, c and pages
    // of two, moving a after page 1 leaves b, c, a: offset 2 then returns a again, and c is
    // missed.
    if (s.move_page && *s.move_page == page) {
      const auto it = std::find_if(s.events.begin(), s.events.end(),
                                   [&](const json& e) { return e.value("id", "") == s.move_id; });
      if (it != s.events.end()) {
        // Copied before the erase invalidates the iterator. merge_patch overwrites the given
        // fields, and a null among the changes removes its field.
        json moved = *it;
        moved.merge_patch(s.move_changes);
        s.events.erase(it);
        s.events.push_back(std::move(moved));
      }
    }
  });

  server_->Post("/books", [&s](const httplib::Request& req, httplib::Response& res) {
    const std::lock_guard lock(s.mutex);
    // The body is read after the request was recorded.
    for (auto it = s.seen.rbegin(); it != s.seen.rend(); ++it) {
      // Newest first, so the match is the latest POST here whose body is still empty. A request
      // answered by a fault does not reach this handler, and its entry stays as first recorded.
      if (it->method == "POST" && it->path == req.path && it->body.empty()) {
        it->body = req.body;
        break;
      }
    }
    // Parsing without exceptions turns malformed JSON into a discarded value, which is not an
    // array, so it gets the 400 too.
    const json asked = json::parse(req.body, nullptr, false);
    if (!asked.is_array()) {
      res.status = 400;
      return;
    }
    json out = json::array();
    for (const json& item : asked) {
      // A token without a book is left out, so the answer can be shorter than the request; GET
      // /book answers 404 for the same token.
      const auto book = s.books.find(item.value("token_id", ""));
      if (book != s.books.end()) out.push_back(book->second);
    }
    for (const json& book : s.unasked_books) out.push_back(book);
    answer_json(res, out.dump());
  });

  server_->Get("/book", [&s](const httplib::Request& req, httplib::Response& res) {
    const std::lock_guard lock(s.mutex);
    const auto book = s.books.find(req.get_param_value("token_id"));
    if (book == s.books.end()) {
      res.status = 404;
      answer_json(res, R"({"error": "No orderbook exists for the requested token id"})");
      return;
    }
    answer_json(res, book->second.dump());
  });

  // httplib tries handlers in the order they were registered, so this catch-all pattern comes
  // last; placed first it would also take /events and /book.
  server_->Get(".*", [&s](const httplib::Request& req, httplib::Response& res) {
    const std::lock_guard lock(s.mutex);
    const auto it = s.fixed.find(req.path);
    if (it == s.fixed.end()) {
      res.status = 404;
      return;
    }
    answer_json(res, it->second);
  });

  // Binding first makes the port known before the thread starts. The wait below keeps a test from
  // using or stopping a server that is not running yet.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

// stop() makes listen_after_bind return. The join must come before the members go, since handlers
// use the State and destroying a joinable std::thread terminates the program.
MockVenue::~MockVenue() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string MockVenue::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void MockVenue::set_events(std::vector<json> events) {
  const std::lock_guard lock(state_->mutex);
  state_->events = std::move(events);
}

void MockVenue::set_page_cap(std::size_t cap) {
  const std::lock_guard lock(state_->mutex);
  state_->page_cap = cap;
}

// Holds one move at a time; a later call replaces the earlier one.
void MockVenue::move_after_page(std::size_t page, std::string id, json changes) {
  const std::lock_guard lock(state_->mutex);
  state_->move_page = page;
  state_->move_id = std::move(id);
  state_->move_changes = std::move(changes);
}

void MockVenue::fail_page(std::size_t page, int status) {
  const std::lock_guard lock(state_->mutex);
  state_->failing_pages[page] = status;
}

void MockVenue::garble_page(std::size_t page, std::string body) {
  const std::lock_guard lock(state_->mutex);
  state_->garbled_pages[page] = std::move(body);
}

void MockVenue::add_closed_event(json event) {
  const std::lock_guard lock(state_->mutex);
  state_->closed_events.push_back(std::move(event));
}

void MockVenue::set_book(const std::string& token, json book) {
  const std::lock_guard lock(state_->mutex);
  state_->books[token] = std::move(book);
}

void MockVenue::add_unasked_book(json book) {
  const std::lock_guard lock(state_->mutex);
  state_->unasked_books.push_back(std::move(book));
}

void MockVenue::serve(const std::string& path, std::string body) {
  const std::lock_guard lock(state_->mutex);
  state_->fixed[path] = std::move(body);
}

// Adds behind the faults still waiting for this path, so repeated calls extend the sequence.
void MockVenue::queue_faults(const std::string& path, std::vector<Fault> faults) {
  const std::lock_guard lock(state_->mutex);
  auto& queue = state_->faults[path];
  queue.insert(queue.end(), faults.begin(), faults.end());
}

std::vector<SeenRequest> MockVenue::requests() const {
  const std::lock_guard lock(state_->mutex);
  return state_->seen;
}

std::vector<SeenRequest> MockVenue::requests(const std::string& path) const {
  const std::lock_guard lock(state_->mutex);
  std::vector<SeenRequest> out;
  for (const SeenRequest& r : state_->seen) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// clobTokenIds is a JSON array written inside a string, so a reader has to parse it a second time:
// id "m1" gives the text ["m1-yes","m1-no"]. The quotes are strings as well.
json market(const std::string& id, const std::string& label, std::optional<json> fee) {
  json m = {{"conditionId", id},
            {"groupItemTitle", label},
            {"description", "Resolves on https://www.wunderground.com/history/daily/us/ny/KLGA."},
            {"clobTokenIds", "[\"" + id + "-yes\",\"" + id + "-no\"]"},
            {"bestBid", "0.30"},
            {"bestAsk", "0.34"}};
  if (fee) m["feeSchedule"] = *fee;
  return m;
}

json event(const std::string& id, const std::string& day, bool closed, json markets) {
  // The default market takes its id from the event: event "e1" gets market "e1-m" with tokens
  // "e1-m-yes" and "e1-m-no", so events with different ids do not share books.
  if (markets.empty()) markets = json::array({market(id + "-m", "60-61°F")});
  return {{"id", id},
          {"slug", "nyc-" + id},
          {"title", "Highest temperature in New York City on November 1?"},
          {"endDate", day + "T12:00:00Z"},
          {"closed", closed},
          {"liquidity", 5000},
          {"markets", std::move(markets)}};
}

namespace {

// Compresses in a single deflate call, which works because deflateBound, asked after deflateInit2,
// gives room for the whole result. `window_bits` also selects the framing: 15 is zlib, 16 more is
// gzip, and a negative value is a raw stream.
std::string compressed(std::string_view text, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // `avail_out` is the room left over: of 100 bytes with 60 unused, 40 are kept.
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string gzipped(std::string_view text) { return compressed(text, 15 + 16); }

std::string deflated(std::string_view text, bool zlib_wrapped) {
  return compressed(text, zlib_wrapped ? 15 : -15);
}

std::string forecast_body(date::year_month_day day) {
  const double members[] = {20, 20, 20, 20, 20, 20, 20, 21, 21, 22};
  json hourly;
  // This reference into `hourly` stays valid while the member keys are added, because json keeps
  // its objects in a std::map.
  auto& times = hourly["time"] = json::array();
  for (int d = -1; d <= 1; ++d) {
    // Going through sys_days carries over month ends: for 2026-11-01 the first date is 2026-10-31.
    // Three days of 24 hours make 72 times.
    const auto date = date::year_month_day(date::sys_days(day) + date::days(d));
    for (int h = 0; h < 24; ++h) {
      times.push_back(fmt::format("{}T{:02}:00", date::format("%F", date::sys_days(date)), h));
    }
  }
  for (int m = 0; m < 10; ++m) {
    // The first series has no member suffix; the other nine run from member01 to member09.
    const std::string key =
        m == 0 ? "temperature_2m" : fmt::format("temperature_2m_member{:02}", m);
    hourly[key] = std::vector<double>(times.size(), members[m]);
  }
  return json{{"utc_offset_seconds", 0}, {"hourly", hourly}}.dump();
}

}  // namespace korrin::test_support
