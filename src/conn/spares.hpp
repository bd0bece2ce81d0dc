// Channels that a connection lends for speed: further SFTP sessions through which a large
// download reads its file. Servers allow only so many sessions per connection (OpenSSH: 10), and
// the user's own channels (terminals, browsing, transfers) come first: only a few are lent at a
// time, each is given back as soon as its file is done, and an open of the user's that the
// server refuses asks them back, one at a time, and is tried again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "conn/conn.hpp"

namespace quorvel::conn {

class Spares {
 public:
  static constexpr std::size_t kMost = 3;

  // A lent channel's place in the budget, given back when the last reference goes.
  class Slot;

  Spares() : state_(std::make_shared<State>()) {}
  Spares(const Spares&) = delete;
  Spares& operator=(const Spares&) = delete;

  // A place for one more lent channel, or null when kMost are out. `give_back` runs (on any
  // thread, at most once) when the connection wants the channel back: the holder then lets go
  // of it as soon as it can.
  std::shared_ptr<Slot> take(std::function<void()> give_back);
  // Asks the latest holder not asked yet to give back; false when nothing is lent.
  bool reclaim();
  std::size_t lent() const;

 private:
  struct Held {
    Slot* slot;
    std::function<void()> give_back;
  };
  struct State {
    mutable std::mutex m;
    std::vector<Held> held;
  };
  std::shared_ptr<State> state_;
};

// Opens a channel for the user's own work on `conn`. When the server refuses it while channels
// are lent, they are asked back and the open is tried again until `patience` has passed since
// the first refusal (the server frees a session a moment after its channel has closed).
boost::asio::awaitable<std::shared_ptr<Channel>> open_first(Conn& conn, std::uint32_t window = kWideWindow,
                                                            std::chrono::milliseconds patience = std::chrono::seconds(10));

}  // namespace quorvel::conn
