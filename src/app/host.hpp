// What the core needs from the front end that runs it (the desktop shell, the headless driver,
// a test recorder). Nothing in the core knows which one it is.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/keychain.hpp"

namespace quorvel {

class Host {
 public:
  virtual ~Host() = default;
  // Pushes an event to the page. Thread-safe; never blocks on the page. Payload members keep
  // the order they were written in.
  virtual void emit(std::string_view event, nlohmann::ordered_json payload) = 0;
  // Pushes terminal output like `emit`, in the same order as every other event, and runs
  // `taken` exactly once, from any thread, when the front end is done with it: the page has
  // parsed it, or it was dropped (nobody listens, the page went away). A terminal's reader
  // holds back while too much of its output is not yet taken. Never blocks on the page;
  // when it throws, `taken` never runs.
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
