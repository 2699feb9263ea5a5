#pragma once
#include <nlohmann/json.hpp>

namespace corvantis {
// The plain value type: metadata, filters, identities, run configurations, tool arguments,
// settings and everything exchanged with services. Insertion order of keys is kept.
using Json = nlohmann::ordered_json;
}  // namespace corvantis
