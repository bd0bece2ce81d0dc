// What the core needs from the front end that runs it (the desktop shell, the headless driver,
// a test recorder). Nothing in the core knows which one it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/keychain.hpp"

namespace quorvel {

// The order an event keeps in a front end: a terminal's events ("term-data", "term-exit")
// among that terminal's, every other event among all the others.
inline std::int64_t event_source(std::string_view event, const nlohmann::ordered_json& payload) {
  if (event.starts_with("term-")) {
    auto id = payload.find("id");
    if (id != payload.end() && id->is_number_unsigned()) return id->get<std::int64_t>();
  }
  return -1;
}

// What an event weighs in that order: the bytes of terminal output it carries.
inline std::size_t event_bytes(const nlohmann::ordered_json& payload) {
  auto data = payload.find("data");
  return data != payload.end() && data->is_string() ? data->get_ref<const std::string&>().size() : 0;
}

// How much a front end hands the page in one go: enough that a streaming terminal is not held
// back by the calls, little enough that what follows in the next call is soon there.
inline constexpr std::size_t kEventBatchBytes = 256 * 1024;

class Host {
 public:
  virtual ~Host() = default;
  // Pushes an event to the page. Thread-safe; never blocks on the page. Payload members keep
  // the order they were written in.
  virtual void emit(std::string_view event, nlohmann::ordered_json payload) = 0;
  // Pushes terminal output like `emit`, and runs `taken` exactly once, from any thread, when
  // the front end is done with it: the page has parsed it, or it was dropped (nobody listens,
  // the page went away). A terminal's reader holds back while too much of its output is not
  // yet taken. Never blocks on the page; when it throws, `taken` never runs.
  //
  // Order: a front end hands each terminal's events to the page in the order they came, and
  // every other event in order among themselves (see event_source); across terminals it serves
  // them fairly by size (FairQueue), so that one terminal's echo does not wait behind the
  // megabytes that others have queued.
  virtual void emit_output(std::string_view event, nlohmann::ordered_json payload,
                           std::function<void()> taken) = 0;
  // Opens the URL with the desktop's default handler. Throws AppError.
  virtual void open_url(const std::string& url) = 0;
  // Brings the window "main" to the front; nothing when there is none.
  virtual void focus_main_window() = 0;
  // The application's configuration folder, or nothing when it cannot be determined.
  virtual std::optional<std::filesystem::path> config_dir() = 0;
  virtual platform::Keychain& keychain() = 0;
};

}  // namespace quorvel
