#include "util/event_text.hpp"

namespace quorvel {

namespace {

using ojson = nlohmann::ordered_json;

void write(std::string& out, const ojson& j) {
  // What dump() does, into `out` in place of a string of its own.
  nlohmann::detail::serializer<ojson> s(nlohmann::detail::output_adapter<char>(out), ' ',
                                        nlohmann::json::error_handler_t::replace);
  s.dump(j, false, false, 0);
}

}  // namespace

void EventText::reserve(std::size_t events, std::size_t bytes) {
  text_.reserve(text_.size() + bytes + events * kAround + 2);
}

void EventText::add(std::string_view name, const ojson& payload) {
  text_ += text_.empty() ? '[' : ',';
  write(text_, ojson(std::string(name)));
  text_ += ',';
  write(text_, payload);
}

std::string EventText::finish() && {
  if (text_.empty()) text_ = '[';
  text_ += ']';
  return std::move(text_);
}

}  // namespace quorvel
