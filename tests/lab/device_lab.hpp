// The device lab for tests and benchmarks: OpenSSH sshd devices, the TLS WebSocket gateway and
// (once it is there) the test portal with device routes, all on 127.0.0.1, started by the
// constructor and torn down by the destructor. See tests/fixtures/lab/lab.py.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/records.hpp"
#include "lab/fixture_process.hpp"

namespace quorvel::lab {

class DeviceLab {
 public:
  // Starts the lab; throws std::runtime_error when it cannot.
  DeviceLab();
  DeviceLab(const DeviceLab&) = delete;
  DeviceLab& operator=(const DeviceLab&) = delete;

  // Everything lab.py printed (ports, paths, keys, CA texts).
  const nlohmann::json& info() const { return info_; }
  std::string user() const { return info_["user"]; }
  int sshd_port(const std::string& device = "mac") const { return info_["sshd"][device]; }
  std::string sshd_log(const std::string& device = "mac") const { return info_["sshd_log"][device]; }
  std::vector<std::string> host_keys() const { return info_["host_keys"]; }
  std::string gateway_url() const { return info_["gateway"]; }
  std::string ca_pem() const { return info_["ca_pem"]; }

  // An OpenSSH user certificate for `public_text` by the lab's user CA (or, with
  // other_ca, by a CA the devices do not trust); `validity` is an ssh-keygen -V argument.
  std::string sign(const std::string& public_text, const std::string& validity = "-1m:+1h",
                   bool other_ca = false) const;

  // A complete grant for `public_text`, as the portal would give it, for the device "mac"
  // (ticket "lab-ticket") or "pwchange" (ticket "lab-pwchange").
  api::Session grant(const std::string& public_text, const std::string& device = "mac",
                     const std::string& validity = "-1m:+1h") const;

  // The gateway's counters (connections, upgrades, rejected, client_frames, max_client_frame,
  // closes_received, last_target).
  nlohmann::json gateway_stats() const;

  // Makes the gateway hold back (or pass on again) everything the devices send.
  void freeze_gateway(bool frozen) const;

  // Drops every tunnel's TCP connection at the gateway, as a broken network would; how many.
  int cut_tunnels() const;

  // An OpenSSH ProxyCommand that reaches `device`'s sshd through the gateway.
  std::string proxy_command(const std::string& device = "mac") const;

  // Makes the password-change device ready (creates its flag file) or not.
  void set_password_changed(bool changed) const;

  // Holds each SFTP session of the device "paced" to at most `bytes_per_second` each way
  // (those open now, and those opened later), or with 0 lets them go at full speed again.
  void pace(std::uint64_t bytes_per_second) const;

  // The test portal's port, or 0 when the portal is not part of this lab.
  int portal_port() const { return info_.contains("portal") ? info_["portal"]["port"].get<int>() : 0; }

 private:
  std::string gateway_;      // the gateway program lab.py starts
  FixtureProcess process_;  // lab.py stops when its input ends
  nlohmann::json info_;
};

// Runs `argv` and waits; its exit status, and its standard output in `out` when given.
int run_command(const std::vector<std::string>& argv, std::string* out = nullptr);

// What process `pid` (of a lab device: they run on this machine) has written so far, in bytes;
// nothing once it is gone.
std::optional<std::uint64_t> bytes_written(int pid);

// Waits until `pid` has written something and then stopped writing for a while (whatever reads
// its output holds it back); what it has written by then, or nothing when it never stopped
// within `limit`.
std::optional<std::uint64_t> written_when_stalled(int pid, std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace quorvel::lab
