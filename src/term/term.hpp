// Terminals: shell channels with a pseudo-terminal, their ordered input, and the reader that
// turns channel output into "term-data" and "term-exit" events.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/dispatch.hpp"
#include "conn/conn.hpp"

namespace quorvel {
class Host;
}

namespace quorvel::term {

// The input of one terminal. Writes are queued in the order they arrive and sent one after
// another, so a terminal's bytes reach the shell whole and in order, and a terminal that waits
// for window space holds up no other. A write that finds the input idle goes to the session
// from the caller's thread: a keystroke waits for no worker thread on its way out.
class Input : public std::enable_shared_from_this<Input> {
 public:
  explicit Input(std::shared_ptr<conn::Channel> channel) : channel_(std::move(channel)) {}
  // Queues `data`; `reply` gets null once the channel took every byte, or the SSH failure.
  // Never blocks.
  void push(const boost::asio::any_io_executor& ex, std::string data, Reply reply);

 private:
  // Sends the first queued write, if any; the next one follows when it is done.
  void send_next(const boost::asio::any_io_executor& ex);

  std::shared_ptr<conn::Channel> channel_;
  std::mutex m_;
  std::deque<std::pair<std::string, Reply>> queue_;  // under m_
  bool draining_ = false;                             // under m_
};

// Finds a terminal's input without waiting, for term_write, which must answer on the
// dispatcher's thread. It follows App::terms: each entry carries a registration that puts its
// input here, and releasing the entry (close, disconnect, replacement) takes it out again.
class InputTable {
 public:
  InputTable() : state_(std::make_shared<State>()) {}
  std::shared_ptr<Input> find(std::uint32_t id) const;
  // Registers `input` under `id`, replacing whatever is there; the input leaves the table when
  // the last copy of the returned handle goes.
  std::shared_ptr<void> add(std::uint32_t id, std::shared_ptr<Input> input);

 private:
  struct State {
    std::mutex m;
    std::unordered_map<std::uint32_t, std::shared_ptr<Input>> inputs;
  };
  std::shared_ptr<State> state_;
};

class OutputBudget;

// What the terminals of one front end have handed to it and it has not taken yet. The front
// end takes output in the order it was handed over, whichever terminal it came from, so the
// sum in flight is what a keystroke's echo waits behind. The terminals with output in flight
// share the bound equally: one terminal alone has all of it, twenty streaming at once a
// twentieth each, and a terminal with nothing in flight may always hand over one message, so
// an idle terminal's echo never waits for room.
//
// While the front end holds the readers back, the bound follows the pace at which it takes the
// output: about kAhead of it stays in flight, never more than the pool's bound nor less than
// kLeast. Output that is slow to take (a flood of short lines, each a scroll of the emulator)
// then has little ahead of an interrupt's echo and little held in the page at once, while
// dense output that the page takes quickly keeps the whole bound.
class OutputPool : public std::enable_shared_from_this<OutputPool> {
 public:
  using Clock = std::chrono::steady_clock;
  // Enough to keep the page busy for a few frames, little enough that an echo is never far
  // behind.
  static constexpr std::size_t kBound = 1024 * 1024;
  static constexpr std::size_t kLeast = 128 * 1024;
  static constexpr Clock::duration kAhead = std::chrono::milliseconds(125);
  // How long the pace is measured before the bound follows it.
  static constexpr Clock::duration kPaceWindow = std::chrono::milliseconds(100);

  explicit OutputPool(std::size_t bound = kBound, std::function<Clock::time_point()> now = Clock::now)
      : most_(bound), bound_(bound), now_(std::move(now)) {}
  // A new terminal's budget in this pool.
  std::shared_ptr<OutputBudget> budget();
  // The bound in force now.
  std::size_t bound();

 private:
  friend class OutputBudget;
  struct Waiter;
  // Wakes the waiting readers that now fit; under m_, the woken ones are returned.
  std::vector<std::shared_ptr<Waiter>> wake_locked();
  bool fits_locked(const OutputBudget& b, std::size_t n) const;
  // The front end took `n` bytes; under m_.
  void pace_locked(std::size_t n);

  std::mutex m_;
  const std::size_t most_;
  std::size_t bound_;  // under m_
  std::function<Clock::time_point()> now_;
  // Under m_: the pace window, what was taken in it, and whether a reader waited meanwhile.
  std::optional<Clock::time_point> since_;
  std::size_t taken_ = 0;
  bool held_ = false;
  std::size_t active_ = 0;                       // under m_: budgets with output in flight
  std::vector<std::shared_ptr<Waiter>> waiters_;  // under m_: at most one per budget
};

// Output of one terminal that the front end has not taken yet. The reader waits while the
// terminal's share of its pool is used up, so the channel's queue fills up and the device stops
// sending on that channel alone; other channels of the connection, other terminals, and the
// terminal's input, go on.
class OutputBudget {
 public:
  static constexpr std::size_t kBound = OutputPool::kBound;
  // What one message of output counts against the bound at least. The front end pays for each
  // message as well as for its bytes (an event, a promise, a write into the emulator): a flood
  // that arrives one short packet at a time would otherwise fill the bound with tens of
  // thousands of messages, which kept the page busy for seconds without drawing a line. Counted
  // so, the reader waits sooner, and what the channel queues meanwhile is read joined.
  static constexpr std::size_t kMessageWeight = 4096;

  // A terminal alone in a pool of its own.
  explicit OutputBudget(std::size_t bound = kBound);
  // A terminal's budget in `pool` (see OutputPool::budget).
  explicit OutputBudget(std::shared_ptr<OutputPool> pool) : pool_(std::move(pool)) {}
  ~OutputBudget();
  OutputBudget(const OutputBudget&) = delete;
  OutputBudget& operator=(const OutputBudget&) = delete;

  // Waits until `n` more bytes fit in the terminal's share (or nothing of it is in flight),
  // then counts them as in flight.
  boost::asio::awaitable<void> take(std::size_t n);
  // `n` bytes were taken by the front end. Any thread.
  void give_back(std::size_t n);
  std::size_t in_flight();
  // The bound of the pool in force now.
  std::size_t pool_bound() { return pool_->bound(); }

 private:
  friend class OutputPool;
  std::shared_ptr<OutputPool> pool_;
  std::size_t in_flight_ = 0;  // under the pool's mutex
};

// One open terminal in App::terms.
struct Entry {
  std::string lease;
  // The sending half: data, window changes and the close request go out through it.
  std::shared_ptr<conn::Channel> channel;
  // The registration in App::term_inputs; empty for an entry without input.
  std::shared_ptr<void> input{};
};

// The receive window of a terminal's channel follows its pool's bound (see OutputPool): what
// waits between the writer and the page is about twice the window (its worth on the way or
// held by libssh, as much in the channel's queue) plus the pool's bound, so a page that takes
// the output slowly (a flood of short lines) has little of it ahead of an interrupt's echo,
// while dense output that the page takes quickly keeps a window of kWindow. The window also
// caps the pace on a long round trip at about one window per round trip.
inline constexpr std::uint32_t kWindow = 1024 * 1024;

// Opens a session channel on `conn` with a receive window of kWindow (taking back channels the
// connection has lent, when the server refuses one), asks for an "xterm-256color"
// pseudo-terminal of at least 20 × 5 with no modes and a shell, without waiting for either
// answer, and starts the terminal's reader, which reports to `host` within a budget of `pool`.
// Returns the channel for sending. Throws AppError (Ssh); the id is the caller's.
boost::asio::awaitable<std::shared_ptr<conn::Channel>> open(Host& host, conn::Conn& conn, std::uint32_t id,
                                                             std::uint32_t cols, std::uint32_t rows,
                                                             std::shared_ptr<OutputPool> pool);

// The reader of terminal `id`: one "term-data" per data or extended-data message, then one
// "term-exit" with the last exit status (or null) when the channel closes or its messages end.
// It reads no further while `budget` is used up by output the front end has not taken, and
// keeps the channel's receive window at the budget's pool bound. Large messages are encoded on
// `bulk` when given (small ones where the reader runs).
boost::asio::awaitable<void> read_output(Host& host, std::shared_ptr<conn::Channel> channel, std::uint32_t id,
                                         std::shared_ptr<OutputBudget> budget = std::make_shared<OutputBudget>(),
                                         boost::asio::any_io_executor bulk = {});

}  // namespace quorvel::term
