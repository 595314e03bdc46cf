// A timeline as `korrin replay` reads one (a period's or a recording's day): each line alone
// through driver::parse_timeline_line, the checked reader of one line, and the whole text as
// the timeline.jsonl of a scratch folder through driver::load_timeline, which adds the order
// of the lines, a recorder's last line cut short and the files the lines name (the folder
// holds "a.json"). Every step read has a known type and the fields its type needs.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "record/replay_sources.h"
#include "support.h"

using namespace korrin;

namespace {

// The scratch folder of this process, holding the one data file lines may name.
const std::filesystem::path& folder() {
  static const std::filesystem::path dir = [] {
    auto path = std::filesystem::temp_directory_path() /
                ("korrin-fuzz-timeline-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    std::FILE* data = std::fopen((path / "a.json").c_str(), "wb");
    fuzz::check(data != nullptr, "the scratch data file is written");
    std::fputs("[]", data);
    std::fclose(data);
    return path;
  }();
  // Registered once the folder's name is made, so it is removed before the name goes.
  static const bool removed_at_exit = (std::atexit([] {
                                         std::error_code ignored;
                                         std::filesystem::remove_all(folder(), ignored);
                                       }),
                                       true);
  (void)removed_at_exit;
  return dir;
}

void check_step(const driver::Step& step) {
  using driver::StepType;
  fuzz::check(std::string_view(driver::step_name(step.type)) != "?", "a step has a known type");
  const bool stationed = step.type == StepType::Forecast || step.type == StepType::Observations;
  fuzz::check(!stationed || !step.station.empty(), "a forecast or observations step has a station");
  fuzz::check(step.type != StepType::Event || !step.slug.empty(), "an event step has a slug");
  fuzz::check(!step.date || step.date->ok(), "a forecast's day is a day");
  fuzz::check(
      !step.error || static_cast<int>(step.error->kind) <= static_cast<int>(ErrorKind::Internal),
      "a recorded failure has a kind korrin knows");
  fuzz::check(!step.error || !step.error->http_status ||
                  (*step.error->http_status >= 100 && *step.error->http_status <= 999),
              "a recorded HTTP status is one");
  fuzz::check(step.fresh.is_null() || step.fresh.is_object(),
              "a scan's cache decisions are an object");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (fuzz::quiet_log(), true);
  (void)quiet;
  const std::string_view text = fuzz::text(data, size);
  for (std::size_t begin = 0; begin <= text.size();) {
    const auto end = std::min(text.find('\n', begin), text.size());
    const auto step = driver::parse_timeline_line(text.substr(begin, end - begin));
    if (step) check_step(*step);
    fuzz::check(step || !step.error().message.empty(), "a refused line says why");
    begin = end + 1;
  }

  const auto path = folder() / "timeline.jsonl";
  std::FILE* out = std::fopen(path.c_str(), "wb");
  fuzz::check(out != nullptr, "the scratch timeline is written");
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  const auto timeline = driver::load_timeline(folder());
  if (!timeline) {
    fuzz::check(timeline.error().message.starts_with(path.string()),
                "a refused timeline names its file");
    return 0;
  }
  for (std::size_t i = 0; i < timeline->steps.size(); ++i) {
    const driver::Step& step = timeline->steps[i];
    check_step(step);
    fuzz::check(i == 0 || timeline->steps[i - 1].at <= step.at, "a timeline never goes back");
    fuzz::check(step.file.empty() || step.file == folder() / "a.json",
                "a step's file is the folder's one file");
  }
  return 0;
}
