/*
 * Puts log lines around the ChatXAI call: do_invoke logs the size of the request, times the base
 * class call, then logs either figures about the reply or the failure, which it passes on. The
 * reply is returned unaltered.
 */
#include "corvantis/clients/grok_chatxai_logging.hpp"

#include <chrono>

#include "corvantis/common/logging.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::llm {
namespace {
// Created on first use, so it does not depend on the order in which static objects of other files
// are set up.
const core::Logger& logger() {
  static const core::Logger l = core::get_logger("corvantis.llm.grok_chatxai_logging");
  return l;
}
// The steady clock is immune to changes of the system time; the cast truncates, so 1.9 ms is
// logged as 1.
long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

LoggingChatXAI::LoggingChatXAI(core::ChatOpenAIOptions options) : core::ChatXAI(std::move(options)) {
  logger()->info("LoggingChatXAI initialized: model={} base_url={}", model(), core::mask_url_userinfo(base_url()));
}

LoggingChatXAI::~LoggingChatXAI() = default;

core::AIMessage LoggingChatXAI::do_invoke(const std::vector<core::Message>& messages,
                                          const core::InvokeOptions& options) const {
  const size_t tools = options.tools.is_array() ? options.tools.size() : 0;
  logger()->info("LoggingChatXAI request: model={} messages={} tools={}", model(), messages.size(), tools);
  const auto start = std::chrono::steady_clock::now();
  try {
    core::AIMessage reply = core::ChatXAI::do_invoke(messages, options);
    logger()->info("LoggingChatXAI response: model={} time_ms={} tool_calls={} content_chars={}", model(),
                   ms_since(start), reply.tool_calls.size(), core::utf8_length(reply.text()));
    return reply;
  } catch (const std::exception& e) {
    // Must come before the error line, so that a cancelled call leaves without being logged as a
    // failure.
    utils::rethrow_if_cancelled(std::current_exception());
    logger()->error("LoggingChatXAI request failed: model={} time_ms={} error={}", model(), ms_since(start),
                    e.what());
    // A bare throw keeps the exception's own class; "throw e" would cut it down to std::exception.
    throw;
  }
}

}  // namespace corvantis::llm
