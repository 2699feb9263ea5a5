#pragma once
// The interface every LLM service wrapper implements, local or remote: text generation from one
// prompt, and one chat turn over a conversation history. It is not the ChatModel interface the
// factories hand out; the system's agents and pipes use ChatModel.
//
//   class MyModel : public corvantis::llm::Modelcontract {
//     std::string generate(const std::string& prompt, const Json& options) const override;
//     std::string chat(const std::vector<core::Message>& messages, const Json& options) const override;
//   };
//
// `options` holds further named options (generation or chat parameters); the interface accepts
// any mapping and interprets none of them.
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/core/messages.hpp"
#include "corvantis/net/http.hpp"

namespace corvantis::llm {

class CORVANTIS_API Modelcontract {
 public:
  virtual ~Modelcontract();

  // The generated text for one prompt. The interface's own body (reachable only by an explicit
  // call from an implementation) does nothing and returns the empty text.
  virtual std::string generate(const std::string& prompt, const Json& options) const = 0;

  // The model's reply text for a conversation history. The interface's own body does nothing
  // and returns the empty text.
  virtual std::string chat(const std::vector<core::Message>& messages, const Json& options) const = 0;

 protected:
  Modelcontract() = default;
  Modelcontract(const Modelcontract&) = default;
  Modelcontract& operator=(const Modelcontract&) = default;
};

// The text with the userinfo of every URL in it masked ("scheme://user:***@host/..."), for log
// lines and error texts that may quote a service address.
using core::mask_urls_in_text;

}  // namespace corvantis::llm
