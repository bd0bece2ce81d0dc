// A Host for tests: records events and opened URLs, keeps secrets in memory, and uses a
// configuration folder of the test's choosing.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/host.hpp"
#include "platform/keychain.hpp"
#include "util/runtime.hpp"

namespace quorvel::testing {

class RecordingHost : public Host {
 public:
  explicit RecordingHost(std::optional<std::filesystem::path> dir = std::nullopt)
      : dir_(std::move(dir)), keychain_(platform::memory_keychain()) {}

  void emit(std::string_view event, nlohmann::ordered_json payload) override {
    std::lock_guard lk(m_);
    events_.emplace_back(std::string(event), std::move(payload));
  }
  // Terminal output is recorded like any event and taken at once, unless the test holds that
  // terminal's output back (a page that has not parsed it yet).
  void emit_output(std::string_view event, nlohmann::ordered_json payload,
                   std::function<void()> taken) override {
    {
      std::lock_guard lk(m_);
      std::uint32_t id = payload.value("id", 0u);
      events_.emplace_back(std::string(event), std::move(payload));
      if (held_ids_.contains(id)) {
        held_[id].push_back(std::move(taken));
        return;
      }
    }
    taken();
  }
  // While held, terminal `id`'s output stays in flight until released.
  void hold_output(std::uint32_t id, bool hold) {
    std::lock_guard lk(m_);
    if (hold)
      held_ids_.insert(id);
    else
      held_ids_.erase(id);
  }
  // Takes the output of terminal `id` held so far; returns how many events that was.
  std::size_t release_output(std::uint32_t id) {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lk(m_);
      held.swap(held_[id]);
    }
    for (auto& t : held) t();
    return held.size();
  }
  void open_url(const std::string& url) override {
    std::lock_guard lk(m_);
    urls_.push_back(url);
  }
  void focus_main_window() override { ++focused_; }
  std::optional<std::filesystem::path> config_dir() override { return dir_; }
  platform::Keychain& keychain() override { return *keychain_; }

  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() {
    std::lock_guard lk(m_);
    return events_;
  }
  std::vector<std::string> urls() {
    std::lock_guard lk(m_);
    return urls_;
  }
  int focused() const { return focused_; }
  void set_config_dir(std::optional<std::filesystem::path> dir) { dir_ = std::move(dir); }

 private:
  std::mutex m_;
  std::optional<std::filesystem::path> dir_;
  std::unique_ptr<platform::Keychain> keychain_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
  std::vector<std::string> urls_;
  std::set<std::uint32_t> held_ids_;
  std::map<std::uint32_t, std::vector<std::function<void()>>> held_;
  std::atomic<int> focused_{0};
};

// Runs a coroutine on the runtime and waits for its result (rethrowing its exception).
template <class T>
T run_sync(Runtime& rt, awaitable<T> op) {
  return boost::asio::co_spawn(rt.executor(), std::move(op), boost::asio::use_future).get();
}

}  // namespace quorvel::testing
