/*
 * Keeps the list of channels that a connection has lent and opens the user's own channels around
 * it. take() records a holder and returns a Slot whose destructor removes the entry again, while
 * reclaim() asks one holder to let go. open_first() drives this from the other side: after a
 * refusal it reclaims, pauses and retries until its deadline.
 */
#include "conn/spares.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error/app_error.hpp"

namespace quorvel::conn {

namespace asio = boost::asio;

Conn::Conn() : spares_(std::make_unique<Spares>()) {}
Conn::~Conn() = default;

class Spares::Slot {
 public:
  explicit Slot(std::weak_ptr<State> s) : state_(std::move(s)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  // A Slot may outlive its Spares; the weak pointer then yields null and no list is left to
  // update.
  ~Slot() {
    auto s = state_.lock();
    if (!s) return;
    std::lock_guard lk(s->m);
    std::erase_if(s->held, [this](const Held& h) { return h.slot == this; });
  }

 private:
  std::weak_ptr<State> state_;
};

std::shared_ptr<Spares::Slot> Spares::take(std::function<void()> give_back) {
  std::lock_guard lk(state_->m);
  if (state_->held.size() >= kMost) return nullptr;
  auto slot = std::make_shared<Slot>(state_);
  // give_back must not own this Slot: the entry would then keep the Slot alive and its place
  // taken.
  state_->held.push_back({slot.get(), std::move(give_back)});
  return slot;
}

bool Spares::reclaim() {
  std::function<void()> asked;
  {
    std::lock_guard lk(state_->m);
    if (state_->held.empty()) return false;
    for (auto it = state_->held.rbegin(); it != state_->held.rend() && !asked; ++it)
      if (it->give_back) asked = std::exchange(it->give_back, nullptr);
  }
  // Runs after the lock is released, because give_back may drop the last Slot reference, whose
  // destructor locks the same mutex.
  if (asked) asked();
  return true;
}

std::size_t Spares::lent() const {
  std::lock_guard lk(state_->m);
  return state_->held.size();
}

asio::awaitable<std::shared_ptr<Channel>> open_first(Conn& conn, std::uint32_t window,
                                                     std::chrono::milliseconds patience) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> until;  // set once lent channels have been asked back
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<AppError> refused;
    try {
      co_return co_await conn.open_channel(window);
    } catch (const AppError& e) {
      refused = e;
    }
    if (conn.is_closed()) throw *refused;
    if (conn.spares().reclaim()) {
      // Set at the first reclaim and not moved later: with 10 s of patience, a refusal after 9.9 s
      // still gets another try, one after 10 s is thrown.
      if (!until) until = Clock::now() + patience;
    } else if (!until) {
      throw *refused;  // nothing lent: the refusal stands
    }
    if (Clock::now() >= *until) throw *refused;
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace quorvel::conn
