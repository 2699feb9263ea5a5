/*
 * Supplies the Embedder destructor and a default model() that names no model.
 */
#include "corvantis/vectorstores/providers/embedder.hpp"

namespace corvantis::vectorstores::providers {

Embedder::~Embedder() = default;

std::optional<std::string> Embedder::model() const { return std::nullopt; }

}  // namespace corvantis::vectorstores::providers
