// Fill-assumption bands: the same settings replayed under each maker queue model, so that a
// result that holds only when quotes fill easily shows as such.

#include <algorithm>
#include <string>
#include <vector>

#include "korrin/sweep.h"

namespace korrin::sweep {
namespace {

constexpr std::string_view kQueueModel = "maker_queue_model";
constexpr std::string_view kCancelFraction = "maker_queue_cancel_fraction";
constexpr std::string_view kBehind = "behind";

// The settings of `variant` other than its fill assumption, sorted by key.
std::vector<Setting> shared_settings(const Variant& variant) {
  std::vector<Setting> out;
  for (const Setting& s : variant.settings) {
    if (s.key != kQueueModel && s.key != kCancelFraction) out.push_back(s);
  }
  // Sorting by key lets fill_bands compare whole lists with ==, so two variants that give the same
  // settings in a different order still land in one group.
  std::stable_sort(out.begin(), out.end(),
                   [](const Setting& a, const Setting& b) { return a.key < b.key; });
  return out;
}

// The first value sets both ends and later ones push them apart: 3 then 5 gives 3 to 5. An empty
// range means no value has been seen.
void widen(std::optional<Range>& range, double value) {
  if (!range) {
    range = Range{value, value};
  } else {
    range->low = std::min(range->low, value);
    range->high = std::max(range->high, value);
  }
}

}  // namespace

// Takes the first matching setting, trims spaces and tabs, then removes one pair of matching
// quotes, so a quoted "behind" and a bare behind compare equal. A variant without the setting
// counts as behind.
std::string queue_model_of(const Variant& variant) {
  for (const Setting& s : variant.settings) {
    if (s.key != kQueueModel) continue;
    std::string_view text = s.value;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // The size check keeps a lone quote character from serving as both opening and closing quote,
    // which would make size() - 2 wrap around.
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
        text.back() == text.front()) {
      text = text.substr(1, text.size() - 2);
    }
    return std::string(text);
  }
  return std::string(kBehind);
}

// Groups variants by their shared settings, drops groups with a single fill assumption, then
// measures the spread within each. Members are indices into `variants`, so they hold only for that
// same sequence.
std::vector<FillBand> fill_bands(std::span<const VariantResult> variants) {
  std::vector<FillBand> groups;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].error) continue;
    std::vector<Setting> settings = shared_settings(variants[i].variant);
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const FillBand& g) { return g.settings == settings; });
    if (group == groups.end()) {
      groups.push_back(FillBand{std::move(settings), {}, {}, {}, {}, false});
      // push_back may reallocate and leaves the old end iterator unusable, so the iterator is
      // taken afresh.
      group = groups.end() - 1;
    }
    group->members.push_back(i);
  }
  // A band needs at least two fill assumptions; variants alike in every setting are not one.
  std::erase_if(groups, [&](const FillBand& g) {
    // An assumption is the pair of queue model and cancel fraction. The fraction is compared as
    // text, so 0.5 and 0.50 count as two.
    std::vector<std::pair<std::string, std::string>> assumptions;
    for (const std::size_t i : g.members) {
      const Variant& v = variants[i].variant;
      std::pair<std::string, std::string> a{queue_model_of(v), ""};
      for (const Setting& s : v.settings) {
        if (s.key == kCancelFraction) a.second = s.value;
      }
      if (std::find(assumptions.begin(), assumptions.end(), a) == assumptions.end()) {
        assumptions.push_back(std::move(a));
      }
    }
    return assumptions.size() < 2;
  });

  for (FillBand& band : groups) {
    std::optional<Range> net;
    bool any_behind = false;
    bool behind_positive = false;
    bool optimistic_positive = false;
    for (const std::size_t i : band.members) {
      const VariantResult& v = variants[i];
      // Variants without a maker figure are passed over, so the band's range stays empty when no
      // member has one.
      if (v.maker_fill_rate) widen(band.maker_fill_rate, *v.maker_fill_rate);
      if (v.maker_pnl) widen(band.maker_pnl, *v.maker_pnl);
      widen(net, v.net_pnl);
      // The fill model moves the maker quotes' profit; the paper orders' comes with it.
      const double profit = v.net_pnl + v.maker_pnl.value_or(0.0);
      if (queue_model_of(v.variant) == kBehind) {
        any_behind = true;
        behind_positive = behind_positive || profit > 0.0;
      } else {
        optimistic_positive = optimistic_positive || profit > 0.0;
      }
    }
    // `net` has a value here because a group gets its first member as soon as it is created.
    band.net_pnl = *net;
    // With behind at -2 and another model at +3 this is true; with behind at +1 it is false. A
    // band with no behind member is never flagged, and a profit of exactly zero does not count as
    // positive.
    band.optimistic_only = any_behind && !behind_positive && optimistic_positive;
  }
  return groups;
}

}  // namespace korrin::sweep
