// The diagnostics facade of the connection code: records go to the installed sink, or nowhere.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvel::conn {

enum class LogLevel { Error, Warn, Info, Debug };
using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view message)>;

// Installs `sink` (empty: none). Not synchronised with concurrent records: set it at start-up.
void set_log_sink(LogSink sink);
void log(LogLevel level, std::string_view target, std::string_view message);

}  // namespace quorvel::conn
