#include "web/server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>

#include "korrin/log.h"

namespace korrin::driver {
namespace {

constexpr const char* kTarget = "korrin::serve";

Viewer viewer_of(const httplib::Request& req) {
  return is_loopback(req.remote_addr) ? Viewer::Local : Viewer::Remote;
}

void add_routes(httplib::Server& server, const DashboardSource& source) {
  server.Get("/", [&source](const httplib::Request& req, httplib::Response& res) {
    DashboardPage page = render_dashboard(source, viewer_of(req));
    if (page.error) {
      log::warn(kTarget, "dashboard shows a ledger error", {{"reason", page.error->message}});
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(page.html), "text/html; charset=utf-8");
  });
  server.Get("/healthz", [&source](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    auto ledger = store::Store::open_read_only(source.db_path);
    const auto healthy = ledger.and_then([](store::Store& s) { return s.check_tables(); });
    if (!healthy) {
      res.status = 503;
      std::string why = healthy.error().message;
      if (viewer_of(req) == Viewer::Remote) why = without_paths(std::move(why), source.db_path);
      res.set_content("ledger unavailable: " + why + "\n", "text/plain");
      return;
    }
    res.set_content("ok", "text/plain");
  });
  server.Get("/style.css", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(dashboard_css().view()), "text/css; charset=utf-8");
  });
  // Unknown paths (and any error without a body of its own) get a short text.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404) res.set_content("not found\n", "text/plain");
  });
}

}  // namespace

struct DashboardServer::Impl {
  explicit Impl(DashboardSource s) : source(std::move(s)) {}
  DashboardSource source;  // the routes hold a reference to it
  httplib::Server server;
};

DashboardServer::DashboardServer(DashboardSource source)
    : impl_(std::make_unique<Impl>(std::move(source))) {
  // The library's default sets SO_REUSEPORT, which lets a second server bind a port that is
  // already served and silently share its requests. SO_REUSEADDR alone still allows a quick
  // restart on a port whose old connections linger, but refuses a port in use.
  impl_->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  add_routes(impl_->server, impl_->source);
}

DashboardServer::~DashboardServer() = default;

Result<int> DashboardServer::bind(const std::string& host, int port) {
  const int bound = port == 0 ? impl_->server.bind_to_any_port(host)
                              : (impl_->server.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    return fail(ErrorKind::Unavailable,
                fmt::format("cannot listen on {}:{} (address in use, not local, or not permitted)",
                            host, port));
  }
  if (!is_loopback(host)) {
    log::warn(kTarget, "the dashboard is reachable from other machines, without authentication",
              {{"address", server_url(host, bound)},
               {"note", "clients elsewhere are shown no file system paths"}});
  }
  return bound;
}

bool DashboardServer::run() { return impl_->server.listen_after_bind(); }

bool DashboardServer::running() const { return impl_->server.is_running(); }

void DashboardServer::stop() { impl_->server.stop(); }

bool is_loopback(std::string_view address) {
  if (address.starts_with("::ffff:")) address.remove_prefix(7);  // IPv4 mapped into IPv6
  if (address == "localhost" || address == "::1" || address == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8, written as a dotted address.
  if (!address.starts_with("127.")) return false;
  int dots = 0;
  for (const char c : address) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

std::string server_url(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}/", host, port);
  return fmt::format("http://{}:{}/", host, port);
}

}  // namespace korrin::driver
