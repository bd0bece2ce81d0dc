// The one error type of the core. Every command ends in a result or an AppError; inside the
// core an AppError travels as an exception through coroutines and is turned into the page's
// error reply by the dispatcher.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace quorvel {

class AppError : public std::exception {
 public:
  // Order matters: it is the order of the variants the page knows about.
  enum class Kind { Msg, SignedOut, PasswordChange, Http, Io, Ssh, Sftp };

  static AppError msg(std::string_view text) { return {Kind::Msg, std::string(text)}; }
  static AppError signed_out() { return {Kind::SignedOut, {}}; }
  static AppError password_change() { return {Kind::PasswordChange, {}}; }
  // `text` is the wrapped library's own description of the failure.
  static AppError http(std::string text) { return {Kind::Http, std::move(text)}; }
  static AppError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static AppError ssh(std::string text) { return {Kind::Ssh, std::move(text)}; }
  static AppError sftp(std::string text) { return {Kind::Sftp, std::move(text)}; }
  // An operating-system failure: "<description> (os error N)".
  static AppError os(int err);
  static AppError os(const std::error_code& ec);

  Kind kind() const noexcept { return kind_; }
  // The payload: the message of Msg, the wrapped failure's text otherwise (empty for the codes).
  const std::string& detail() const noexcept { return detail_; }
  // The text a person reads ("网络错误：…", "SSH：…", …).
  std::string display() const;
  // What the page receives: "SIGNED_OUT", "PASSWORD_CHANGE" or the display text, as a JSON string.
  nlohmann::ordered_json to_json() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  AppError(Kind kind, std::string detail);
  Kind kind_;
  std::string detail_;
  std::string what_;
};

// The text of an operating-system error number as the page shows it.
std::string os_error_text(int err);

}  // namespace quorvel
