#pragma once
// safe_call: runs a function of no arguments and, when it fails with an ordinary error, writes
// one error line to the caller's logger and returns nothing instead of passing the error on.
//
//   auto n = safe_call([&] { return backup(); }, logger, "Backup failed: {e}");   // optional<R>
//   safe_call([&] { flush(); }, logger, "Flush failed: {e}", {.exc_info = true});  // void
//
// The template is filled by brace-field formatting with one named value, `e`, the caught error:
// "{e}" (also "{e!s}") gives its text, "{e!r}" its display form (RuntimeError('disk full')),
// "{{" and "}}" give literal braces. Any other field ("{x}", "{}", "{0}"), a format spec or an
// unmatched brace is a formatting error: it reaches the caller, with the caught error nested in
// it as the error that was being handled, and nothing is logged.
//
// Ordinary errors are std::exception and its kinds, including std::bad_function_call from an
// empty std::function. RequestCancelled is never swallowed: it propagates unchanged, as do
// values thrown that are not std::exception.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "corvantis/common/export.hpp"
#include "corvantis/common/logging.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::utils {

struct SafeCallOptions {
  bool exc_info = false;  // attach the caught error's type, text and causes to the log line
};

// Fills `msg_template` with `e` bound to `error` (see above). Throws KeyError for another field
// name, TypeError for a format spec on the error itself, ValueError for a positional field,
// malformed braces or an unsupported conversion.
CORVANTIS_API std::string format_with_error(std::string_view msg_template, const std::exception& error);

namespace detail {
// Called inside the catch block of safe_call: formats and logs, or throws the formatting
// error with the current exception nested in it.
CORVANTIS_API void log_safe_call_failure(const core::Logger& logger, std::string_view msg_template, bool exc_info);
}  // namespace detail

template <class F>
auto safe_call(F&& fn, const core::Logger& logger, std::string_view msg_template, SafeCallOptions options = {}) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    try {
      std::invoke(fn);
    } catch (const RequestCancelled&) {
      throw;
    } catch (const std::exception&) {
      detail::log_safe_call_failure(logger, msg_template, options.exc_info);
    }
  } else {
    try {
      return std::optional<R>(std::invoke(fn));
    } catch (const RequestCancelled&) {
      throw;
    } catch (const std::exception&) {
      detail::log_safe_call_failure(logger, msg_template, options.exc_info);
    }
    return std::optional<R>();
  }
}

}  // namespace corvantis::utils
