/*
 * Answers which applications are capturing input and which devices have input streams, by reading
 * properties of the audio object model. Both answers start from objectList on the system object,
 * then ask each listed object in turn. An object whose own query fails is skipped, so one that
 * vanishes midway does not spoil the rest.
 */
#include "logic/callwatch/AudioObjectQueries.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include "logic/callwatch/AudioProperties.h"

namespace tolvex::callwatch {

AudioObjectID systemObject = 0;

namespace {

AudioPropertyAddress globalAddress(AudioPropertySelector selector) { return {selector, globalScope, mainElement}; }

// A failed read counts as not capturing.
bool isRunningInput(AudioObjectModel& model, AudioObjectID process) {
  std::uint32_t running = 0;
  std::uint32_t size = sizeof running;
  const Status status = model.propertyData(process, globalAddress(isRunningInputSelector), size, &running);
  return status == audio_status::ok && running != 0;
}

std::optional<std::string> bundleId(AudioObjectModel& model, AudioObjectID process) {
  PropertyString text;
  std::uint32_t size = sizeof text;
  const Status status = model.propertyData(process, globalAddress(bundleIdSelector), size, &text);
  if (status != audio_status::ok || !text) return std::nullopt;
  return *text;  // the handle releases the model's copy on the way out
}

}  // namespace

// Composes without compatibility folding: "e" followed by U+0301 (bytes 65 CC 81) becomes the
// single character C3 A9. The length is passed explicitly, so a zero byte inside the text does not
// end it.
std::optional<std::string> canonicalForm(const std::string& text) {
  utf8proc_uint8_t* mapped = nullptr;
  const auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                   static_cast<utf8proc_ssize_t>(text.size()), &mapped,
                                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // Takes ownership before the length is checked, so both returns free what utf8proc allocated
  // with malloc; freeing null after an error does nothing.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  if (length < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(owned.get()), static_cast<std::size_t>(length));
}

std::optional<std::vector<AudioObjectID>> objectList(AudioObjectModel& model, AudioObjectID object,
                                                     AudioPropertySelector selector) {
  const AudioPropertyAddress address = globalAddress(selector);
  std::uint32_t size = 0;
  if (model.propertyDataSize(object, address, size) != audio_status::ok) return std::nullopt;

  // The division drops a partial identifier at the end: with 4-byte identifiers, a size of 14
  // announces 3 and the read offers 12 bytes.
  const std::size_t announced = size / sizeof(AudioObjectID);
  std::vector<AudioObjectID> ids(announced, 0);
  // Goes in as the room in the buffer and comes back as the bytes filled. If 5 identifiers of 4
  // bytes were announced and 12 bytes come back, 3 are kept; without the cut the zeros from the
  // initial fill would pass as objects.
  std::uint32_t written = static_cast<std::uint32_t>(announced * sizeof(AudioObjectID));
  if (model.propertyData(object, address, written, ids.data()) != audio_status::ok) return std::nullopt;

  // A list that shrank in between comes back shorter; one that grew was cut to the buffer.
  ids.resize(std::min(announced, written / sizeof(AudioObjectID)));
  return ids;
}

// An empty list means that no identifiable application is capturing; only an unreadable process
// list gives an absent result.
std::optional<std::vector<std::string>> micApps(AudioObjectModel& model) {
  const auto processes = objectList(model, systemObject, processObjectListSelector);
  if (!processes) return std::nullopt;

  // Keys are canonical forms, so canonically equivalent identifiers meet; for
  // UTF-8 text, byte order is Unicode scalar value order.
  std::set<std::string> apps;
  for (const AudioObjectID process : *processes) {
    // Asked first, so identifiers are fetched only for processes that are capturing.
    if (!isRunningInput(model, process)) continue;
    const auto id = bundleId(model, process);
    if (!id || id->empty()) continue;
    // Text that is not UTF-8 could never be sent; leaving it out keeps the
    // other applications' events flowing.
    auto canonical = canonicalForm(*id);
    if (!canonical || canonical->empty()) continue;
    // Several processes of one application share an identifier and leave one entry.
    apps.insert(std::move(*canonical));
  }
  return std::vector<std::string>(apps.begin(), apps.end());
}

// Unlike micApps, a failed list read looks the same here as having no input devices.
std::vector<AudioObjectID> inputDevices(AudioObjectModel& model) {
  std::vector<AudioObjectID> kept;
  const auto devices = objectList(model, systemObject, devicesSelector);
  if (!devices) return kept;
  for (const AudioObjectID device : *devices) {
    std::uint32_t size = 0;
    // The size alone tells whether there are input streams, so the streams themselves are never
    // read. An output-only device reports 0 bytes in the input scope and is left out.
    const Status status = model.propertyDataSize(device, {streamsSelector, inputScope, mainElement}, size);
    if (status == audio_status::ok && size > 0) kept.push_back(device);
  }
  return kept;
}

}  // namespace tolvex::callwatch
