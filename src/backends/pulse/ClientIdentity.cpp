// SPDX-License-Identifier: MIT
#include "backends/pulse/ClientIdentity.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <vector>

namespace tolvex::pulse {

namespace {

constexpr std::string_view kPortalAppId = "pipewire.access.portal.app_id";
constexpr std::string_view kApplicationId = "application.id";
constexpr std::string_view kProcessId = "application.process.id";
constexpr std::string_view kMachineId = "application.process.machine_id";
constexpr std::string_view kBinary = "application.process.binary";

// Linux never hands out pids above 2^22.
constexpr long kPidMax = 4194304;

std::optional<std::string> nonEmpty(const Properties& properties, std::string_view key) {
  auto it = properties.find(std::string(key));
  if (it == properties.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// systemd escapes a unit name's special bytes as \xNN (a '-' inside an app id is \x2d).
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      unsigned value = 0;
      const auto* first = text.data() + i + 2;
      auto [end, error] = std::from_chars(first, first + 2, value, 16);
      if (error != std::errc() || end != first + 2) return std::nullopt;
      out.push_back(static_cast<char>(value));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string> systemdIdentity(const Properties& properties, const HostFiles& host) {
  const auto pidText = nonEmpty(properties, kProcessId);
  if (!pidText) return std::nullopt;
  const auto pid = parsePid(*pidText);
  if (!pid) return std::nullopt;
  // A pid from another machine names some unrelated local process.
  if (const auto theirs = nonEmpty(properties, kMachineId)) {
    const auto ours = readFile(host.machineIdPath);
    if (!ours || trimmed(*ours) != *theirs) return std::nullopt;
  }
  // The path is built from the parsed number, never from the server's text.
  const std::string process = host.procRoot + "/" + std::to_string(*pid);
  // A pid seen from inside a sandbox's own pid namespace names some other
  // process here: when the client named its binary, the process must match it.
  if (const auto binary = nonEmpty(properties, kBinary)) {
    const auto comm = readFile(process + "/comm");
    if (!comm) return std::nullopt;
    // The kernel keeps the first 15 bytes of the executable's name.
    if (trimmed(*comm) != binary->substr(0, 15)) return std::nullopt;
  }
  const auto cgroup = readFile(process + "/cgroup");
  if (!cgroup) return std::nullopt;
  return appIdOfCgroup(*cgroup);
}

}  // namespace

std::optional<long> parsePid(std::string_view text) {
  if (text.empty() || text.size() > 7) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long pid = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (pid <= 0 || pid > kPidMax) return std::nullopt;
  return pid;
}

std::optional<std::string> appIdOfUnit(std::string_view unit) {
  constexpr std::string_view prefix = "app-";
  if (unit.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest;
  if (endsWith(unit, ".scope")) {
    rest = unit.substr(prefix.size(), unit.size() - prefix.size() - 6);
    // [<launcher>-]<id>-<random>: the random part follows the last dash.
    const auto dash = rest.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    rest = rest.substr(0, dash);
  } else if (endsWith(unit, ".service")) {
    rest = unit.substr(prefix.size(), unit.size() - prefix.size() - 8);
    rest = rest.substr(0, rest.find('@'));  // [<launcher>-]<id>[@<random>]
  } else if (endsWith(unit, ".slice")) {
    // A dash in a slice name is nesting: the leaf is the id.
    rest = unit.substr(prefix.size(), unit.size() - prefix.size() - 6);
    const auto dash = rest.rfind('-');
    if (dash != std::string_view::npos) rest = rest.substr(dash + 1);
  } else {
    return std::nullopt;
  }
  // An id carries its own dashes escaped, so a raw dash here ends the launcher's name.
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) rest = rest.substr(dash + 1);
  auto id = unescape(rest);
  if (!id || id->empty()) return std::nullopt;
  return id;
}

std::optional<std::string> appIdOfCgroup(std::string_view cgroupText) {
  std::istringstream lines{std::string(cgroupText)};
  std::string line;
  std::optional<std::string> found;
  while (std::getline(lines, line)) {
    // hierarchy-id:controllers:path; the unified hierarchy (0::) is the one systemd names apps in.
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string path = line.substr(second + 1);
    std::vector<std::string> parts;
    std::istringstream components(path);
    for (std::string part; std::getline(components, part, '/');) {
      if (!part.empty()) parts.push_back(part);
    }
    // The innermost app unit names the app the process was started as.
    for (std::size_t i = parts.size(); i-- > 0;) {
      if (auto id = appIdOfUnit(parts[i])) {
        if (line.rfind("0::", 0) == 0) return id;
        if (!found) found = std::move(id);
        break;
      }
    }
  }
  return found;
}

std::optional<std::string> clientIdentity(const Properties& properties, const HostFiles& host) {
  if (auto id = nonEmpty(properties, kPortalAppId)) return id;
  if (auto id = nonEmpty(properties, kApplicationId)) return id;
  if (auto id = systemdIdentity(properties, host)) return id;
  return nonEmpty(properties, kBinary);
}

}  // namespace tolvex::pulse
