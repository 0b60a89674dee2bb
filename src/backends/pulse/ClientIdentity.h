// SPDX-License-Identifier: MIT
#pragma once
// The application identifier of a sound-server client, as the call watch
// reports it. In this order, the first non-empty one wins:
//   1. "pipewire.access.portal.app_id": the sandbox (Flatpak) app id that
//      PipeWire's pulse server records from the portal; the client cannot set
//      it itself. PulseAudio 16 records no sandbox id.
//   2. "application.id": what the client says it is.
//   3. The app id in the name of the systemd unit the client's process runs in
//      (app-[<launcher>-]<id>-<random>.scope, app-[<launcher>-]<id>[@<random>].service,
//      app-<id>.slice), read from /proc/<application.process.id>/cgroup. Only
//      for a pid that is a plain positive decimal number, of a client on this
//      machine (its machine id, when it sends one, is ours), whose process
//      here runs the binary the client names (/proc/<pid>/comm), if it names
//      one: a pid from a sandbox's own pid namespace names another process.
//   4. "application.process.binary".
// No libpulse types here: the properties come in as a plain map.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::pulse {

using Properties = std::map<std::string, std::string>;

// Where the systemd lookup reads from; tests point it at a fake /proc and machine id.
struct HostFiles {
  std::string procRoot = "/proc";
  std::string machineIdPath = "/etc/machine-id";
};

std::optional<std::string> clientIdentity(const Properties& properties, const HostFiles& host = {});

// The pid in text when it is a positive decimal number a process can have
// (digits only, no sign, no spaces); nothing otherwise.
std::optional<long> parsePid(std::string_view text);

// The app id of a systemd unit name such as "app-gnome-org.gnome.Terminal-1234.scope";
// nothing when the name is not an app unit.
std::optional<std::string> appIdOfUnit(std::string_view unit);

// The app id of the innermost app unit in a /proc/<pid>/cgroup text.
std::optional<std::string> appIdOfCgroup(std::string_view cgroupText);

}  // namespace tolvex::pulse
