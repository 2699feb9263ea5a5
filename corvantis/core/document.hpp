#pragma once
// One stored text item: exchanged by the memory tiers, the caching layer, the vector-store
// providers, the memory digest and context assembly.
#include <optional>
#include <string>

#include "corvantis/common/json.hpp"

namespace corvantis::core {

struct Document {
  std::string page_content;
  Json metadata = Json::object();  // a MemoryMetadata mapping
  std::optional<std::string> id = std::nullopt;

  bool operator==(const Document&) const = default;
};

}  // namespace corvantis::core
