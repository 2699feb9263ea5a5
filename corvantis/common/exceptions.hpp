#pragma once
// The package's exception hierarchy. Every class has default visibility and its key function
// in libcorvantis_base, so a `catch` in any library of the project sees the same type.
#include <exception>
#include <stdexcept>
#include <string>

#include "corvantis/common/export.hpp"

namespace corvantis::utils {

// The general error base: a handler that catches `Error` catches every error of the package.
class CORVANTIS_API Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message);
  ~Error() override;
};

class CORVANTIS_API ValueError : public Error {
 public:
  using Error::Error;
  ~ValueError() override;
};

class CORVANTIS_API TypeError : public Error {
 public:
  using Error::Error;
  ~TypeError() override;
};

class CORVANTIS_API KeyError : public Error {
 public:
  using Error::Error;
  ~KeyError() override;
};

class CORVANTIS_API ConfigurationError : public Error {
 public:
  using Error::Error;
  ~ConfigurationError() override;
};

class CORVANTIS_API VectorStoreError : public Error {
 public:
  using Error::Error;
  ~VectorStoreError() override;
};

// An error that names the component that failed and the error that caused it. what() is the
// message.
class CORVANTIS_API ComponentError : public Error {
 public:
  ComponentError(std::string component, std::string message, std::exception_ptr cause = nullptr);
  ~ComponentError() override;
  const std::string& component() const noexcept { return component_; }
  const std::string& message() const noexcept { return message_; }
  std::exception_ptr cause() const noexcept { return cause_; }

 private:
  std::string component_;
  std::string message_;
  std::exception_ptr cause_;
};

// A backing service, file or model could not be brought up.
class CORVANTIS_API InitializationError : public ComponentError {
 public:
  using ComponentError::ComponentError;
  ~InitializationError() override;
};

// Fail-fast start-up failure; the same fields as InitializationError, but not derived from it.
class CORVANTIS_API FatalInitializationError : public ComponentError {
 public:
  using ComponentError::ComponentError;
  ~FatalInitializationError() override;
};

// A request was cancelled through its token. Derived from the general base so that broad
// handlers see it, but every broad handler of the project rethrows it first: it always reaches
// the caller. Message: "Request cancelled for user_id=<u>, thread_id=<t>".
class CORVANTIS_API RequestCancelled : public Error {
 public:
  explicit RequestCancelled(std::string user_id = "", std::string thread_id = "");
  ~RequestCancelled() override;
  const std::string& user_id() const noexcept { return user_id_; }
  const std::string& thread_id() const noexcept { return thread_id_; }

 private:
  std::string user_id_;
  std::string thread_id_;
};

// The short class name of an exception as the logs show it ("ValueError", "RuntimeError", ...).
CORVANTIS_API std::string exception_type_name(const std::exception& e);

// "Type: what()" followed by " <- Type: what()" for each nested cause (cause() of the project's
// errors and std::nested_exception). Used for "with the traceback" log lines.
CORVANTIS_API std::string describe_exception(const std::exception& e);
CORVANTIS_API std::string describe_exception(std::exception_ptr e);

// Rethrows the current exception if it is RequestCancelled; call first in every broad catch.
CORVANTIS_API void rethrow_if_cancelled(std::exception_ptr e);

}  // namespace corvantis::utils
