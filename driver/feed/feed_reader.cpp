/*
 * Turns feed text into single messages and hands them to a Feed, from line-based bodies that may
 * be read again or from stream frames. Both paths meet in one(), which skips messages an earlier
 * pass already applied, moves the clock to message time if asked, applies the message and then
 * notes it in the mark. Unreadable input is counted and logged instead of failing, so an error
 * returned comes from the feed or the checkpoint callback.
 */
#include "feed/feed_reader.h"

#include <chrono>

#include "korrin/json_text.h"
#include "korrin/log.h"

namespace korrin::driver {

using nlohmann::json;

FeedReader::FeedReader(Feed& feed, bool message_time, Checkpoint checkpoint)
    : feed_(feed), message_time_(message_time), checkpoint_(std::move(checkpoint)) {}

FeedReader::~FeedReader() = default;

Result<void> FeedReader::process(std::string_view body, bool hold_partial_tail) {
  // Built once per pass from the mark as it stood at the start, while one() keeps adding to mark_
  // during the pass.
  AppliedBefore before(mark_);
  std::size_t number = 0;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const auto end = body.find('\n', pos);
    const bool last = end == std::string_view::npos;
    std::string_view line = body.substr(pos, last ? std::string_view::npos : end - pos);
    pos = last ? body.size() : end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    const auto value = parse_json(line, "book message");
    if (!value) {
      // An unparsable last line without its newline may still be being written, so it is left
      // uncounted and unreported for a later call to read whole.
      if (last && hold_partial_tail) break;
      ++counts_.messages;
      unreadable(number, "not JSON", text_digest(line));
      continue;
    }
    if (value->is_array()) {
      for (const auto& message : *value) {
        if (auto done = one(message, number, before); !done) return done;
      }
    } else if (auto done = one(*value, number, before); !done) {
      return done;
    }
  }
  // Merged only at the end of a pass: a bad line occurring twice in one body counts twice as
  // unreadable, but in the next pass as already applied.
  reported_before_.insert(reported_now_.begin(), reported_now_.end());
  reported_now_.clear();
  return {};
}

Result<void> FeedReader::process_frame(std::string_view text) {
  return process_parsed_frame(parse_json(text, "market channel frame"));
}

Result<void> FeedReader::process_parsed_frame(const Result<json>& value) {
  if (!value) {
    ++counts_.messages;
    unreadable_in_stream("not JSON", value.error().message);
    return {};
  }
  // Nothing of a stream was applied before: an empty mark takes no message.
  AppliedBefore none{FeedMark{}};
  if (!value->is_array()) return one(*value, 0, none, true);
  for (const auto& message : *value) {
    if (auto done = one(message, 0, none, true); !done) return done;
  }
  return {};
}

Result<void> FeedReader::checkpoint() {
  // Set before the callback runs, so after a failed checkpoint one() also waits a full minute
  // before the next.
  last_checkpoint_ = clock::mono_now();
  if (!checkpoint_) return {};
  return checkpoint_();
}

Result<void> FeedReader::one(const json& message, std::size_t line, AppliedBefore& before,
                             bool stream) {
  ++counts_.messages;
  // Types the feed does not handle change nothing: they need no time and leave no mark; the
  // feed counts them as ignored.
  if (const auto type = message.is_object() ? message.find("event_type") : message.end();
      type != message.end() && type->is_string() && *type != "book" && *type != "price_change" &&
      *type != "tick_size_change" && *type != "last_trade_price") {
    return feed_.apply(message, line);
  }
  const auto ms = message_timestamp_ms(message);
  if (!ms) {
    const char* why = message.is_object() ? "no readable timestamp" : "not an object";
    if (stream) {
      // The replace handler keeps dump() from throwing on invalid UTF-8, and the cut bounds the
      // log entry to 200 bytes.
      unreadable_in_stream(
          why, message.dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 200));
    } else {
      unreadable(line, why, message_digest(message));
    }
    return {};
  }
  const std::string digest = message_digest(message);
  if (before.take(*ms, digest)) {
    ++counts_.already_applied;
    return {};
  }
  if (message_time_) set_message_time(*ms);
  if (auto done = feed_.apply(message, line); !done) return done;
  // Noted only after the feed succeeded; a message whose apply failed must not pass as applied.
  mark_.note(*ms, digest);
  dirty_ = true;
  if (clock::mono_now() - last_checkpoint_ >= std::chrono::minutes(1)) return checkpoint();
  return {};
}

void FeedReader::unreadable(std::size_t line, const char* why, const std::string& digest) {
  if (reported_before_.contains(digest)) {
    ++counts_.already_applied;
    return;
  }
  reported_now_.insert(digest);
  ++counts_.unreadable;
  // A feed following steps already applied once (a resumed replay) warned of them then.
  if (!feed_.follow_only())
    unreadable_log_.warn(why, {{"reason", why}, {"line", std::to_string(line)}});
}

void FeedReader::unreadable_in_stream(const char* why, const std::string& detail) {
  ++counts_.unreadable;
  if (!feed_.follow_only()) unreadable_log_.warn(why, {{"reason", why}, {"detail", detail}});
}

void FeedReader::set_message_time(std::int64_t ms) {
  const clock::WallTime at{std::chrono::milliseconds(ms)};
  if (!message_clock_) {
    message_clock_ = std::make_unique<clock::ManualClock>(at);
    scoped_clock_.emplace(*message_clock_);
    // Restarted because the earlier reading was taken before the clock was switched.
    last_checkpoint_ = clock::mono_now();
  } else if (at > message_clock_->utc_now()) {
    // Time never runs backwards: after messages at 5000 and 4000 ms the clock still reads 5000.
    message_clock_->set(at);
  }
}

}  // namespace korrin::driver
