/*
 * Gathers what a job meets at its outside sources into a map with one status note per source, then
 * hands the notes to the store as one batch. A success and a failure fill different fields of the
 * same note, so a source that failed and later answered carries both times. The map is emptied
 * only after a write that succeeded.
 */
#include "sources/health.h"

#include <utility>
#include <vector>

#include "korrin/log.h"

namespace korrin::driver {

const char* as_str(Source source) {
  switch (source) {
    case Source::Listing:
      return "listing";
    case Source::EventLookup:
      return "event lookup";
    case Source::Forecast:
      return "forecast";
    case Source::Observations:
      return "observations";
    case Source::Fees:
      return "fees";
    case Source::Books:
      return "books";
    case Source::BookFeed:
      return "book feed";
    case Source::MarketChannel:
      return "market channel";
  }
  return "unknown";
}

namespace {

store::SourceStatus& note_of(std::map<Source, store::SourceStatus>& notes, Source source) {
  // An existing note is returned untouched, so noting a failure keeps the earlier success time;
  // the name is set just once, on first meeting.
  auto [it, fresh] = notes.try_emplace(source);
  if (fresh) it->second.source = as_str(source);
  return it->second;
}

}  // namespace

void SourceHealth::ok(Source source) {
  note_of(notes_, source).last_success_ts = store::Store::now();
}

void SourceHealth::failed(Source source, std::string reason) {
  store::SourceStatus& note = note_of(notes_, source);
  note.last_failure_ts = store::Store::now();
  note.last_failure_reason = std::move(reason);
}

Result<void> SourceHealth::write(store::Store& store) const {
  // With nothing noted, the store is not called.
  if (notes_.empty()) return {};
  std::vector<store::SourceStatus> statuses;
  statuses.reserve(notes_.size());
  for (const auto& [source, note] : notes_) statuses.push_back(note);
  return store.record_source_statuses(statuses);
}

void write_health(SourceHealth& health, store::Store& store) {
  if (auto r = health.write(store); !r) {
    log::warn("korrin::driver", "cannot write the source health", {{"reason", r.error().message}});
    return;
  }
  health.clear();
}

}  // namespace korrin::driver
