#include "term/term.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/host.hpp"
#include "conn/completion.hpp"
#include "conn/spares.hpp"
#include "error/app_error.hpp"
#include "util/base64.hpp"
#include "util/echo_trace.hpp"

namespace quorvel::term {

namespace asio = boost::asio;
using ojson = nlohmann::ordered_json;

namespace {

// Library failures other than our own error still reach the page as SSH failures.
AppError as_ssh(const std::exception& e) {
  if (auto* err = dynamic_cast<const AppError*>(&e)) return *err;
  return AppError::ssh(e.what());
}

// Output below this size (keystroke echoes, prompts, a line or two) goes to the front end from
// the reader's own thread; larger pieces are encoded on a worker, so that the connection's
// thread goes on with the session meanwhile.
constexpr std::size_t kInlineBelow = 4096;

// Encodes one piece of output as "term-data" and hands it to the front end; it weighs `n` in
// `budget`, where it is already counted.
void emit_data(Host& host, std::uint32_t id, const std::string& data, std::size_t n,
               const std::shared_ptr<OutputBudget>& budget) {
  ojson payload;
  payload["id"] = id;
  payload["data"] = base64::encode(data);
  QUORVEL_ECHO_MARK_IF(id == echo_trace::echo_term.load(), Emit);
  try {
    host.emit_output("term-data", std::move(payload), [budget, n] { budget->give_back(n); });
  } catch (...) {
    budget->give_back(n);  // not emitted: nothing will be taken
  }
}

asio::awaitable<void> emit_data_on_worker(Host& host, std::uint32_t id, std::string data, std::size_t n,
                                          std::shared_ptr<OutputBudget> budget) {
  emit_data(host, id, data, n, budget);
  co_return;
}

void emit_quietly(Host& host, std::string_view event, ojson payload) {
  try {
    host.emit(event, std::move(payload));
  } catch (...) {
    // the page is gone or busy; the terminal goes on regardless
  }
}

}  // namespace

void Input::push(const asio::any_io_executor& ex, std::string data, Reply reply) {
  QUORVEL_ECHO_MARK_IF(true, Push);
  {
    std::lock_guard lk(m_);
    queue_.emplace_back(std::move(data), std::move(reply));
    if (std::exchange(draining_, true)) return;  // it follows the writes ahead of it
  }
  send_next(ex);
}

void Input::send_next(const asio::any_io_executor& ex) {
  for (;;) {
    std::pair<std::string, Reply> next;
    {
      std::lock_guard lk(m_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    if (next.first.empty()) {
      next.second({true, nullptr});
      continue;
    }
    QUORVEL_ECHO_MARK_IF(true, Drain);
    auto reply = std::make_shared<Reply>(std::move(next.second));
    channel_->write_then(ex, std::move(next.first), [self = shared_from_this(), ex, reply](std::exception_ptr e) {
      Outcome out{true, nullptr};
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& failure) {
          out = {false, as_ssh(failure).to_json()};
        }
      }
      (*reply)(std::move(out));
      self->send_next(ex);
    });
    return;
  }
}

// A reader waiting for room; it is woken with its bytes already counted.
struct OutputPool::Waiter {
  OutputBudget* budget;
  std::size_t n;
  std::shared_ptr<conn::detail::Done<>> done;
};

std::shared_ptr<OutputBudget> OutputPool::budget() {
  return std::make_shared<OutputBudget>(shared_from_this());
}

std::size_t OutputPool::bound() {
  std::lock_guard lk(m_);
  return bound_;
}

void OutputPool::pace_locked(std::size_t n) {
  const Clock::time_point now = now_();
  if (!since_) since_ = now;
  taken_ += n;
  const Clock::duration elapsed = now - *since_;
  if (elapsed < kPaceWindow) return;
  // Only a window in which readers waited shows the front end's pace; otherwise the output
  // simply came slower than that.
  if (held_) {
    const double ahead = static_cast<double>(taken_) * std::chrono::duration<double>(kAhead).count() /
                         std::chrono::duration<double>(elapsed).count();
    const std::size_t least = std::min(kLeast, most_);
    bound_ = std::clamp(static_cast<std::size_t>(ahead), least, most_);
  }
  since_ = now;
  taken_ = 0;
  held_ = !waiters_.empty();
}

bool OutputPool::fits_locked(const OutputBudget& b, std::size_t n) const {
  if (b.in_flight_ == 0) return true;  // one message, however large, always goes
  const std::size_t share = bound_ / std::max<std::size_t>(active_, 1);  // b is one of active_
  return b.in_flight_ + n <= share;
}

std::vector<std::shared_ptr<OutputPool::Waiter>> OutputPool::wake_locked() {
  std::vector<std::shared_ptr<Waiter>> woken;
  // In the order they began to wait; each one counted in before the next is looked at.
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    OutputBudget& b = *(*it)->budget;
    if (!fits_locked(b, (*it)->n)) {
      ++it;
      continue;
    }
    if (b.in_flight_ == 0) ++active_;
    b.in_flight_ += (*it)->n;
    woken.push_back(std::move(*it));
    it = waiters_.erase(it);
  }
  return woken;
}

OutputBudget::OutputBudget(std::size_t bound) : pool_(std::make_shared<OutputPool>(bound)) {}

OutputBudget::~OutputBudget() {
  // What a terminal leaves in flight (its front end dropped the output) no longer counts
  // against the others; a reader destroyed while it waited (its runtime went) waits no more.
  std::vector<std::shared_ptr<OutputPool::Waiter>> woken;
  {
    std::lock_guard lk(pool_->m_);
    std::erase_if(pool_->waiters_, [this](const auto& w) { return w->budget == this; });
    if (in_flight_ > 0) {
      in_flight_ = 0;
      --pool_->active_;
      woken = pool_->wake_locked();
    }
  }
  for (auto& w : woken) w->done->ok();
}

asio::awaitable<void> OutputBudget::take(std::size_t n) {
  {
    std::lock_guard lk(pool_->m_);
    if (pool_->waiters_.empty() || in_flight_ == 0) {
      if (pool_->fits_locked(*this, n)) {
        if (in_flight_ == 0) ++pool_->active_;
        in_flight_ += n;
        co_return;
      }
    }
  }
  // Counted in by whoever wakes it.
  co_await conn::detail::suspend<>([this, n](std::shared_ptr<conn::detail::Done<>> done) {
    std::vector<std::shared_ptr<OutputPool::Waiter>> woken;
    {
      std::lock_guard lk(pool_->m_);
      pool_->held_ = true;
      pool_->waiters_.push_back(std::make_shared<OutputPool::Waiter>(OutputPool::Waiter{this, n, std::move(done)}));
      woken = pool_->wake_locked();  // room may have come meanwhile
    }
    for (auto& w : woken) w->done->ok();
  });
}

void OutputBudget::give_back(std::size_t n) {
  std::vector<std::shared_ptr<OutputPool::Waiter>> woken;
  {
    std::lock_guard lk(pool_->m_);
    const std::size_t before = in_flight_;
    in_flight_ -= std::min(n, in_flight_);
    if (before > 0 && in_flight_ == 0) --pool_->active_;
    pool_->pace_locked(n);
    woken = pool_->wake_locked();
  }
  for (auto& w : woken) w->done->ok();
}

std::size_t OutputBudget::in_flight() {
  std::lock_guard lk(pool_->m_);
  return in_flight_;
}

std::shared_ptr<Input> InputTable::find(std::uint32_t id) const {
  std::lock_guard lk(state_->m);
  auto it = state_->inputs.find(id);
  return it == state_->inputs.end() ? nullptr : it->second;
}

std::shared_ptr<void> InputTable::add(std::uint32_t id, std::shared_ptr<Input> input) {
  {
    std::lock_guard lk(state_->m);
    state_->inputs[id] = input;
  }
  // The handle removes exactly this input: a newer terminal under the same id stays.
  struct Registration {
    Registration(std::weak_ptr<State> s, std::uint32_t i, const Input* in) : state(std::move(s)), id(i), input(in) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    std::weak_ptr<State> state;
    std::uint32_t id;
    const Input* input;
    ~Registration() {
      auto s = state.lock();
      if (!s) return;
      std::lock_guard lk(s->m);
      auto it = s->inputs.find(id);
      if (it != s->inputs.end() && it->second.get() == input) s->inputs.erase(it);
    }
  };
  return std::make_shared<Registration>(state_, id, input.get());
}

asio::awaitable<std::shared_ptr<conn::Channel>> open(Host& host, conn::Conn& conn, std::uint32_t id,
                                                      std::uint32_t cols, std::uint32_t rows,
                                                      std::shared_ptr<OutputPool> pool) {
  // Named values only inside co_await: GCC 12 mishandles temporaries there.
  const std::string type = "xterm-256color";
  const std::uint32_t width = std::max<std::uint32_t>(cols, 20), height = std::max<std::uint32_t>(rows, 5);
  std::shared_ptr<conn::Channel> channel;
  try {
    channel = co_await conn::open_first(conn, kWindow);
    co_await channel->request_pty(type, width, height);
    co_await channel->request_shell();
  } catch (const std::exception& e) {
    throw as_ssh(e);
  }
  // The reader runs where the channel's data comes in: an echo wakes no worker on its way to
  // the front end, and busy workers (other terminals, transfers) do not hold it up.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::co_spawn(channel->reader_executor(ex), read_output(host, channel, id, pool->budget(), ex), asio::detached);
  co_return channel;
}

asio::awaitable<void> read_output(Host& host, std::shared_ptr<conn::Channel> channel, std::uint32_t id,
                                  std::shared_ptr<OutputBudget> budget, asio::any_io_executor bulk) {
  if (bulk && bulk == co_await asio::this_coro::executor) bulk = {};  // already there
  std::optional<std::uint32_t> code;
  std::uint32_t window = kWindow;  // as opened
  for (;;) {
    std::optional<conn::ChannelMsg> msg;
    try {
      msg = co_await channel->read();
    } catch (...) {
      // a broken channel ends like a closed one
    }
    if (!msg) break;
    QUORVEL_ECHO_MARK_IF(id == echo_trace::echo_term.load(), ReaderWake);
    using Kind = conn::ChannelMsg::Kind;
    if (msg->kind == Kind::Data || msg->kind == Kind::ExtendedData) {
      const std::size_t n = std::max(msg->data.size(), OutputBudget::kMessageWeight);
      co_await budget->take(n);
      const auto follow = static_cast<std::uint32_t>(std::min<std::size_t>(budget->pool_bound(), kWindow));
      if (follow != window) channel->set_receive_window(window = follow);
      if (bulk && msg->data.size() >= kInlineBelow) {
        // The next message waits until this one is out: the terminal's output stays in order.
        auto emitting = asio::co_spawn(bulk, emit_data_on_worker(host, id, std::move(msg->data), n, budget),
                                       asio::use_awaitable);
        co_await std::move(emitting);
      } else {
        emit_data(host, id, msg->data, n, budget);
      }
    } else if (msg->kind == Kind::ExitStatus) {
      code = msg->exit_status;
    } else if (msg->kind == Kind::Close) {
      break;
    }
    // end of file and anything else: keep reading, an exit status may still follow
  }
  channel.reset();
  ojson payload;
  payload["id"] = id;
  payload["code"] = code ? ojson(*code) : ojson(nullptr);
  emit_quietly(host, "term-exit", std::move(payload));
}

}  // namespace quorvel::term
