// SPDX-License-Identifier: MIT
#pragma once
// The protocol's JSON Schema (docs/protocol.schema.json) applied to the lines
// the tests read from the real programs, so the programs and the schema
// cannot drift apart. Honours the keywords the schema uses ($ref to $defs,
// oneOf, type, const, enum, required, properties, additionalProperties: false,
// items); a schema with any other keyword is refused, so a keyword added there
// is never silently skipped here.
#include <string>

namespace tolvex::test {

// Empty when line is one JSON value valid against the schema's definition
// named definition ("captureEvent", "callwatchEvent", "command"); otherwise
// what is wrong with it.
std::string protocolViolation(const std::string& line, const std::string& definition);

}  // namespace tolvex::test
