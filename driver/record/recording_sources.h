#pragma once
// Sources that write what they read into a recording (recorder.h). Every answer of the
// wrapped sources is kept as a data line of the job reading it; finish() writes the job's
// data lines and then its job line, all at the job's decision time, in one piece, so lines
// of jobs running at once never interleave. The scan's decision time is when it takes its
// book snapshot (holding the board's turn, when it shares one): from then until finish(),
// lines of other jobs wait, so the timeline keeps the order in which the ledger saw them.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "record/recorder.h"
#include "sources/sources.h"

namespace korrin::driver {

class RecordingSources : public Sources {
 public:
  // REQUIRES: `recorder` outlives the sources.
  RecordingSources(std::unique_ptr<Sources> inner, Recorder& recorder);

  // The listing, forecasts and observations are decoded here once: a body that is not what
  // its type holds (not JSON, or JSON of another shape) is recorded with its bytes and a
  // "decode_error" saying why, and handed on as text alone, so the job meets it as it would
  // without a recording.
  [[nodiscard]] Result<Body> listing() override;
  [[nodiscard]] Result<Body> forecast(const Station& station,
                                      const std::vector<std::string>& models,
                                      date::year_month_day date) override;
  [[nodiscard]] Result<clob::FeeDetails> fees(const gamma::BucketMarket& market) override;
  [[nodiscard]] Result<Body> observations(const Station& station) override;
  std::optional<clob::TopOfBook> top_of_book(std::string_view token_id) override;
  BookRequests prepare_books(const std::vector<std::string>& token_ids) override;
  [[nodiscard]] Result<std::optional<Body>> event_by_slug(std::string_view slug) override;
  bool forecast_fresh(std::string_view key, bool cache_says) override;

  // Writes the lines of the job `job` ("scan", "settle", "calibrate") read since the last
  // finish(), then the job line (none when `job` is null: a job cut short that wrote
  // nothing), and ends the hold a scan's book snapshot began.
  void finish(const char* job);

 private:
  // A data line of `type` with the stored text of `answer`, or its error.
  nlohmann::json data_line(const char* type, const Result<Body>& answer);
  // The data line of a forecast for `station` and `date`.
  nlohmann::json forecast_line(const Station& station, date::year_month_day date,
                               const Result<Body>& answer);
  // The body of `answer`'s text as the jobs read a `type` line's data (named `what`); when it
  // is not that data, its text alone, and `line` says why.
  [[nodiscard]] Result<Body> decode(nlohmann::json& line, const Result<Body>& answer,
                                    const char* type, const std::string& what);
  void started();

  std::unique_ptr<Sources> inner_;
  Recorder& recorder_;
  std::vector<nlohmann::json> lines_;
  std::optional<clock::WallTime> started_at_;        // the first read of the job
  std::optional<clock::WallTime> decided_at_;        // the scan's book snapshot
  std::optional<nlohmann::json> fees_;               // market id -> fee parameters looked up
  nlohmann::json fresh_ = nlohmann::json::object();  // cache key -> served without a fetch
};

// `make_sources` whose sources record into `recorder` (none: `make_sources` itself).
SourcesFactory recording_factory(SourcesFactory make_sources, Recorder* recorder);

}  // namespace korrin::driver
