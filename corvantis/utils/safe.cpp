#include "corvantis/utils/safe.hpp"

#include "corvantis/core/json.hpp"
#include "corvantis/core/textform.hpp"

namespace corvantis::utils {
namespace {

std::string display_form(const std::exception& e) {
  return exception_type_name(e) + "(" + core::repr_string(e.what()) + ")";
}

// The text of one replacement field (the part between the braces).
std::string render_field(std::string_view field, const std::exception& e) {
  std::string_view name = field, conversion, spec;
  bool has_spec = false;
  if (auto colon = name.find(':'); colon != std::string_view::npos) {
    spec = name.substr(colon + 1);
    name = name.substr(0, colon);
    has_spec = true;
  }
  if (auto bang = name.find('!'); bang != std::string_view::npos) {
    conversion = name.substr(bang + 1);
    name = name.substr(0, bang);
    if (conversion.size() != 1) throw ValueError("expected ':' after conversion specifier");
  }
  if (name.empty() || (name.find_first_not_of("0123456789") == std::string_view::npos))
    throw ValueError("Replacement index " + std::string(name.empty() ? "0" : name) + " out of range for positional args tuple");
  // Attribute or index access on the error ("{e.args}", "{e[0]}") is not offered.
  const size_t end = name.find_first_of(".[");
  if (name.substr(0, end) != "e") throw KeyError(core::repr_string(name.substr(0, end)));
  if (end != std::string_view::npos)
    throw ValueError("Unsupported field " + core::repr_string(name) + ": only {e} may be used");
  std::string text;
  if (conversion.empty() || conversion == "s")
    text = e.what();
  else if (conversion == "r")
    text = display_form(e);
  else
    throw ValueError("Unknown conversion specifier " + std::string(conversion));
  if (has_spec && !spec.empty()) {
    if (conversion.empty())
      throw TypeError("unsupported format string passed to " + exception_type_name(e) + ".__format__");
    throw ValueError("Format specifications are not supported in this template");
  }
  return text;
}

}  // namespace

std::string format_with_error(std::string_view tmpl, const std::exception& error) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  for (size_t i = 0; i < tmpl.size(); ++i) {
    const char c = tmpl[i];
    if (c == '{') {
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
        out.push_back('{');
        ++i;
        continue;
      }
      const size_t close = tmpl.find('}', i + 1);
      if (close == std::string_view::npos) throw ValueError("Single '{' encountered in format string");
      const std::string_view field = tmpl.substr(i + 1, close - i - 1);
      if (field.find('{') != std::string_view::npos) throw ValueError("unexpected '{' in field name");
      out += render_field(field, error);
      i = close;
    } else if (c == '}') {
      if (i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
        out.push_back('}');
        ++i;
        continue;
      }
      throw ValueError("Single '}' encountered in format string");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

namespace detail {

void log_safe_call_failure(const core::Logger& logger, std::string_view msg_template, bool exc_info) {
  const std::exception_ptr caught = std::current_exception();
  std::string text;
  try {
    std::rethrow_exception(caught);
  } catch (const std::exception& e) {
    // Format first; a formatting error is thrown from here, where the exception being handled
    // is the caught one, so that it is nested in the formatting error.
    enum { kNone, kKey, kType, kValue } failure = kNone;
    std::string failure_text;
    try {
      text = format_with_error(msg_template, e);
    } catch (const KeyError& fe) {
      failure = kKey;
      failure_text = fe.what();
    } catch (const TypeError& fe) {
      failure = kType;
      failure_text = fe.what();
    } catch (const ValueError& fe) {
      failure = kValue;
      failure_text = fe.what();
    }
    // A missing logger cannot write the line: that error reaches the caller, like a formatting error.
    if (failure == kNone && !logger) {
      failure = kType;
      failure_text = "logger must be a logger, not None";
    }
    switch (failure) {
      case kKey: std::throw_with_nested(KeyError(failure_text));
      case kType: std::throw_with_nested(TypeError(failure_text));
      case kValue: std::throw_with_nested(ValueError(failure_text));
      case kNone: break;
    }
  }
  if (exc_info)
    core::log_exception(logger, spdlog::level::err, text, caught);
  else
    logger->log(spdlog::level::err, spdlog::string_view_t(text));
}

}  // namespace detail
}  // namespace corvantis::utils
