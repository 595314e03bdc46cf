/*
 * Runs a scripted WebSocket server on one background thread while the test steers it from its own.
 * accept_loop hands each connection to serve, which handles the upgrade and then reads frames
 * until a read fails; outgoing texts pass through queue and write_all. Sessions belong to the
 * server thread, so calls that act on a client post work to the io_context, while counters,
 * recordings and scripted answers are shared under the mutex.
 */
#include "support/mock_market_channel.h"

// <utility> first: Boost 1.74's asio/awaitable.hpp uses std::exchange without including it.
#include <utility>
//
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace korrin::test_support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// One client connection. `outbox` holds texts waiting to be sent and `writing` tells that a
// write_all is draining it, because a WebSocket stream allows one async_write at a time.
struct Session {
  explicit Session(beast::tcp_stream stream) : ws(std::move(stream)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::string> outbox;
  bool writing = false;
  bool open = true;

  // Closing the socket makes pending reads and writes complete with an error, which ends their
  // coroutines; `open` keeps queue from taking more texts.
  void close() {
    open = false;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
};

}  // namespace

struct MockMarketChannel::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::vector<std::string> received;
  std::size_t pings = 0;
  std::size_t connections = 0;
  std::size_t sent = 0;
  std::vector<std::chrono::steady_clock::time_point> upgrades;
  std::optional<std::pair<int, int>> refusal;  // status, Retry-After seconds
  bool answer_pings = true;
  std::vector<std::string> on_subscription;

  // The server's thread only.
  std::shared_ptr<Session> current;
  // Weak, so that this list does not keep ended connections alive.
  std::vector<std::weak_ptr<Session>> sessions;

  // Starts a writer only when none runs: of three texts queued in a row, the first spawns
  // write_all and the other two are only appended, so all go out in order.
  void queue(const std::shared_ptr<Session>& session, std::string text) {
    if (!session->open) return;
    session->outbox.push_back(std::move(text));
    if (session->writing) return;
    session->writing = true;
    asio::co_spawn(io, write_all(session), asio::detached);
  }

  // Texts queued while a write is suspended are picked up by the next turn of the loop. The
  // shared_ptr is taken by value, so the session outlives the write even when serve has ended.
  awaitable<void> write_all(std::shared_ptr<Session> session) {
    boost::system::error_code ec;
    while (!session->outbox.empty() && session->open) {
      // The buffer must stay valid until async_write completes, so the text lives in the coroutine
      // frame.
      const std::string text = std::move(session->outbox.front());
      session->outbox.pop_front();
      co_await session->ws.async_write(asio::buffer(text), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      // Locked after the suspension and released at the end of the turn, so the mutex is not held
      // across a co_await.
      std::lock_guard lock(mutex);
      ++sent;
    }
    session->writing = false;
  }

  // Does not wait for serve, so a client can connect while an older one is still served. Closing
  // the acceptor makes async_accept fail, which ends the loop.
  awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  awaitable<void> serve(tcp::socket socket) {
    boost::system::error_code ec;
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(stream, buffer, request, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    std::optional<std::pair<int, int>> refuse;
    bool answer = true;
    {
      std::lock_guard lock(mutex);
      upgrades.push_back(std::chrono::steady_clock::now());
      // Swapping with the empty `refuse` takes the refusal and clears it in one step: after one
      // 429, the client's next attempt gets through unless the test refuses again.
      std::swap(refuse, refusal);
      answer = answer_pings;
    }
    if (refuse && refuse->first == 0) {
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    if (refuse) {
      http::response<http::string_body> response{static_cast<http::status>(refuse->first),
                                                 request.version()};
      response.set(http::field::retry_after, std::to_string(refuse->second));
      response.body() = "slow down";
      // Sets Content-Length from the body, so it has to follow the body's assignment.
      response.prepare_payload();
      response.keep_alive(false);
      co_await http::async_write(stream, response, asio::redirect_error(use_awaitable, ec));
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      co_return;
    }
    if (!websocket::is_upgrade(request)) co_return;
    auto session = std::make_shared<Session>(std::move(stream));
    // The upgrade request was already read from the stream, so it is passed in; without it
    // async_accept would wait for another one.
    co_await session->ws.async_accept(request, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    session->ws.text(true);
    // The newest connection is the one that send_all and drop act on; an older one still gets the
    // replies to its own frames.
    current = session;
    sessions.push_back(session);
    {
      std::lock_guard lock(mutex);
      ++connections;
    }
    beast::flat_buffer frames;
    for (;;) {
      co_await session->ws.async_read(frames, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      std::string text = beast::buffers_to_string(frames.data());
      // async_read appends to the buffer, so without this the next text would start with the
      // current one.
      frames.consume(frames.size());
      if (text == "PING") {
        {
          std::lock_guard lock(mutex);
          ++pings;
          answer = answer_pings;
        }
        if (answer) queue(session, "PONG");
        continue;
      }
      std::vector<std::string> replies;
      {
        std::lock_guard lock(mutex);
        received.push_back(std::move(text));
        replies = on_subscription;
      }
      for (auto& reply : replies) queue(session, std::move(reply));
    }
    session->open = false;
    // A newer client may have taken the place of this one and must stay reachable.
    if (current == session) current.reset();
  }
};

// Listens before the thread starts, so url() has its port and a client can connect once the
// constructor returns. accept_loop is spawned before run(), which would return at once without
// work.
MockMarketChannel::MockMarketChannel() : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(local.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(local);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->io.run();
    std::lock_guard lock(impl->mutex);
    impl->finished = true;
    impl->finished_cv.notify_all();
  });
}

// Sessions are closed on the server thread, which owns them; their coroutines then fail and end,
// and run() returns. A connection still before its upgrade is not in `sessions`, so after five
// seconds stop() ends run() and the join can finish.
MockMarketChannel::~MockMarketChannel() {
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (const auto& weak : impl->sessions) {
      if (auto session = weak.lock()) session->close();
    }
    impl->current.reset();
  });
  {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->finished_cv.wait_for(lock, std::chrono::seconds(5),
                                     [this] { return impl_->finished; })) {
      impl_->io.stop();
    }
  }
  impl_->thread.join();
}

std::string MockMarketChannel::url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/ws/market";
}

void MockMarketChannel::send(std::string text) {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  send_all(std::move(texts));
}

void MockMarketChannel::send_all(std::vector<std::string> texts) {
  // One handler queues all the texts, so those of another call cannot come between them. The
  // client is looked up when the handler runs, not when the test calls.
  asio::post(impl_->io, [impl = impl_.get(), texts = std::move(texts)]() mutable {
    if (!impl->current) return;
    for (auto& text : texts) impl->queue(impl->current, std::move(text));
  });
}

void MockMarketChannel::on_subscription(std::vector<std::string> texts) {
  std::lock_guard lock(impl_->mutex);
  impl_->on_subscription = std::move(texts);
}

void MockMarketChannel::drop() {
  asio::post(impl_->io, [impl = impl_.get()] {
    if (impl->current) impl->current->close();
    impl->current.reset();
  });
}

void MockMarketChannel::refuse_next_upgrade(int status, int retry_after_s) {
  std::lock_guard lock(impl_->mutex);
  impl_->refusal = std::make_pair(status, retry_after_s);
}

void MockMarketChannel::answer_pings(bool answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answer_pings = answer;
}

std::vector<std::string> MockMarketChannel::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::size_t MockMarketChannel::pings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pings;
}

std::size_t MockMarketChannel::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::size_t MockMarketChannel::sent() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sent;
}

std::vector<std::chrono::steady_clock::time_point> MockMarketChannel::upgrade_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->upgrades;
}

// The condition is checked before the deadline, so it is evaluated at least once even with a zero
// timeout. It runs on the caller's thread, without the mutex held, so it may call the locking
// getters.
bool MockMarketChannel::wait_until(const std::function<bool()>& condition,
                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace korrin::test_support
