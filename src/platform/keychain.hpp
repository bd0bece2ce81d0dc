// Generic-password store by (service, account). Calls block; run them on the blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvel::platform {

// The store's own description of what went wrong.
class KeychainError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The store itself cannot be reached or refuses the item (rather than failing to write it).
class KeychainUnavailable : public KeychainError {
 public:
  using KeychainError::KeychainError;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Nothing when no item exists.
  virtual std::optional<std::string> get(const std::string& service, const std::string& account) = 0;
  virtual void set(const std::string& service, const std::string& account, const std::string& secret) = 0;
  // Removing a missing item is not an error.
  virtual void remove(const std::string& service, const std::string& account) = 0;
};

// Kept in memory only: tests and the headless driver.
std::unique_ptr<Keychain> memory_keychain();
// The desktop's Secret Service.
std::unique_ptr<Keychain> system_keychain();

}  // namespace quorvel::platform
