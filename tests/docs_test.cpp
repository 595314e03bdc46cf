// The documentation against the program it describes: the README's length, its opening
// commands and its table of every command; the links of README.md and docs/; the English gloss
// of every section of the dashboard and the sweep report as the program renders them; every
// setting of docs/configuration.md with its default; every table and column of docs/ledger.md.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korrin/config.h"
#include "korrin/store.h"
#include "sources/settings.h"
#include "support/paths.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace korrin {
namespace {

namespace fs = std::filesystem;
using test_support::run_korrin;
using test_support::slurp;
using test_support::source_dir;
using test_support::TempDir;

// Blank lines are kept as empty strings, which the reading of the help text relies on. A newline
// at the very end adds no extra line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string readme() { return slurp(source_dir() / "README.md"); }

// The Markdown pages: README.md and every page of docs/.
std::vector<fs::path> pages() {
  // Only the top level of docs/ is read. The directory iterator gives no fixed order, so the list
  // is sorted to make failures come in the same order on each run.
  std::vector<fs::path> out{source_dir() / "README.md"};
  for (const auto& entry : fs::directory_iterator(source_dir() / "docs")) {
    if (entry.path().extension() == ".md") out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The cells of a table row "| a | b |", trimmed; empty for any other line.
std::vector<std::string> cells(const std::string& line) {
  // A cell ends at a pipe that is neither inside backticks nor escaped, so "| `a|b` | c |" gives
  // two cells, "`a|b`" and "c". The scan starts after the leading pipe, which also keeps the look
  // back at the previous character in range. Text after the last pipe is not a cell.
  std::vector<std::string> out;
  if (!line.starts_with('|')) return out;
  std::string cell;
  bool in_code = false;
  for (std::size_t i = 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '`') in_code = !in_code;
    if (c == '|' && !in_code && line[i - 1] != '\\') {
      const auto first = cell.find_first_not_of(' ');
      const auto last = cell.find_last_not_of(' ');
      out.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
      cell.clear();
    } else {
      cell += c;
    }
  }
  return out;
}

// "`name`" -> "name"; anything else -> empty.
std::string code_name(const std::string& cell) {
  // The length check keeps a lone backtick from counting as both the opening and the closing one.
  if (cell.size() < 2 || cell.front() != '`' || cell.back() != '`') return "";
  return cell.substr(1, cell.size() - 2);
}

// The rows of the Markdown tables under each "## " heading of `text`, by heading.
std::map<std::string, std::vector<std::vector<std::string>>> tables_by_heading(
    const std::string& text) {
  std::map<std::string, std::vector<std::vector<std::string>>> out;
  std::string heading;
  for (const std::string& line : lines_of(text)) {
    if (line.starts_with("## ")) heading = line.substr(3);
    auto row = cells(line);
    // Only the separator row is dropped. A table's header row stays in, and callers filter it out
    // because its first cell is not a name in backticks. Deeper headings such as "### " do not
    // start a new group.
    if (!row.empty() && !row[0].starts_with("---")) out[heading].push_back(std::move(row));
  }
  return out;
}

// GitHub's anchor of a heading: lower case, spaces to hyphens, other punctuation dropped.
std::string anchor_of(std::string_view heading) {
  // Works byte by byte, so "The driver table" becomes "the-driver-table" and "docs/ledger.md"
  // becomes "docsledgermd". Hyphens are not merged: "A & B" gives "a--b".
  std::string out;
  for (const char c : heading) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '-';
    }
  }
  return out;
}

std::set<std::string> anchors(const fs::path& page) {
  std::set<std::string> out;
  for (const std::string& line : lines_of(slurp(page))) {
    // The text after the first space is the heading without its run of # signs, whatever the
    // level.
    if (line.starts_with('#')) out.insert(anchor_of(line.substr(line.find(' ') + 1)));
  }
  return out;
}

TEST(Readme, FitsOnAScreenAndOpensWithTheTwoCommands) {
  const std::vector<std::string> lines = lines_of(readme());
  EXPECT_LE(lines.size(), 200u);
  const auto fence = std::find(lines.begin(), lines.end(), "```sh");
  ASSERT_NE(fence, lines.end()) << "no shell block";
  ASSERT_GE(lines.end() - fence, 3);
  EXPECT_TRUE(fence[1].starts_with("bash scripts/example.sh")) << fence[1];
  EXPECT_TRUE(fence[2].starts_with("bash scripts/test.sh")) << fence[2];
  EXPECT_EQ(fence[3], "```");
}

// The help output is the source of truth: the commands are read from it, then each needs a row in
// the README that links to a page under docs/ naming the command.
TEST(Readme, ListsEveryCommandWithAPageThatDescribesIt) {
  const auto help = run_korrin("--help");
  ASSERT_EQ(help.exit_code, 0) << help.err;
  std::vector<std::string> commands;
  bool listing = false;
  for (const std::string& line : lines_of(help.out)) {
    if (line == "Subcommands:") {
      listing = true;
    } else if (line.empty()) {
      listing = false;  // the list ends with the blank line before the exit codes
    } else if (listing && line.starts_with("  ") && line.size() > 2 && line[2] != ' ') {
      commands.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  // Guards against a change of the help layout: with nothing recognised, the loop below would pass
  // without checking a thing.
  ASSERT_GE(commands.size(), 10u) << help.out;

  std::map<std::string, std::string> rows;  // command -> its row
  for (const std::string& line : lines_of(readme())) {
    const auto row = cells(line);
    if (row.size() >= 3 && !code_name(row[0]).empty()) rows[code_name(row[0])] = line;
  }
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    ASSERT_TRUE(rows.contains(command)) << "no row for the command";
    const std::string& row = rows[command];
    const auto open = row.find("](docs/");
    ASSERT_NE(open, std::string::npos) << row;
    // Cuts the link target at its anchor or closing parenthesis, so "](docs/a.md#b)" gives
    // "docs/a.md". Skipping two characters drops the "](" and keeps the folder.
    const std::string target = row.substr(open + 2, row.find_first_of("#)", open) - open - 2);
    const std::string page = slurp(source_dir() / target);
    ASSERT_FALSE(page.empty()) << target;
    EXPECT_NE(page.find("korrin " + command), std::string::npos) << target;
  }
}

TEST(Docs, EveryRelativeLinkLeadsToAFileAndItsHeading) {
  for (const fs::path& page : pages()) {
    const std::string text = slurp(page);
    for (std::size_t at = text.find("]("); at != std::string::npos; at = text.find("](", at + 2)) {
      const std::string link = text.substr(at + 2, text.find(')', at) - at - 2);
      // Links to the web are skipped, so the test needs no network.
      if (link.starts_with("http://") || link.starts_with("https://")) continue;
      SCOPED_TRACE(page.filename().string() + ": " + link);
      const auto hash = link.find('#');
      // Without a # the position is npos and the whole link is the file. A link that is only
      // "#heading" leaves the file empty and is looked up in the page itself; other links are
      // relative to the folder of the page they stand on.
      const std::string file = link.substr(0, hash);
      const fs::path target = file.empty() ? page : page.parent_path() / file;
      ASSERT_TRUE(fs::exists(target));
      if (hash != std::string::npos) {
        EXPECT_TRUE(anchors(target).contains(link.substr(hash + 1))) << "no such heading";
      }
    }
  }
}

// The number of targets lives in three places that must change together: the .cpp files in fuzz/,
// the table rows of its README and a sentence in docs/development.md.
TEST(Docs, FuzzingCountsEveryTarget) {
  std::size_t targets = 0;
  for (const auto& entry : fs::directory_iterator(source_dir() / "fuzz")) {
    if (entry.path().extension() == ".cpp") ++targets;
  }
  std::size_t rows = 0;
  for (const std::string& line : lines_of(slurp(source_dir() / "fuzz" / "README.md"))) {
    if (line.starts_with("| `fuzz_")) ++rows;
  }
  EXPECT_EQ(rows, targets) << "fuzz/README.md lists another number of targets";
  const std::string development = slurp(source_dir() / "docs" / "development.md");
  EXPECT_NE(development.find("each of the " + std::to_string(targets) + " targets"),
            std::string::npos);
}

// The id and title of every <section id=..><h2>..</h2> of a page, and its <h1>.
std::vector<std::pair<std::string, std::string>> sections(const std::string& html) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto h1 = html.find("<h1>");
  // The page title becomes the first entry under the id "header", so it counts towards the number
  // of sections the callers expect.
  if (h1 != std::string::npos) {
    out.emplace_back("header", html.substr(h1 + 4, html.find("</h1>", h1) - h1 - 4));
  }
  for (std::size_t at = html.find("<section id=\""); at != std::string::npos;
       at = html.find("<section id=\"", at + 1)) {
    // The 13 is the length of the opening text up to the id, and the 4 below that of the <h2> tag.
    // Each section must hold an <h2>, since a title is searched for without a check that one was
    // found.
    const auto id_end = html.find('"', at + 13);
    const auto title = html.find("<h2>", id_end) + 4;
    out.emplace_back(html.substr(at + 13, id_end - at - 13),
                     html.substr(title, html.find("</h2>", title) - title));
  }
  return out;
}

// A section is glossed when the README names its id in backticks and has a table cell that begins
// with its title. The fixed count catches sections that were added or lost, which the loop alone
// would not.
void expect_glossed(const std::string& html, std::size_t expected_sections) {
  const std::string text = readme();
  const auto found = sections(html);
  EXPECT_EQ(found.size(), expected_sections);
  for (const auto& [id, title] : found) {
    SCOPED_TRACE(id + " " + title);
    if (id != "header") {
      EXPECT_NE(text.find("`" + id + "`"), std::string::npos);
    }
    // A title that names the grid's keys is glossed by its fixed part.
    const std::string fixed = title.substr(0, title.find("："));
    EXPECT_NE(text.find("| " + fixed), std::string::npos);
  }
}

// The steps build on each other: the replay fills a fresh ledger, the dashboard is rendered from
// that ledger, and the sweep writes a report of its own. The sections are read from what the
// program really wrote.
TEST(Readme, GlossesEverySectionOfTheDashboardAndTheSweepReport) {
  const TempDir dir;
  const auto db = (dir.path() / "example.db").string();
  const auto replay = run_korrin("--config examples/korrin.toml replay examples/period --db " + db);
  ASSERT_EQ(replay.exit_code, 0) << replay.err;
  const auto page = (dir.path() / "dashboard.html").string();
  const auto dashboard =
      run_korrin("--config examples/korrin.toml dashboard --db " + db + " --out " + page);
  ASSERT_EQ(dashboard.exit_code, 0) << dashboard.err;
  expect_glossed(slurp(page), 10);

  const auto out = dir.path() / "sweep";
  const auto sweep = run_korrin(
      "--log-level off sweep examples/analysis/grid.toml examples/period --walk-forward 2 "
      "--heat edge_threshold maker_queue_model --out " +
      out.string());
  ASSERT_EQ(sweep.exit_code, 0) << sweep.err;
  expect_glossed(slurp(out / "report.html"), 5);
}

// ---- docs/configuration.md ----

// The required keys with values of their types: the smallest configuration that reads.
constexpr std::string_view kRequired = R"(edge_threshold = 0.08
kelly_fraction = 0.25
bankroll_usd = 1000.0
max_stake_usd = 25.0
min_liquidity = 0.0
scan_interval_min = 15
forecast_ttl_min = 60
models = ["gfs_seamless"]
cities = []
db_path = "korrin.db"
stations_path = "stations.toml"
)";

// key -> default cell of the rows under `heading` of docs/configuration.md.
std::map<std::string, std::string> documented(const std::string& heading) {
  std::map<std::string, std::string> out;
  const auto tables = tables_by_heading(slurp(source_dir() / "docs" / "configuration.md"));
  // A heading that was renamed gives an empty map, which the callers notice when they compare the
  // number of keys.
  const auto it = tables.find(heading);
  if (it == tables.end()) return out;
  for (const auto& row : it->second) {
    if (row.size() >= 4 && !code_name(row[0]).empty()) {
      // The insertion fails for a key that is already there, so a key documented twice is reported
      // here rather than hidden by the map.
      EXPECT_TRUE(out.emplace(code_name(row[0]), row[1]).second) << row[0] << " twice";
    }
  }
  return out;
}

// Drops the line of `key` from the required keys.
std::string without(std::string_view key) {
  std::string out;
  for (const std::string& line : lines_of(std::string(kRequired))) {
    // Matching the " =" as well keeps a key from removing a longer one that begins with the same
    // letters. It relies on the required keys being written with one space before the sign.
    if (!line.starts_with(std::string(key) + " =")) out += line + "\n";
  }
  return out;
}

TEST(Configuration, EveryTopLevelKeyWithItsDefault) {
  const auto docs = documented("Top-level keys");
  const auto known = config::known_keys();
  // Equal counts, together with finding each known key below, also rule out documented keys that
  // the program does not know.
  EXPECT_EQ(docs.size(), known.size());
  const auto base = config::parse_config(kRequired);
  ASSERT_TRUE(base) << base.error().message;
  for (const std::string& key : known) {
    SCOPED_TRACE(key);
    const auto row = docs.find(key);
    ASSERT_NE(row, docs.end()) << "not documented";
    if (row->second == "required") {
      // Shows that the key is needed by taking away that key alone; the error must then name it.
      const auto missing = config::parse_config(without(key));
      ASSERT_FALSE(missing) << "documented as required, but reads without it";
      EXPECT_NE(missing.error().message.find(key), std::string::npos);
      continue;
    }
    const std::string value = code_name(row->second);
    ASSERT_FALSE(value.empty()) << "default is neither required nor a TOML value";
    // Setting a key to its default must change nothing. The documented value is parsed on top of
    // the required keys and the result compared with the configuration that leaves the key out, so
    // a wrong default shows as a difference.
    const auto set = config::parse_config(std::string(kRequired) + key + " = " + value + "\n");
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(*set, *base) << "the documented default " << value << " is not the default";
  }
}

TEST(Configuration, EveryDriverKeyWithItsDefault) {
  const auto docs = documented("The driver table");
  const auto known = driver::driver_setting_keys();
  EXPECT_EQ(docs.size(), known.size());
  // Both parses get the same path, so a default that depends on it cannot make them differ.
  const fs::path config_path = "/configs/korrin.toml";
  const auto base = driver::parse_driver_settings("", config_path);
  ASSERT_TRUE(base) << base.error().message;
  for (const std::string_view key : known) {
    SCOPED_TRACE(std::string(key));
    const auto row = docs.find(std::string(key));
    ASSERT_NE(row, docs.end()) << "not documented";
    const std::string value = code_name(row->second);
    // Such defaults have no value to parse back, so for these keys the test checks only that they
    // are documented.
    if (value.empty()) continue;  // "none" or a default computed from other settings
    const auto set = driver::parse_driver_settings(
        "[driver]\n" + std::string(key) + " = " + value + "\n", config_path);
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(*set, *base) << "the documented default " << value << " is not the default";
  }
}

// ---- docs/ledger.md ----

struct TableColumn {
  std::string name;
  std::string type;
  bool operator==(const TableColumn&) const = default;
};

// "name TYPE" in failure messages.
void PrintTo(const TableColumn& c, std::ostream* os) { *os << c.name << " " << c.type; }

// Every table of a ledger file and its columns, in the file's order.
std::map<std::string, std::vector<TableColumn>> ledger_columns(const std::string& path) {
  std::map<std::string, std::vector<TableColumn>> out;
  sqlite3* db = nullptr;
  // Read-only mode reports a missing file as an error, where the usual mode would create an empty
  // one.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // Joins each table with its own column list; ordering by `cid` keeps the columns as they were
  // declared. If preparing fails, the statement stays null, the loop does not run, and the empty
  // result fails the caller's count.
  sqlite3_prepare_v2(
      db,
      "SELECT m.name, p.name, p.type FROM sqlite_schema m, pragma_table_info(m.name) "
      "p WHERE m.type = 'table' ORDER BY m.name, p.cid",
      -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const auto text = [&](int i) {
      // SQLite's text is valid only until the next step or finalize, so it is copied into a string
      // at once.
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
    };
    out[text(0)].push_back({text(1), text(2)});
  }
  // The statement goes first, since SQLite refuses to close a connection that still has one open.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST(Ledger, EveryTableAndColumnInTheFilesOrderWithItsType) {
  const TempDir dir;
  const std::string path = (dir.path() / "ledger.db").string();
  // Opening creates the ledger with its tables. The store is a temporary and is gone at the end of
  // the statement, before the file is read.
  ASSERT_TRUE(store::Store::open(path));
  const auto actual = ledger_columns(path);
  ASSERT_EQ(actual.size(), 15u);

  std::map<std::string, std::vector<TableColumn>> docs;
  for (const auto& [heading, rows] :
       tables_by_heading(slurp(source_dir() / "docs" / "ledger.md"))) {
    for (const auto& row : rows) {
      if (row.size() >= 4 && !code_name(row[0]).empty()) {
        docs[heading].push_back({code_name(row[0]), row[1]});
      }
    }
  }
  for (const auto& [table, columns] : actual) {
    SCOPED_TRACE(table);
    const auto it = docs.find(table);
    ASSERT_NE(it, docs.end()) << "no section";
    // Compares whole lists, so a column that is missing, extra, out of order or of another type
    // fails. The loop below goes the other way and finds sections for tables that do not exist.
    EXPECT_EQ(it->second, columns);
  }
  for (const auto& [heading, rows] : docs) {
    EXPECT_TRUE(actual.contains(heading)) << heading << " is documented but not in the ledger";
  }
}

}  // namespace
}  // namespace korrin
