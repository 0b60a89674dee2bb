// SPDX-License-Identifier: MIT
#include "logic/callwatch/MicApps.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <set>

namespace tolvex::callwatch {

std::optional<std::string> canonicalForm(const std::string& text) {
  utf8proc_uint8_t* mapped = nullptr;
  const auto length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  if (length < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(owned.get()), static_cast<std::size_t>(length));
}

std::optional<std::vector<std::string>> micApps(MicrophoneClients& clients) {
  const auto ids = clients.capturingClientIds();
  if (!ids) return std::nullopt;

  // Keys are canonical forms, so canonically equivalent identifiers meet; for
  // UTF-8 text, byte order is Unicode scalar value order.
  std::set<std::string> apps;
  for (const std::string& id : *ids) {
    if (id.empty()) continue;
    // Text that is not UTF-8 could never be sent; leaving it out keeps the
    // other applications' events flowing.
    auto canonical = canonicalForm(id);
    if (!canonical || canonical->empty()) continue;
    apps.insert(std::move(*canonical));
  }
  return std::vector<std::string>(apps.begin(), apps.end());
}

}  // namespace tolvex::callwatch
