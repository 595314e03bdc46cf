/*
 * Hands reads on to a wrapped Sources and keeps a record of what came back. Contents go to the
 * recorder's store at once, while the lines naming them gather in lines_, with fees and freshness
 * answers kept apart, until finish() commits them together and resets the state for the next job.
 * prepare_books() puts the recorder on hold and finish() ends that, so finish() has to follow it
 * on the same thread.
 */
#include "record/recording_sources.h"

#include <fmt/format.h>

#include <algorithm>

#include "korrin/json_text.h"
#include "korrin/store.h"
#include "sources/listing.h"

namespace korrin::driver {

using nlohmann::json;

RecordingSources::RecordingSources(std::unique_ptr<Sources> inner, Recorder& recorder)
    : inner_(std::move(inner)), recorder_(recorder) {}

void RecordingSources::started() {
  // Only a job's first read sets the time; finish() clears it for the next job.
  if (!started_at_) started_at_ = clock::utc_now();
}

json RecordingSources::data_line(const char* type, const Result<Body>& answer) {
  json line = {{"type", type}, {"read_at", store::format_timestamp(clock::utc_now())}};
  if (!answer) {
    line.update(error_fields(answer.error()));
    return line;
  }
  // Without a reference the recorder has stopped, and commit() will drop the line anyway, so
  // missing file names do no harm.
  if (const auto ref = recorder_.store(*answer->text)) {
    line["file"] = ref->file;
    line["sha256"] = ref->sha256;
  }
  return line;
}

json RecordingSources::forecast_line(const Station& station, date::year_month_day date,
                                     const Result<Body>& answer) {
  json line = data_line("forecast", answer);
  line["station"] = station.code;
  line["date"] = date::format("%F", date::sys_days{date});
  return line;
}

namespace {

// What the jobs read from `text` as `type`'s data, naming it `what` as the jobs do; the
// error says why it is not that data.
Result<Body> decoded_body(const char* type, std::shared_ptr<const std::string> text,
                          const std::string& what) {
  const std::string_view name(type);
  // Text that does not parse fails here; text that parses into the wrong shape fails below. For
  // example, [] as a forecast is valid JSON but an array, not an object.
  auto value = name == "listing" ? parse_listing_text(*text, what) : parse_json(*text, what);
  if (!value) return tl::unexpected(value.error());
  if (name == "forecast" && !value->is_object()) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("{} holds a JSON {}, not a response object", what, value->type_name()));
  }
  if (name == "observations" && !value->is_array()) {
    return fail(ErrorKind::InvalidInput, fmt::format("{} holds a JSON {}, not an array of reports",
                                                     what, value->type_name()));
  }
  // The text is moved only now, after parsing has read it. The body then carries either events or
  // JSON beside it, not both.
  Body body{std::move(text), nullptr, nullptr};
  if (name == "listing") {
    body.events = std::make_shared<const ListingEvents>(read_listing_events(*value));
  } else {
    body.json = std::make_shared<const json>(std::move(*value));
  }
  return body;
}

}  // namespace

Result<Body> RecordingSources::decode(json& line, const Result<Body>& answer, const char* type,
                                      const std::string& what) {
  // A failed read is passed on as it is; data_line() has already put its error into the line.
  if (!answer) return tl::unexpected(answer.error());
  auto body = decoded_body(type, answer->text, what);
  if (body) return body;
  // The read itself worked, so the caller still gets a success, holding the raw text without a
  // decoded form. The line keeps the reason, and the text has already gone to the store.
  line["decode_error"] = body.error().message;
  return Body{answer->text, nullptr, nullptr};
}

Result<Body> RecordingSources::listing() {
  started();
  auto answer = inner_->listing();
  json line = data_line("listing", answer);
  line["for"] = "jobs";
  auto body = decode(line, answer, "listing", "event listing");
  lines_.push_back(std::move(line));
  return body;
}

Result<Body> RecordingSources::forecast(const Station& station,
                                        const std::vector<std::string>& models,
                                        date::year_month_day date) {
  started();
  auto answer = inner_->forecast(station, models, date);
  json line = forecast_line(station, date, answer);
  auto body = decode(line, answer, "forecast", "ensemble response");
  lines_.push_back(std::move(line));
  return body;
}

Result<Body> RecordingSources::observations(const Station& station) {
  started();
  auto answer = inner_->observations(station);
  json line = data_line("observations", answer);
  line["station"] = station.code;
  auto body = decode(line, answer, "observations", "observations of " + station.code);
  lines_.push_back(std::move(line));
  return body;
}

Result<clob::FeeDetails> RecordingSources::fees(const gamma::BucketMarket& market) {
  started();
  auto answer = inner_->fees(market);
  // Made even when the lookup failed, so finish() writes a fees line, perhaps with an empty
  // object, whenever fees were asked for.
  if (!fees_) fees_ = json::object();
  // A failed lookup is left out: the replay's lookup then fails as well.
  if (answer) {
    (*fees_)[market.market_id] = {
        {"rate", answer->rate}, {"exponent", answer->exponent}, {"taker_only", answer->taker_only}};
  }
  return answer;
}

std::optional<clob::TopOfBook> RecordingSources::top_of_book(std::string_view token_id) {
  // Not recorded here: prepare_books() notes the top of each book it is asked to prepare.
  return inner_->top_of_book(token_id);
}

BookRequests RecordingSources::prepare_books(const std::vector<std::string>& token_ids) {
  started();
  // The decision time: the turn is held from here to the scan's commit.
  recorder_.hold();
  // Taken after the hold begins. The other way round, another job could write a later line in
  // between, and this job's time would then be raised to it.
  decided_at_ = clock::utc_now();
  BookRequests requests = inner_->prepare_books(token_ids);
  // Tokens may repeat in the request: b, a, b becomes a, b, so each book is looked up once.
  std::vector<std::string> unique = token_ids;
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  json books = json::object();
  for (const std::string& token : unique) {
    const auto top = inner_->top_of_book(token);
    if (!top) continue;
    json side = json::object();
    // A side with no orders becomes null, while a token with no book at all is left out above.
    side["bid"] = top->bid ? json::array({top->bid->first, top->bid->second}) : json();
    side["ask"] = top->ask ? json::array({top->ask->first, top->ask->second}) : json();
    books[token] = std::move(side);
  }
  json line = data_line("books", text_body(books.dump()));
  lines_.push_back(std::move(line));
  return requests;
}

Result<std::optional<Body>> RecordingSources::event_by_slug(std::string_view slug) {
  started();
  auto answer = inner_->event_by_slug(slug);
  json line;
  // Three outcomes stay distinct in the line: a failed read carries error fields, an event that
  // does not exist carries "none", and a found one carries its data file.
  if (!answer) {
    line = data_line("event", tl::unexpected(answer.error()));
  } else if (!*answer) {
    line = {
        {"type", "event"}, {"read_at", store::format_timestamp(clock::utc_now())}, {"none", true}};
  } else {
    line = data_line("event", **answer);
  }
  line["slug"] = std::string(slug);
  lines_.push_back(std::move(line));
  return answer;
}

bool RecordingSources::forecast_fresh(std::string_view key, bool cache_says) {
  const bool fresh = inner_->forecast_fresh(key, cache_says);
  // Asked twice about a key, the last answer stays; finish() puts them on the job's line.
  fresh_[std::string(key)] = fresh;
  return fresh;
}

void RecordingSources::finish(const char* job) {
  std::vector<json> lines = std::move(lines_);
  lines_.clear();
  if (fees_) {
    json line = data_line("fees", text_body(fees_->dump()));
    lines.push_back(std::move(line));
  }
  // The job's line goes last, after the data it read. Without a job name only the data lines are
  // committed, and the freshness answers are dropped.
  if (job != nullptr) {
    json job_line = {{"type", job}};
    if (!fresh_.empty()) job_line["fresh"] = std::move(fresh_);
    lines.push_back(std::move(job_line));
  }
  // All lines share one time: a job that started at 10:00:00 and prepared books at 10:00:04 is
  // written at 10:00:04. A job that read nothing gets the present time.
  const clock::WallTime at = decided_at_ ? *decided_at_ : started_at_.value_or(clock::utc_now());
  recorder_.commit(std::move(lines), at);
  fees_.reset();
  // fresh_ may have been moved from above, so it is made an empty object again before the next job
  // adds keys.
  fresh_ = json::object();
  started_at_.reset();
  decided_at_.reset();
}

SourcesFactory recording_factory(SourcesFactory make_sources, Recorder* recorder) {
  if (recorder == nullptr) return make_sources;
  // The recorder is kept as a bare pointer, so it has to outlive this factory's use and the
  // sources it makes.
  return [make_sources = std::move(make_sources), recorder](
             const DriverSettings& settings, const std::filesystem::path& config_path) {
    return std::unique_ptr<Sources>(
        std::make_unique<RecordingSources>(make_sources(settings, config_path), *recorder));
  };
}

}  // namespace korrin::driver
