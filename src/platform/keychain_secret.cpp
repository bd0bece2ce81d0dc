// The desktop's Secret Service (through libsecret) as the generic-password store: one item per
// (service, account) pair, both kept as attributes of our own schema.
#include <libsecret/secret.h>

#include "platform/keychain.hpp"

namespace quorvel::platform {
namespace {

// Static, so the pointer stays valid for every call. The attribute names here must match those the
// methods pass, and the entry with a null name ends the list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.quorvel.Desktop.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Throws the error's text; the service being out of reach is KeychainUnavailable.
[[noreturn]] void fail(GError* error, bool writing) {
  // Copied now because the message belongs to the error, which is freed before the throw.
  std::string text = error && error->message ? error->message : "unknown Secret Service error";
  const bool unreachable = !error || error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR;
  if (error) g_error_free(error);
  // An error from the service itself is KeychainError only when writing: the same failure gives
  // KeychainUnavailable from get but KeychainError from set. D-Bus and I/O errors, or no error
  // object at all, are KeychainUnavailable either way.
  if (unreachable || !writing) throw KeychainUnavailable(text);
  throw KeychainError(text);
}

// Each method makes one blocking libsecret call and hands any GError to fail, which frees it and
// throws. The attribute arguments are name and value pairs closed by a null.
class SecretServiceKeychain final : public Keychain {
 public:
  std::optional<std::string> get(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                "account", account.c_str(), nullptr);
    // A null secret means either a failure or no such item; only the error tells them apart, so it
    // is tested first.
    if (error) fail(error, false);
    if (!secret) return std::nullopt;
    std::string out(secret);
    // The string came from libsecret and goes back through its own free function, after the copy
    // was taken.
    secret_password_free(secret);
    return out;
  }

  void set(const std::string& service, const std::string& account, const std::string& secret) override {
    GError* error = nullptr;
    const std::string label = service + " (" + account + ")";
    // An item with the same attributes is replaced. The label is only what the user sees in a
    // keyring manager; lookups go by the attributes.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             nullptr, &error, "service", service.c_str(), "account",
                                             account.c_str(), nullptr);
    if (error || !ok) fail(error, true);
  }

  void remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    // The returned flag is ignored because it is also false when nothing matched, which is no
    // error here.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    if (error) fail(error, false);
  }
};

}  // namespace

std::unique_ptr<Keychain> system_keychain() { return std::make_unique<SecretServiceKeychain>(); }

}  // namespace quorvel::platform
