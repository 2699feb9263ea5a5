/*
 * Turns a caught exception into one log line by filling a brace template whose only field is the
 * error itself. The template is scanned once from left to right; each field is split into name,
 * conversion and format specifier, and the converted text is then padded or cut as the specifier
 * asks. The failure handler renders the whole text before it logs, so a bad template leaves no
 * partial line and is thrown with the original error nested in it.
 */
#include "corvantis/utils/safe.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "corvantis/common/json.hpp"
#include "corvantis/common/textform.hpp"

namespace corvantis::utils {
namespace {

std::string display_form(const std::exception& e) {
  return exception_type_name(e) + "(" + core::repr_string(e.what()) + ")";
}

// ascii(): the display form with every non-ASCII character escaped (\xhh, \uhhhh, \Uhhhhhhhh).
std::string ascii_form(const std::string& text) {
  std::string out;
  // The longest escape is \U with eight digits, ten characters plus the terminator, which fits.
  char buf[16];
  for (char32_t c : core::utf8_decode(text)) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      if (c < 0x100) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      else if (c < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

// Applies a format specifier to a text, as text formatting does:
// [[fill]align][sign][z][#][0][width][grouping][.precision][type], where a text accepts only
// the fill, the alignments "<", ">" and "^", the width, the precision and the type "s".
// Widths and precisions count characters (code points).
std::string format_text(const std::string& text, std::string_view spec_utf8) {
  const std::u32string spec = core::utf8_decode(spec_utf8);
  // '=' is parsed as an alignment although a text rejects it, so that "=10" gets its own message
  // further down instead of the general one for an invalid specifier.
  auto is_align = [](char32_t c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  size_t pos = 0;
  char32_t fill = ' ', align = 0, sign = 0;
  bool fill_given = false, no_neg_zero = false, alternate = false;
  // The form with a fill is tried first, so an alignment character can itself be the fill: "<>8"
  // pads with '<' and aligns right.
  if (spec.size() >= 2 && is_align(spec[1])) {
    fill = spec[0];
    align = spec[1];
    fill_given = true;
    pos = 2;
  } else if (!spec.empty() && is_align(spec[0])) {
    align = spec[0];
    pos = 1;
  }
  if (pos < spec.size() && (spec[pos] == '+' || spec[pos] == '-' || spec[pos] == ' ')) sign = spec[pos++];
  if (pos < spec.size() && spec[pos] == 'z') {
    no_neg_zero = true;
    ++pos;
  }
  if (pos < spec.size() && spec[pos] == '#') {
    alternate = true;
    ++pos;
  }
  // After an explicit fill, a leading zero is left to be read as part of the width. Otherwise it
  // sets only the fill, not the alignment, so "08" turns a text of six characters into that text
  // followed by "00".
  if (!fill_given && pos < spec.size() && spec[pos] == '0') {
    fill = '0';
    ++pos;
  }
  auto digits = [&](std::optional<size_t>& out) {
    size_t start = pos;
    unsigned long long v = 0;
    while (pos < spec.size() && spec[pos] >= '0' && spec[pos] <= '9') {
      // The bound is tested before multiplying, so v * 10 + 9 stays within PTRDIFF_MAX and the sum
      // cannot overflow.
      if (v > (static_cast<unsigned long long>(PTRDIFF_MAX) - 9) / 10)
        throw ValueError("Too many decimal digits in format string");
      v = v * 10 + (spec[pos] - '0');
      ++pos;
    }
    if (pos > start) out = static_cast<size_t>(v);
    return pos > start;
  };
  std::optional<size_t> width, precision;
  digits(width);
  char32_t grouping = 0;
  if (pos < spec.size() && (spec[pos] == ',' || spec[pos] == '_')) {
    grouping = spec[pos++];
    if (pos < spec.size() && (spec[pos] == ',' || spec[pos] == '_')) {
      if (spec[pos] == grouping)
        throw ValueError(std::string("Cannot specify '") + static_cast<char>(grouping) + "' with '" +
                         static_cast<char>(grouping) + "'.");
      throw ValueError("Cannot specify both ',' and '_'.");
    }
  }
  if (pos < spec.size() && spec[pos] == '.') {
    ++pos;
    if (!digits(precision)) throw ValueError("Format specifier missing precision");
  }
  // At most one character, the type, may be left. pos never passes the end of spec, so the
  // subtraction cannot wrap.
  if (spec.size() - pos > 1)
    throw ValueError("Invalid format specifier '" + std::string(spec_utf8) + "' for object of type 'str'");
  const char32_t type = pos < spec.size() ? spec[pos] : U's';
  // The numeric types pass this check and fail at the next one, so ",d" reports an unknown format
  // code, while "," alone falls back to 's' and is reported as a grouping error.
  if (grouping && type != 'd' && type != 'e' && type != 'f' && type != 'g' && type != 'E' && type != 'G' &&
      type != '%' && type != 'F') {
    const std::string type_text = core::utf8_encode(std::u32string(1, type));
    throw ValueError(std::string("Cannot specify '") + static_cast<char>(grouping) + "' with '" + type_text + "'.");
  }
  if (type != 's')
    throw ValueError("Unknown format code '" + core::utf8_encode(std::u32string(1, type)) +
                     "' for object of type 'str'");
  if (sign) throw ValueError("Sign not allowed in string format specifier");
  if (no_neg_zero) throw ValueError("Negative zero coercion (z) not allowed in string format specifier");
  if (alternate) throw ValueError("Alternate form (#) not allowed in string format specifier");
  if (align == '=') throw ValueError("'=' alignment not allowed in string format specifier");

  std::u32string value = core::utf8_decode(text);
  // Cutting comes before padding: "~>7.4" first shortens "disk full" to "disk", then adds three
  // '~' on the left.
  if (precision && value.size() > *precision) value.resize(*precision);
  if (!width || value.size() >= *width) return core::utf8_encode(value);
  const size_t pad = *width - value.size();
  // With '<' or no alignment, all padding goes to the right. When centring, an odd remainder puts
  // the extra character there: a pad of 3 splits into 1 and 2.
  size_t left = 0;
  if (align == '>') left = pad;
  else if (align == '^') left = pad / 2;
  return core::utf8_encode(std::u32string(left, fill) + value + std::u32string(pad - left, fill));
}

// The text of one replacement field (the part between the braces).
std::string render_field(std::string_view field, const std::exception& e) {
  std::string_view name = field, conversion, spec;
  bool has_spec = false;
  // The colon is split off before '!' is searched for, so a '!' inside the specifier, as in
  // "e!s:!>8", stays a fill character.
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
  // An empty or all-digit name is a positional field, and there are no positional arguments; "{}"
  // is reported as index 0.
  if (name.empty() || (name.find_first_not_of("0123456789") == std::string_view::npos))
    throw ValueError("Replacement index " + std::string(name.empty() ? "0" : name) + " out of range for positional args tuple");
  // Attribute or index access on the error ("{e.args}", "{e[0]}") is not offered.
  const size_t end = name.find_first_of(".[");
  // Only the part before '.' or '[' is compared, so "x.y" is a KeyError for x, while "e.args"
  // passes here and is refused by the next check.
  if (name.substr(0, end) != "e") throw KeyError(core::repr_string(name.substr(0, end)));
  if (end != std::string_view::npos)
    throw ValueError("Unsupported field " + core::repr_string(name) + ": only {e} may be used");
  std::string text;
  if (conversion.empty() || conversion == "s")
    text = e.what();
  else if (conversion == "r")
    text = display_form(e);
  else if (conversion == "a")
    text = ascii_form(display_form(e));
  else
    throw ValueError("Unknown conversion specifier " + std::string(conversion));
  if (has_spec && !spec.empty()) {
    // The error itself takes no format specifier; a converted text takes the text's.
    if (conversion.empty())
      throw TypeError("unsupported format string passed to " + exception_type_name(e) + ".__format__");
    return format_text(text, spec);
  }
  return text;
}

}  // namespace

// Copies literal text and replaces each field as it is met. Inserted error text is not scanned
// again, so braces in an error message are harmless. "{{{e}}}" gives a literal '{', the error text
// and a literal '}'.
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
      // The field ends at the first '}', so a specifier cannot use '}' as its fill.
      const size_t close = tmpl.find('}', i + 1);
      if (close == std::string_view::npos) throw ValueError("Single '{' encountered in format string");
      const std::string_view field = tmpl.substr(i + 1, close - i - 1);
      if (field.find('{') != std::string_view::npos) throw ValueError("unexpected '{' in field name");
      out += render_field(field, error);
      // The loop's own increment then steps past the closing brace.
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
  // Must run while an exception is being handled, since rethrowing a null pointer is undefined.
  // The rethrow below only serves to get a typed reference to the error.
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
      // Reached only when the template was rendered, so with both a bad template and a null logger
      // the template error is the one reported.
      failure = kType;
      failure_text = "logger must be a logger, not None";
    }
    // The throw has to happen out here: inside one of the inner handlers, std::throw_with_nested
    // would capture the formatting error instead of the original. It does not return, so the
    // throwing cases need no break.
    switch (failure) {
      case kKey: std::throw_with_nested(KeyError(failure_text));
      case kType: std::throw_with_nested(TypeError(failure_text));
      case kValue: std::throw_with_nested(ValueError(failure_text));
      case kNone: break;
    }
  }
  // The finished text is handed to spdlog as a string view, which it logs as it stands, so braces
  // from the error message are not read as format fields.
  if (exc_info)
    core::log_exception(logger, spdlog::level::err, text, caught);
  else
    logger->log(spdlog::level::err, spdlog::string_view_t(text));
}

}  // namespace detail
}  // namespace corvantis::utils
