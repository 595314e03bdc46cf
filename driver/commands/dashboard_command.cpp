#include "commands/dashboard_command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.h"
#include "commands/exit_code.h"
#include "web/dashboard_page.h"

namespace korrin::driver {
namespace {

Error file_error(const std::filesystem::path& path, const char* what, int error) {
  return Error::os(error, fmt::format("cannot write the dashboard {}: {}: {}", path.string(), what,
                                      std::strerror(error)));
}

Result<void> write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(Error::os(errno, ""));
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view contents) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  std::string name = (parent / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> temp(name.begin(), name.end());
  temp.push_back('\0');
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return tl::unexpected(file_error(path, "creating a temporary file", errno));
  const std::string temp_path(temp.data());
  const auto abandon = [&](const char* what, int error) -> Result<void> {
    ::unlink(temp_path.c_str());
    return tl::unexpected(file_error(path, what, error));
  };
  if (::fchmod(fd, 0644) != 0) {
    const int error = errno;
    ::close(fd);
    return abandon("setting its mode", error);
  }
  if (auto written = write_all(fd, contents); !written) {
    ::close(fd);
    return abandon("writing", written.error().errno_value.value_or(EIO));
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return abandon("flushing", error);
  }
  if (::close(fd) != 0) return abandon("closing", errno);
  if (::rename(temp_path.c_str(), path.c_str()) != 0) return abandon("renaming", errno);
  return {};
}

void add_dashboard_command(CLI::App& app, const std::string& config_path) {
  auto* command = app.add_subcommand(
      "dashboard", "write the research dashboard to one HTML file (read-only on the ledger)");
  struct Options {
    std::string out, db;
  };
  auto options = std::make_shared<Options>();
  command->add_option("--out", options->out, "the HTML file to write (replaced whole)")
      ->required()
      ->type_name("FILE");
  command
      ->add_option("--db", options->db,
                   "the SQLite ledger to show (default: db_path of the configuration)")
      ->type_name("FILE");
  command->callback([&config_path, options] {
    require_config(config_path);
    auto source = load_dashboard_source(
        config_path, options->db.empty() ? std::nullopt : std::optional(options->db));
    if (!source) {
      std::cerr << "korrin: dashboard: " << source.error().message << '\n';
      throw CLI::RuntimeError(exit_code(source.error()));
    }
    const DashboardPage page = render_dashboard(*source);
    if (auto written = write_file_atomically(options->out, page.html); !written) {
      std::cerr << "korrin: dashboard: " << written.error().message << '\n';
      throw CLI::RuntimeError(exit_code(written.error()));
    }
    if (page.error) {
      std::cerr << "korrin: dashboard: " << options->out
                << " shows a ledger error: " << page.error->message << '\n';
      throw CLI::RuntimeError(exit_code(Outcome::PartlyFailed));
    }
    std::cout << "dashboard written to " << options->out << '\n';
  });
}

}  // namespace korrin::driver
