// Commands whose bodies have not been written yet answer with this message.
#pragma once

#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quorvel {

inline AppError not_built(std::string_view command) {
  return AppError::msg("此功能尚未提供：" + std::string(command));
}

}  // namespace quorvel
