// The text under which a front end hands a batch of events to the page: one JSON array of event
// name and payload in turn, ["term-data",{"id":1,"data":"…"},"term-exit",{…}]. Each payload is
// written straight into the batch's text, and the text is sized once for the whole batch, so a
// batch of terminal output exists in this process as its payloads and then as this one text:
// no copy per event, and no doubling as the text grows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel {

class EventText {
 public:
  // Makes room for `events` more events whose payloads carry `bytes` bytes of strings in all
  // (terminal output: its base64 text), besides what each event adds around them.
  void reserve(std::size_t events, std::size_t bytes);
  void add(std::string_view name, const nlohmann::ordered_json& payload);
  bool empty() const { return text_.empty(); }
  // How much the text can hold before it has to grow.
  std::size_t capacity() const { return text_.capacity(); }
  // The closed array ("[]" when nothing was added).
  std::string finish() &&;

  // What an event adds besides its payload's strings, as reserved: the name, the members'
  // names and the punctuation of a terminal's output event.
  static constexpr std::size_t kAround = 64;

 private:
  std::string text_;
};

}  // namespace quorvel
