#include "term/term.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/host.hpp"
#include "conn/completion.hpp"
#include "error/app_error.hpp"
#include "util/base64.hpp"

namespace quorvel::term {

namespace asio = boost::asio;
using ojson = nlohmann::ordered_json;

namespace {

// Library failures other than our own error still reach the page as SSH failures.
AppError as_ssh(const std::exception& e) {
  if (auto* err = dynamic_cast<const AppError*>(&e)) return *err;
  return AppError::ssh(e.what());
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
  bool start = false;
  {
    std::lock_guard lk(m_);
    queue_.emplace_back(std::move(data), std::move(reply));
    start = !std::exchange(draining_, true);
  }
  if (start) asio::co_spawn(ex, [self = shared_from_this()] { return self->drain(); }, asio::detached);
}

asio::awaitable<void> Input::drain() {
  for (;;) {
    std::pair<std::string, Reply> next;
    {
      std::lock_guard lk(m_);
      if (queue_.empty()) {
        draining_ = false;
        co_return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    Outcome out{true, nullptr};
    try {
      if (!next.first.empty()) co_await channel_->write(next.first);
    } catch (const std::exception& e) {
      out = {false, as_ssh(e).to_json()};
    }
    next.second(std::move(out));
  }
}

struct OutputBudget::Waiter {
  std::shared_ptr<conn::detail::Done<>> done;
};

asio::awaitable<void> OutputBudget::take(std::size_t n) {
  for (;;) {
    {
      std::lock_guard lk(m_);
      if (in_flight_ < bound_) {
        in_flight_ += n;
        co_return;
      }
    }
    co_await conn::detail::suspend<>([this](std::shared_ptr<conn::detail::Done<>> done) {
      std::unique_lock lk(m_);
      if (in_flight_ < bound_) {
        lk.unlock();
        done->ok();
        return;
      }
      waiter_ = std::make_shared<Waiter>(Waiter{std::move(done)});
    });
  }
}

void OutputBudget::give_back(std::size_t n) {
  std::shared_ptr<Waiter> wake;
  {
    std::lock_guard lk(m_);
    in_flight_ -= std::min(n, in_flight_);
    if (in_flight_ < bound_) wake = std::move(waiter_);
  }
  if (wake) wake->done->ok();
}

std::size_t OutputBudget::in_flight() {
  std::lock_guard lk(m_);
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
                                                      std::uint32_t cols, std::uint32_t rows) {
  // Named values only inside co_await: GCC 12 mishandles temporaries there.
  const std::string type = "xterm-256color";
  const std::uint32_t width = std::max<std::uint32_t>(cols, 20), height = std::max<std::uint32_t>(rows, 5);
  std::shared_ptr<conn::Channel> channel;
  try {
    channel = co_await conn.open_channel();
    co_await channel->request_pty(type, width, height);
    co_await channel->request_shell();
  } catch (const std::exception& e) {
    throw as_ssh(e);
  }
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, read_output(host, channel, id), asio::detached);
  co_return channel;
}

asio::awaitable<void> read_output(Host& host, std::shared_ptr<conn::Channel> channel, std::uint32_t id,
                                  std::shared_ptr<OutputBudget> budget) {
  std::optional<std::uint32_t> code;
  for (;;) {
    std::optional<conn::ChannelMsg> msg;
    try {
      msg = co_await channel->read();
    } catch (...) {
      // a broken channel ends like a closed one
    }
    if (!msg) break;
    using Kind = conn::ChannelMsg::Kind;
    if (msg->kind == Kind::Data || msg->kind == Kind::ExtendedData) {
      const std::size_t n = msg->data.size();
      co_await budget->take(n);
      ojson payload;
      payload["id"] = id;
      payload["data"] = base64::encode(msg->data);
      try {
        host.emit_output("term-data", std::move(payload), [budget, n] { budget->give_back(n); });
      } catch (...) {
        budget->give_back(n);  // not emitted: nothing will be taken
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
