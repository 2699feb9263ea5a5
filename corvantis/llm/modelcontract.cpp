#include "corvantis/llm/modelcontract.hpp"

#include "corvantis/common/exceptions.hpp"

namespace corvantis::llm {

Modelcontract::~Modelcontract() = default;

std::string Modelcontract::generate(const std::string& /*prompt*/, const Json& /*options*/) const { return {}; }

std::string Modelcontract::chat(const std::vector<core::Message>& /*messages*/, const Json& /*options*/) const {
  return {};
}

}  // namespace corvantis::llm
