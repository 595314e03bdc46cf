#pragma once
// A local stand-in of the venue's market channel: a WebSocket server on 127.0.0.1 (a port
// the system chooses) on a thread of its own, scripted by the test. It answers the text PING
// with PONG, records every other text a client sends (the subscriptions), sends what the
// test gives it to the connected client, and can drop the connection or refuse an upgrade.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korrin::test_support {

class MockMarketChannel {
 public:
  MockMarketChannel();
  ~MockMarketChannel();
  MockMarketChannel(const MockMarketChannel&) = delete;
  MockMarketChannel& operator=(const MockMarketChannel&) = delete;

  // "ws://127.0.0.1:PORT/ws/market".
  std::string url() const;

  // Sends each text as one frame, in order, to the client connected now (nothing without one).
  void send(std::string text);
  void send_all(std::vector<std::string> texts);
  // Sends `texts` after every later subscription the client sends, as the venue sends the
  // books of the tokens it subscribed to.
  void on_subscription(std::vector<std::string> texts);
  // Closes the client's connection at once, without a closing handshake.
  void drop();
  // Answers the next upgrade request with HTTP `status` and "Retry-After: `retry_after_s`";
  // status 0 closes the connection without any reply.
  void refuse_next_upgrade(int status, int retry_after_s);
  // Whether PING is answered (it is by default).
  void answer_pings(bool answer);

  // Every text received but PING, in order, over all connections.
  std::vector<std::string> received() const;
  std::size_t pings() const;
  std::size_t connections() const;  // upgrades accepted
  std::size_t sent() const;         // frames written to clients
  // When each upgrade request arrived (refused ones included).
  std::vector<std::chrono::steady_clock::time_point> upgrade_requests() const;

  // Waits until `condition` holds, checking every few milliseconds, at most `timeout`;
  // whether it held.
  static bool wait_until(const std::function<bool()>& condition,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korrin::test_support
