#pragma once
// Scrubbing of API keys from errors that leave the LLM layer. Part of the platform layer, so the
// model factories can use it without loading the LLM interface library.
#include <exception>
#include <string>

#include "corvantis/common/export.hpp"

namespace corvantis::llm {

// Keeps API keys out of error texts that leave the LLM layer. Returns `error` itself when its
// text (and that of its causes) does not contain `secret`; otherwise an error of the same class
// where the class is one of the package's errors (std::runtime_error or the package's base
// error otherwise) whose text has every occurrence of the secret replaced by "***". Causes that
// carry the secret are scrubbed the same way. The secret is found as core::redact_secrets finds
// it (corvantis/common/redaction.hpp); this unit only walks the error and its causes.
CORVANTIS_API std::exception_ptr scrub_secret(std::exception_ptr error, const std::string& secret);

}  // namespace corvantis::llm
