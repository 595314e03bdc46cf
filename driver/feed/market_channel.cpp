#include "feed/market_channel.h"

// <utility> first: Boost 1.74's asio/awaitable.hpp uses std::exchange without including it.
#include <utility>
//
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "korrin/clock.h"
#include "korrin/json_text.h"
#include "korrin/log.h"
#include "korrin/retry_after.h"
#include "sources/fetch.h"
#include "version.h"

namespace korrin::driver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kTarget = "korrin::feed";

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Where a ws:// or wss:// URL points.
struct Endpoint {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;  // path and query, "/" at least
};

// Empty text is not a number here, so a URL ending its authority in a bare colon is refused.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The parts of `url`; absent unless it is ws:// or wss:// with a host name (or IPv4 address),
// an optional port in 1-65535 and no user part.
std::optional<Endpoint> parse_endpoint(std::string_view url) {
  Endpoint out;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
    out.port = "80";
  } else if (url.starts_with("wss://")) {
    url.remove_prefix(6);
    out.tls = true;
    out.port = "443";
  } else {
    return std::nullopt;
  }
  // The authority ends at the first of these characters: "HOST:81?a=1#b" gives the authority
  // "HOST:81" and the rest "?a=1#b", which becomes the target "/?a=1".
  const auto end = url.find_first_of("/?#");
  const std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  // A fragment is not part of an HTTP request target, so it is cut off.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  out.target = rest.empty() ? "/" : (rest.front() == '?' ? "/" : "") + std::string(rest);
  // Brackets are refused too, which rules out IPv6 literals; the split at the last colon below
  // relies on that.
  if (authority.find_first_of("@[] \t") != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const auto port = authority.substr(colon + 1);
    // The digit and length checks come first so that stoi cannot throw: it sees 99999 at most.
    if (!all_digits(port) || port.size() > 5 || std::stoi(std::string(port)) < 1 ||
        std::stoi(std::string(port)) > 65535) {
      return std::nullopt;
    }
    out.port = std::string(port);
  }
  if (host.empty()) return std::nullopt;
  out.host = std::string(host);
  return out;
}

// A null `operation` gives the first message of a connection, which carries "type" instead; later
// changes name their operation, "subscribe" or "unsubscribe".
std::string subscription_text(const std::vector<std::string>& tokens, const char* operation) {
  nlohmann::json message = {{"assets_ids", tokens}};
  if (operation) {
    message["operation"] = operation;
  } else {
    message["type"] = "market";
  }
  return message.dump();
}

std::string millis_text(milliseconds duration) { return std::to_string(duration.count()); }

// How one connection ended.
struct Outcome {
  // Chooses between the "lost" and the "failed" wording of the log in run().
  bool connected = false;  // upgraded and subscribed
  // Resets the failure count in run(). PONG replies do not set it, so a server that accepts
  // connections but sends no data still meets a growing backoff.
  bool delivered = false;  // at least one frame read
  std::string reason;
  std::optional<std::chrono::seconds> retry_after;
};

// Why the WebSocket upgrade failed. Only a reply that came has a status: the response's own
// default reads 200.
void explain_upgrade_failure(const boost::system::error_code& ec,
                             const websocket::response_type& response, Outcome& out) {
  if (ec == websocket::error::upgrade_declined) {
    const unsigned status = response.result_int();
    out.reason = fmt::format("upgrade refused with HTTP {}", status);
    if (status == 429) {
      const auto value = response[http::field::retry_after];
      out.retry_after =
          retry_after_delay(std::string_view(value.data(), value.size()), clock::utc_now());
    }
  } else if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
             ec == asio::error::eof || ec == asio::error::connection_reset ||
             ec == ssl::error::stream_truncated) {
    out.reason = fmt::format("closed during upgrade ({})", ec.message());
  } else {
    out.reason = fmt::format("WebSocket upgrade: {}", ec.message());
  }
}

// The controls of the live connection, used on the channel's thread only.
struct Connection {
  // The timers serve as wake-up signals: a coroutine waits on one, and cancel() from another
  // coroutine of the same thread ends the wait early.
  explicit Connection(asio::io_context& io) : signal(io), done(io), pause(io) {}
  std::deque<std::string> outbox;  // texts waiting for the writer
  asio::steady_timer signal;       // wakes the writer (a text to send, or the end)
  asio::steady_timer done;         // wakes the reader when the writer ended
  asio::steady_timer pause;        // the reader's wait while the queue is full
  bool alive = true;
  // The reader must not leave converse() before this is set, since the writer holds references to
  // this object and to the socket.
  bool writer_done = false;
  std::string failure;          // why the writer ended the connection
  std::function<void()> close;  // closes the socket, ending every operation on it
};

}  // namespace

class MarketChannel::Impl {
 public:
  Impl(MarketChannelOptions options, Endpoint endpoint)
      : options_(std::move(options)),
        endpoint_(std::move(endpoint)),
        url_for_log_(url_for_log(options_.url)),
        random_(std::random_device{}()) {
    options_.ping_interval = std::max(options_.ping_interval, milliseconds(1));
    options_.backoff_first = std::max(options_.backoff_first, milliseconds(1));
    options_.backoff_max = std::max(options_.backoff_max, options_.backoff_first);
    // With a bound of 0 queue_full() would hold even for an empty queue and the reader would wait
    // for room forever.
    options_.queue_frames = std::max<std::size_t>(options_.queue_frames, 1);
    boost::system::error_code ec;
    tls_.set_default_verify_paths(ec);
    if (ec) {
      log::error(kTarget, "cannot load the system's CA certificates", {{"reason", ec.message()}});
    }
    tls_.set_verify_mode(ssl::verify_peer);
  }

  // Starts the thread, whose loop returns once run() has ended and no other work is left.
  // Exceptions are logged inside the thread, since one leaving it would terminate the process, and
  // finish() follows in either case so that next() and stop() see the end.
  void launch() {
    thread_ = std::thread([this] {
      asio::co_spawn(io_, run(), [this](std::exception_ptr failure) {
        if (failure) {
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& e) {
            log::error(kTarget, "market channel failed", {{"reason", e.what()}});
          }
        }
      });
      try {
        io_.run();
      } catch (const std::exception& e) {
        log::error(kTarget, "market channel failed", {{"reason", e.what()}});
      }
      finish();
    });
  }

  // Any thread: asks the channel's thread to close everything and end.
  void request_stop() {
    // Only the first request posts the shutdown; later ones find the flag set and return.
    if (stopping_.exchange(true)) return;
    asio::post(io_, [this] {
      // One of these ends whatever the thread waits for: the sleep between attempts or for tokens,
      // the writer's wait for its next text, or the lookup, handshake or read in progress. The
      // loops then see stopping_ and leave.
      wake_.cancel();
      if (current_) current_->signal.cancel();
      if (abort_) abort_();
    });
    ready_.notify_all();
  }

  // The consumer's thread: stops and waits for the channel's thread.
  void stop() {
    request_stop();
    // Two threads must not join the same thread; a second caller waits here and then finds it no
    // longer joinable.
    std::lock_guard join_lock(join_mutex_);
    if (!thread_.joinable()) return;
    {
      std::unique_lock lock(mutex_);
      // A name lookup cannot be cancelled; past this the event loop is stopped outright.
      if (!ready_.wait_for(lock, std::chrono::seconds(5), [this] { return finished_; })) {
        io_.stop();
      }
    }
    thread_.join();
  }

  void set_assets(std::vector<std::string> tokens) {
    // Sorted and without duplicates, as set_difference() in assets_changed() needs both lists in
    // order.
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    {
      std::lock_guard lock(mutex_);
      desired_ = std::move(tokens);
    }
    // The connection's state belongs to the channel's thread, so the comparison with what is
    // subscribed runs there.
    asio::post(io_, [this] { assets_changed(); });
  }

  std::optional<ChannelItem> next(milliseconds wait, const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    // Ends on an item, on the end of the channel's thread, when `wait` is over or when `stop` is
    // requested.
    ready_.wait_for(lock, stop, wait, [this] { return !queue_.empty() || finished_; });
    // The queue is looked at before anything else, so items left when the channel finished are
    // still handed out; nothing is returned only once it is empty.
    if (queue_.empty()) return std::nullopt;
    ChannelItem item = std::move(queue_.front());
    queue_.pop_front();
    if (item.kind == ChannelItem::Kind::Frame) --queued_frames_;
    return item;
  }

  // True as soon as a stop is requested, possibly before the thread has left its loop and while
  // items are still queued.
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_ || stopping_;
  }

  std::optional<std::string> last_failure() const {
    std::lock_guard lock(mutex_);
    return last_failure_;
  }

  ChannelCounts counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }

  // Registered by start() and reset first by the destructor, because its callback holds a plain
  // pointer to this object.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;

 private:
  std::vector<std::string> desired() const {
    std::lock_guard lock(mutex_);
    return desired_;
  }

  template <class F>
  void count(F change) {
    std::lock_guard lock(mutex_);
    change(counts_);
  }

  // Hands an item to the consumer. Resyncs are never refused (they are small and coalesce
  // with one waiting at the back), so the queue's bound is on frames.
  void push(ChannelItem item) {
    {
      std::lock_guard lock(mutex_);
      if (item.kind == ChannelItem::Kind::Resync) {
        if (item.tokens.empty()) return;
        // Only a resync at the very back is merged: moving tokens ahead of a queued frame would
        // drop their books too early. With {a, c} waiting, a new {b, c} makes it {a, b, c}.
        if (!queue_.empty() && queue_.back().kind == ChannelItem::Kind::Resync) {
          auto& tokens = queue_.back().tokens;
          tokens.insert(tokens.end(), item.tokens.begin(), item.tokens.end());
          std::sort(tokens.begin(), tokens.end());
          tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
          queue_.back().connection = item.connection;
          return;
        }
      } else {
        // Raised here and lowered in next(), for frames only, so it is the number of frames in the
        // queue and not the queue's length.
        ++queued_frames_;
        ++counts_.frames;
        counts_.queued_max = std::max<std::uint64_t>(counts_.queued_max, queued_frames_);
      }
      queue_.push_back(std::move(item));
    }
    ready_.notify_one();
  }

  bool queue_full() const {
    std::lock_guard lock(mutex_);
    return queued_frames_ >= options_.queue_frames;
  }

  // Runs last on the channel's thread. The flags are set under the mutex so that a waiter between
  // its check and its sleep cannot miss the notification.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      ended_ = true;
    }
    ready_.notify_all();
  }

  ChannelItem resync(std::vector<std::string> tokens, std::uint64_t connection) const {
    ChannelItem item;
    item.kind = ChannelItem::Kind::Resync;
    item.tokens = std::move(tokens);
    item.received = clock::utc_now();
    item.connection = connection;
    return item;
  }

  // Channel thread: sends the difference between the wanted and the subscribed tokens on a
  // live connection, or wakes the loop that waits for its first tokens.
  void assets_changed() {
    const auto wanted = desired();
    // Without a live connection there is nothing to send: converse() reads the wanted tokens
    // itself when it subscribes.
    if (!current_) {
      if (waiting_for_assets_) wake_.cancel();
      return;
    }
    std::vector<std::string> added, removed;
    // With a and b wanted and b and c subscribed, a is added and c is removed.
    std::set_difference(wanted.begin(), wanted.end(), subscribed_.begin(), subscribed_.end(),
                        std::back_inserter(added));
    std::set_difference(subscribed_.begin(), subscribed_.end(), wanted.begin(), wanted.end(),
                        std::back_inserter(removed));
    if (!added.empty()) {
      // A token subscribed again must not keep the book it had before.
      push(resync(added, connection_number_));
      send(subscription_text(added, "subscribe"));
    }
    if (!removed.empty()) send(subscription_text(removed, "unsubscribe"));
    subscribed_ = wanted;
    if (!added.empty() || !removed.empty()) {
      log::info(
          kTarget, "market channel subscription changed",
          {{"added", std::to_string(added.size())}, {"removed", std::to_string(removed.size())}});
    }
  }

  void send(std::string text) {
    if (!current_) return;
    current_->outbox.push_back(std::move(text));
    // Wakes a writer waiting for its next PING. One in the middle of a write finds the text when
    // it looks at the outbox again.
    current_->signal.cancel();
    count([](ChannelCounts& c) { ++c.subscriptions; });
  }

  // Doubles the first delay for each further failure up to the maximum, then picks at random from
  // the upper half. With 1000 ms first and 5000 ms at most, the fourth failure goes 2000, 4000,
  // 8000, is cut to 5000 and yields 2500 to 5000 ms. The loop stops at the maximum, so many
  // failures cannot overflow the delay.
  milliseconds backoff(std::uint32_t failures) {
    auto delay = options_.backoff_first;
    for (std::uint32_t i = 1; i < failures && delay < options_.backoff_max; ++i) delay *= 2;
    delay = std::min(delay, options_.backoff_max);
    std::uniform_int_distribution<std::int64_t> jitter(delay.count() / 2, delay.count());
    return milliseconds(jitter(random_));
  }

  // Waits for the duration or until wake_ is cancelled. The cancellation lands in `ec` instead of
  // being thrown, and callers do not learn which of the two it was, so they check their condition
  // again.
  awaitable<void> sleep(milliseconds duration) {
    boost::system::error_code ec;
    wake_.expires_after(duration);
    co_await wake_.async_wait(asio::redirect_error(use_awaitable, ec));
  }

  // The reconnect loop: owns the backoff and nothing else.
  awaitable<void> run() {
    std::uint32_t failures = 0;
    while (!stopping_) {
      // With no tokens wanted no connection is made. assets_changed() or a stop cuts the sleep
      // short; if it runs out, the loop just checks again.
      if (desired().empty()) {
        waiting_for_assets_ = true;
        co_await sleep(std::chrono::hours(24));
        waiting_for_assets_ = false;
        continue;
      }
      count([](ChannelCounts& c) { ++c.attempts; });
      Outcome outcome;
      if (endpoint_.tls) {
        TlsSocket socket(io_, tls_);
        outcome = co_await session(socket);
      } else {
        PlainSocket socket(io_);
        outcome = co_await session(socket);
      }
      if (stopping_) break;
      // Reset and then raised, so the end of a connection that delivered something counts as the
      // first failure. The limit is thus on attempts in a row that brought no frame, except that a
      // limit of 1 gives up after any end.
      if (outcome.delivered) failures = 0;
      ++failures;
      {
        // Recorded before the loop can give up, so the reason is there once ended() turns true.
        std::lock_guard lock(mutex_);
        ++counts_.failures;
        last_failure_ = outcome.reason;
      }
      const bool give_up = options_.max_attempts != 0 && failures >= options_.max_attempts;
      milliseconds delay = backoff(failures);
      // The server's own wait replaces the backoff, without jitter but capped; the log field below
      // shows the value as the server sent it.
      if (outcome.retry_after) {
        delay = std::chrono::duration_cast<milliseconds>(
            std::min<std::chrono::seconds>(*outcome.retry_after, options_.retry_after_max));
      }
      std::vector<log::Field> fields{
          {"reason", outcome.reason}, {"url", url_for_log_}, {"attempt", std::to_string(failures)}};
      if (outcome.retry_after) {
        fields.push_back({"retry_after_s", std::to_string(outcome.retry_after->count())});
      }
      if (give_up) {
        log::error(kTarget, "market channel gave up", std::move(fields));
        break;
      }
      fields.push_back({"retry_in_ms", millis_text(delay)});
      log::warn(kTarget,
                outcome.connected ? "market channel connection lost, reconnecting"
                                  : "market channel connection failed, retrying",
                std::move(fields));
      co_await sleep(delay);
    }
  }

  template <class Socket>
  static constexpr bool kTls = std::is_same_v<Socket, TlsSocket>;

  // One connection: connect, upgrade, subscribe, then read until it ends.
  template <class Socket>
  awaitable<Outcome> session(Socket& socket) {
    Outcome out;
    tcp::resolver resolver(io_);
    // A stop ends the lookup, the connect or the handshake at once.
    abort_ = [&resolver, &socket] {
      resolver.cancel();
      boost::system::error_code ignored;
      beast::get_lowest_layer(socket).socket().close(ignored);
    };
    struct Disarm {
      std::function<void()>& abort;
      ~Disarm() { abort = nullptr; }
    } disarm{abort_};
    if (!co_await connect(socket, resolver, out)) co_return out;
    if (!co_await secure(socket, out)) co_return out;
    set_limits(socket);
    if (!co_await upgrade(socket, out)) co_return out;
    socket.text(true);
    out.connected = true;
    co_await converse(socket, out);
    co_return out;
  }

  // Looks the host up and opens the TCP connection; false, with the reason in `out`, when
  // either fails.
  template <class Socket>
  awaitable<bool> connect(Socket& socket, tcp::resolver& resolver, Outcome& out) {
    boost::system::error_code ec;
    const auto addresses = co_await resolver.async_resolve(endpoint_.host, endpoint_.port,
                                                           asio::redirect_error(use_awaitable, ec));
    if (ec) {
      out.reason = fmt::format("resolving {}: {}", endpoint_.host, ec.message());
      co_return false;
    }
    auto& tcp_layer = beast::get_lowest_layer(socket);
    tcp_layer.expires_after(options_.connect_timeout);
    co_await tcp_layer.async_connect(addresses, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      out.reason =
          fmt::format("connecting to {}:{}: {}", endpoint_.host, endpoint_.port, ec.message());
      co_return false;
    }
    co_return true;
  }

  // The TLS handshake of a wss:// connection (a ws:// one has none); false, with the reason in
  // `out`, when it fails.
  template <class Socket>
  awaitable<bool> secure(Socket& socket, Outcome& out) {
    if constexpr (kTls<Socket>) {
      auto& tls = socket.next_layer();
      // SNI, and the certificate must name the host: verify_peer alone checks the chain only.
      if (!SSL_set_tlsext_host_name(tls.native_handle(), endpoint_.host.c_str())) {
        out.reason = "cannot set the TLS server name";
        co_return false;
      }
      tls.set_verify_callback(ssl::host_name_verification(endpoint_.host));
      boost::system::error_code ec;
      co_await tls.async_handshake(ssl::stream_base::client,
                                   asio::redirect_error(use_awaitable, ec));
      if (ec) {
        out.reason = fmt::format("TLS handshake with {}: {}", endpoint_.host, ec.message());
        co_return false;
      }
    }
    co_return true;
  }

  // From here the WebSocket's own timeouts watch the connection, not the TCP layer's.
  template <class Socket>
  void set_limits(Socket& socket) {
    beast::get_lowest_layer(socket).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options_.connect_timeout;
    // The server answers every PING: three silent intervals mean a dead connection.
    timeouts.idle_timeout = options_.ping_interval * 3;
    timeouts.keep_alive_pings = false;
    socket.set_option(timeouts);
    socket.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(http::field::user_agent, kUserAgent);
    }));
    socket.read_message_max(options_.max_frame_bytes);
  }

  // The HTTP upgrade to a WebSocket; false, with the reason (and a 429's Retry-After) in
  // `out`, when it is refused or fails.
  template <class Socket>
  awaitable<bool> upgrade(Socket& socket, Outcome& out) {
    const bool default_port = endpoint_.port == (endpoint_.tls ? "443" : "80");
    const std::string host = default_port ? endpoint_.host : endpoint_.host + ":" + endpoint_.port;
    websocket::response_type response;
    boost::system::error_code ec;
    co_await socket.async_handshake(response, host, endpoint_.target,
                                    asio::redirect_error(use_awaitable, ec));
    if (!ec) co_return true;
    explain_upgrade_failure(ec, response, out);
    co_return false;
  }

  // Subscribes and reads frames until the connection ends; the writer runs beside it.
  template <class Socket>
  awaitable<void> converse(Socket& socket, Outcome& out) {
    Connection conn(io_);
    const std::uint64_t number = ++connection_number_;
    conn.close = [&socket] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(socket).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(socket).socket().close(ignored);
    };
    subscribe(conn, number);
    asio::co_spawn(io_, write_loop(socket, conn), asio::detached);
    co_await read_frames(socket, conn, number, out);
    if (out.reason.empty()) out.reason = stopping_ ? "stopped" : "the connection was closed";
    co_await hang_up(conn, number);
  }

  // Makes `conn` the live connection with every wanted token subscribed. The consumer hears
  // first that the books of those tokens start again from the snapshots to come.
  void subscribe(Connection& conn, std::uint64_t number) {
    const auto tokens = desired();
    push(resync(tokens, number));
    subscribed_ = tokens;
    current_ = &conn;
    conn.outbox.push_back(subscription_text(tokens, nullptr));
    count([](ChannelCounts& c) {
      ++c.connections;
      ++c.subscriptions;
    });
    log::info(kTarget, "market channel connected",
              {{"url", url_for_log_},
               {"tokens", std::to_string(tokens.size())},
               {"connection", std::to_string(number)}});
  }

  // Hands every frame read to the consumer (a PONG is only counted) until the connection
  // ends, a stop comes or the writer failed; the reason goes into `out`.
  template <class Socket>
  awaitable<void> read_frames(Socket& socket, Connection& conn, std::uint64_t number,
                              Outcome& out) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (!stopping_ && conn.alive) {
      if (queue_full()) co_await wait_for_room(conn);
      if (stopping_ || !conn.alive) break;
      co_await socket.async_read(buffer, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        out.reason = read_failure(ec, socket, conn);
        break;
      }
      ChannelItem item;
      item.text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (item.text == "PONG") {
        count([](ChannelCounts& c) { ++c.pongs; });
        continue;
      }
      out.delivered = true;
      item.received = clock::utc_now();
      item.connection = number;
      push(std::move(item));
    }
  }

  // Why reading ended. A failed writer closed the socket, so its reason comes first.
  template <class Socket>
  std::string read_failure(const boost::system::error_code& ec, Socket& socket,
                           const Connection& conn) const {
    if (!conn.failure.empty()) return conn.failure;
    if (ec == websocket::error::closed) {
      return fmt::format("closed by the server (code {}, '{}')",
                         static_cast<int>(socket.reason().code),
                         std::string(socket.reason().reason.c_str()));
    }
    if ((ec == asio::error::operation_aborted || ec == beast::error::timeout) && !stopping_) {
      // The idle timeout closed it: not even a PONG came.
      return fmt::format("nothing received for {} ms", (options_.ping_interval * 3).count());
    }
    return fmt::format("reading: {}", ec.message());
  }

  // Ends the connection and returns once its writer has left, which still uses `conn`.
  awaitable<void> hang_up(Connection& conn, std::uint64_t number) {
    current_ = nullptr;
    conn.alive = false;
    conn.signal.cancel();
    conn.close();
    // What was subscribed gets whole books again after the gap. A stop is no gap: the books
    // stay as they were last (the book state file keeps them).
    if (!stopping_) push(resync(subscribed_, number));
    subscribed_.clear();
    boost::system::error_code ec;
    while (!conn.writer_done) {
      conn.done.expires_after(std::chrono::hours(1));
      co_await conn.done.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  // Reading pauses while the consumer is behind; the writer (PING) goes on meanwhile.
  awaitable<void> wait_for_room(Connection& conn) {
    std::size_t waiting = 0;
    std::uint64_t pauses = 0;
    {
      std::lock_guard lock(mutex_);
      // Counts the waits, not the 2 ms rounds within one.
      pauses = ++counts_.pauses;
      waiting = queued_frames_;
    }
    // Once, then at most once a minute while it lasts.
    const auto now = steady_clock::now();
    if (!last_pause_log_ || now - *last_pause_log_ >= std::chrono::minutes(1)) {
      last_pause_log_ = now;
      log::warn(kTarget, "market channel consumer is slow, reading paused",
                {{"queued", std::to_string(waiting)}, {"pauses", std::to_string(pauses)}});
    }
    boost::system::error_code ec;
    // Polled, because next() gives the channel's thread no signal when it takes a frame. A stop is
    // noticed at the next round.
    while (queue_full() && !stopping_ && conn.alive) {
      conn.pause.expires_after(milliseconds(2));
      co_await conn.pause.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  // The only place that writes messages: a WebSocket stream allows one write at a time, so
  // subscriptions and PINGs queue in the outbox and go out in order.
  template <class Socket>
  awaitable<void> write_loop(Socket& socket, Connection& conn) {
    auto next_ping = steady_clock::now() + options_.ping_interval;
    boost::system::error_code ec;
    while (conn.alive) {
      if (!conn.outbox.empty()) {
        // Moved into a local because the buffer given to async_write() only points at the text,
        // which must live until the write is done.
        const std::string text = std::move(conn.outbox.front());
        conn.outbox.pop_front();
        co_await socket.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
        if (ec) {
          // After the reader has ended the connection a write error is just its result and is not
          // recorded.
          if (conn.alive) {
            conn.failure = fmt::format("writing: {}", ec.message());
            conn.close();
          }
          break;
        }
        if (text == "PING") count([](ChannelCounts& c) { ++c.pings; });
        continue;
      }
      if (steady_clock::now() >= next_ping) {
        conn.outbox.push_back("PING");
        // Counted from now and not from the missed time, so a delay causes no burst: with a 10 s
        // interval, a PING due at 10 s but queued at 14 s is followed by one due at 24 s.
        next_ping = steady_clock::now() + options_.ping_interval;
        continue;
      }
      // Sleeps until the next PING is due; send() or the end of the connection cancels the timer
      // sooner.
      conn.signal.expires_at(next_ping);
      co_await conn.signal.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    // Set before the cancel, so the woken reader finds it true. Nothing may touch `conn` after
    // these two lines.
    conn.writer_done = true;
    conn.done.cancel();
  }

  MarketChannelOptions options_;
  const Endpoint endpoint_;
  const std::string url_for_log_;

  // Shared with the consumer, under mutex_.
  mutable std::mutex mutex_;
  // The _any variant is needed for waits that take a stop token.
  std::condition_variable_any ready_;
  std::deque<ChannelItem> queue_;
  std::size_t queued_frames_ = 0;
  std::vector<std::string> desired_;  // sorted, unique
  ChannelCounts counts_;
  std::optional<std::string> last_failure_;
  bool ended_ = false;
  bool finished_ = false;  // the channel's thread left its event loop
  // Atomic because the coroutines read it without the mutex while any thread may set it.
  std::atomic<bool> stopping_{false};
  std::mutex join_mutex_;

  // The channel's thread only.
  asio::io_context io_;
  ssl::context tls_{ssl::context::tls_client};
  asio::steady_timer wake_{io_};
  bool waiting_for_assets_ = false;
  std::vector<std::string> subscribed_;  // sorted, unique
  // Points into the running converse() and is null at all other times, which is how the other
  // methods tell whether a connection is live.
  Connection* current_ = nullptr;
  std::function<void()> abort_;  // ends the attempt or connection in progress
  std::uint64_t connection_number_ = 0;
  std::optional<steady_clock::time_point> last_pause_log_;
  std::mt19937_64 random_;
  std::thread thread_;
};

MarketChannel::MarketChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MarketChannel::~MarketChannel() {
  // Destroying the callback waits for one running on another thread, so after this line no stop
  // request can reach the object through it.
  impl_->on_stop.reset();
  impl_->stop();
}

Result<std::unique_ptr<MarketChannel>> MarketChannel::start(MarketChannelOptions options,
                                                            std::stop_token stop) {
  auto endpoint = parse_endpoint(options.url);
  if (!endpoint) {
    return fail(ErrorKind::InvalidInput,
                fmt::format("market channel URL '{}' is not ws://HOST[:PORT]/PATH or "
                            "wss://HOST[:PORT]/PATH",
                            url_for_log(options.url)));
  }
  auto impl = std::make_unique<Impl>(std::move(options), std::move(*endpoint));
  impl->launch();
  Impl* raw = impl.get();
  if (stop.stop_possible()) {
    // If the stop was requested already, the callback runs right here, and the caller gets a
    // channel that is ending.
    impl->on_stop.emplace(std::move(stop), std::function<void()>([raw] { raw->request_stop(); }));
  }
  return std::unique_ptr<MarketChannel>(new MarketChannel(std::move(impl)));
}

void MarketChannel::set_assets(std::vector<std::string> tokens) {
  impl_->set_assets(std::move(tokens));
}

std::optional<ChannelItem> MarketChannel::next(milliseconds wait, const std::stop_token& stop) {
  return impl_->next(wait, stop);
}

void MarketChannel::stop() { impl_->stop(); }

bool MarketChannel::ended() const { return impl_->ended(); }

std::optional<std::string> MarketChannel::last_failure() const { return impl_->last_failure(); }

ChannelCounts MarketChannel::counts() const { return impl_->counts(); }

Result<ChannelProbe> probe_market_channel(MarketChannelOptions options,
                                          std::vector<std::string> tokens, milliseconds wait) {
  // A single attempt, so the first failure ends the channel and its reason can be returned instead
  // of being retried until the time is up.
  options.max_attempts = 1;
  const std::string shown = url_for_log(options.url);
  // Taken before the start, so the latency covers the name lookup, connect, handshakes and
  // subscription up to the first frame.
  const auto started = steady_clock::now();
  auto channel = MarketChannel::start(std::move(options));
  if (!channel) return tl::unexpected(channel.error());
  (*channel)->set_assets(std::move(tokens));
  const auto deadline = started + wait;
  while (steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    auto item = (*channel)->next(std::max(left, milliseconds(1)));
    // The resync queued on connecting comes out first and is passed over; only a frame answers the
    // probe.
    if (item && item->kind == ChannelItem::Kind::Frame) {
      ChannelProbe probe;
      probe.latency = std::chrono::duration_cast<milliseconds>(steady_clock::now() - started);
      probe.first_type = "unknown";
      if (const auto value = parse_json(item->text, "market channel frame")) {
        // An empty array stands for itself here, is not an object and so leaves the type
        // "unknown".
        const nlohmann::json* first = value->is_array() && !value->empty() ? &(*value)[0] : &*value;
        if (first->is_object()) {
          const auto type = first->find("event_type");
          if (type != first->end() && type->is_string())
            probe.first_type = type->get<std::string>();
        }
      } else {
        probe.first_type = "unreadable";
      }
      return probe;
    }
    // Checked only when next() came back empty, so a frame queued just before the end still counts
    // as an answer.
    if (!item && (*channel)->ended()) {
      return fail(ErrorKind::Unavailable,
                  fmt::format("market channel {}: {}", shown,
                              (*channel)->last_failure().value_or("ended")));
    }
  }
  return fail(ErrorKind::Unavailable,
              fmt::format("market channel: no message within {} ms", wait.count()));
}

// Looks at the lower-case scheme only; start() checks the rest of the URL.
bool is_channel_url(std::string_view location) {
  return location.starts_with("ws://") || location.starts_with("wss://");
}

}  // namespace korrin::driver
