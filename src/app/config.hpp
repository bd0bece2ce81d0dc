// Fixed facts of the application. The build reads them from here too (desktop entry, package).
#pragma once

namespace quorvel::config {

inline constexpr const char* kProductName = "Tressik Mac";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kIdentifier = "cloud.quorvel.desktop";
inline constexpr const char* kDescription = "Quorvel desktop app: terminal and files on leased Macs";
// The service's own portal, used while no address is stored.
inline constexpr const char* kDefaultPortal = "https://quorvel.cloud";

}  // namespace quorvel::config
