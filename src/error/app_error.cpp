#include "error/app_error.hpp"

#include <cstring>

namespace quorvel {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

AppError AppError::os(int err) { return io(os_error_text(err)); }

AppError AppError::os(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os(ec.value());
  return io(ec.message());
}

AppError::AppError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {
  what_ = display();
}

std::string AppError::display() const {
  switch (kind_) {
    case Kind::Msg: return detail_;
    case Kind::SignedOut: return "登录已失效，请重新登录";
    case Kind::PasswordChange: return "首次登录须先修改密码";
    case Kind::Http: return "网络错误：" + detail_;
    case Kind::Io: return detail_;
    case Kind::Ssh: return "SSH：" + detail_;
    case Kind::Sftp: return "文件操作失败：" + detail_;
  }
  return detail_;
}

nlohmann::ordered_json AppError::to_json() const {
  switch (kind_) {
    case Kind::SignedOut: return "SIGNED_OUT";
    case Kind::PasswordChange: return "PASSWORD_CHANGE";
    default: return display();
  }
}

}  // namespace quorvel
