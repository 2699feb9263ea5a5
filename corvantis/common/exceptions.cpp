/*
 * Builds the texts the exception classes carry and turns exceptions into short log lines.
 * describe_exception names the outermost error through exception_type_name, then follows cause_of
 * from one cause to the next, rethrowing each pointer to get at the object behind it.
 */
#include "corvantis/common/exceptions.hpp"

#include <cxxabi.h>

#include <memory>
#include <string_view>
#include <typeinfo>

namespace corvantis::utils {

Error::Error(const std::string& message) : std::runtime_error(message) {}
Error::~Error() = default;
ValueError::~ValueError() = default;
TypeError::~TypeError() = default;
KeyError::~KeyError() = default;
ConfigurationError::~ConfigurationError() = default;
VectorStoreError::~VectorStoreError() = default;

// The base is initialised before the members, so Error copies the text before message_ takes it
// over by move.
ComponentError::ComponentError(std::string component, std::string message, std::exception_ptr cause)
    : Error(message), component_(std::move(component)), message_(std::move(message)), cause_(std::move(cause)) {}
ComponentError::~ComponentError() = default;
InitializationError::~InitializationError() = default;
FatalInitializationError::~FatalInitializationError() = default;

RequestCancelled::RequestCancelled(std::string user_id, std::string thread_id)
    : Error("Request cancelled for user_id=" + user_id + ", thread_id=" + thread_id),
      user_id_(std::move(user_id)),
      thread_id_(std::move(thread_id)) {}
RequestCancelled::~RequestCancelled() = default;

std::string exception_type_name(const std::exception& e) {
  // A std::invalid_argument, or a class derived from it, is shown as ValueError; errors of this
  // package go on and are named by their own class.
  if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const ValueError*>(&e)) {
    if (!dynamic_cast<const Error*>(&e)) return "ValueError";
  }
  int status = 0;
  const char* mangled = typeid(e).name();
  // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter. If it fails, the
  // mangled name is used.
  std::unique_ptr<char, void (*)(void*)> dem(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && dem) ? dem.get() : mangled;
  // An error thrown with std::throw_with_nested is of a library class wrapping the thrown one
  // ("std::_Nested_exception<corvantis::utils::VectorStoreError>"): the thrown class names it.
  static constexpr std::string_view kNested = "std::_Nested_exception<";
  while (name.rfind(kNested, 0) == 0 && name.back() == '>') name = name.substr(kNested.size(), name.size() - kNested.size() - 1);
  // The class's own name: after the last "::" outside template arguments.
  std::size_t start = 0;
  // Depth of open template brackets: for "ns::Box<std::string>" the "::" inside the brackets is
  // skipped, which leaves "Box<std::string>".
  int angle = 0;
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '<') ++angle;
    else if (name[i] == '>') --angle;
    else if (angle == 0 && name[i] == ':' && name[i + 1] == ':') start = i + 2;
  }
  name = name.substr(start);
  if (name == "runtime_error" || name == "exception") return "RuntimeError";
  if (name == "out_of_range") return "IndexError";
  if (name == "bad_alloc") return "MemoryError";
  return name;
}

namespace {
std::exception_ptr cause_of(const std::exception& e) {
  // A ComponentError's own cause takes precedence over a nested one.
  if (auto* ce = dynamic_cast<const ComponentError*>(&e)) return ce->cause();
  if (auto* ne = dynamic_cast<const std::nested_exception*>(&e)) return ne->nested_ptr();
  return nullptr;
}
}  // namespace

std::string describe_exception(const std::exception& e) {
  std::string out = exception_type_name(e) + ": " + e.what();
  std::exception_ptr next = cause_of(e);
  // At most 16 causes are appended, which bounds the length of the line.
  for (int depth = 0; next && depth < 16; ++depth) {
    try {
      std::rethrow_exception(next);
    } catch (const std::exception& c) {
      out += " <- " + exception_type_name(c) + ": " + c.what();
      // c stays valid until the handler ends, even though next lets go of its pointer here.
      next = cause_of(c);
    } catch (...) {
      out += " <- unknown exception";
      next = nullptr;
    }
  }
  return out;
}

std::string describe_exception(std::exception_ptr e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return describe_exception(ex);
  } catch (...) {
    return "unknown exception";
  }
}

void rethrow_if_cancelled(std::exception_ptr e) {
  // std::rethrow_exception must not be given a null pointer.
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const RequestCancelled&) {
    // Passes the same exception on with its full type. Anything else is swallowed below, so the
    // caller carries on with its own handling; a cancellation that is merely the cause of another
    // error is not looked for.
    throw;
  } catch (...) {
  }
}

}  // namespace corvantis::utils
