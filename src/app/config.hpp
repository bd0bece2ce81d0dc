// Fixed facts of the application.
#pragma once

namespace quorvel::config {

inline constexpr const char* kProductName = "Tressik Mac";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kIdentifier = "cloud.quorvel.desktop";
// The service's own portal, used while no address is stored.
inline constexpr const char* kDefaultPortal = "https://quorvel.cloud";

}  // namespace quorvel::config
