#include "conn/log.hpp"

namespace quorvel::conn {

namespace {
LogSink& sink() {
  static LogSink s;
  return s;
}
}  // namespace

void set_log_sink(LogSink s) { sink() = std::move(s); }

void log(LogLevel level, std::string_view target, std::string_view message) {
  if (auto& s = sink()) s(level, target, message);
}

}  // namespace quorvel::conn
