/*
 * Searches an error and its causes for a secret and rebuilds those that show it with redacted
 * text. scrub_secret hands over to scrub, which asks carries_secret whether anything has to
 * change, picks the class to rebuild by the first matching handler and calls itself for the cause.
 * Both rethrow the error to look at it, because an exception_ptr gives no other access to its
 * content.
 */
#include "corvantis/clients/secret_scrub.hpp"

#include "corvantis/common/exceptions.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/net/http.hpp"

namespace corvantis::llm {

namespace {

// Whether the text shows the secret: redaction (corvantis/common/redaction.hpp) changes it.
bool text_holds(const std::string& text, const std::string& secret) {
  return core::redact_secrets(text, {secret}) != text;
}

// True when the error or one of its causes shows the secret.
bool carries_secret(const std::exception_ptr& error, const std::string& secret, int depth = 0) {
  // A null pointer ends the chain of causes; the depth limit bounds the recursion on very long
  // chains.
  if (!error || depth > 16) return false;
  try {
    std::rethrow_exception(error);
  } catch (const utils::InitializationError& e) {
    return text_holds(e.what(), secret) || carries_secret(e.cause(), secret, depth + 1);
  } catch (const utils::FatalInitializationError& e) {
    return text_holds(e.what(), secret) || carries_secret(e.cause(), secret, depth + 1);
  } catch (const std::exception& e) {
    if (text_holds(e.what(), secret)) return true;
    // Finds causes attached by std::throw_with_nested, whose errors also derive from
    // std::nested_exception.
    if (auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
      return carries_secret(nested->nested_ptr(), secret, depth + 1);
    }
    return false;
  } catch (...) {
    return false;
  }
}

std::exception_ptr scrub(const std::exception_ptr& error, const std::string& secret, int depth) {
  // The whole chain is tested, so an outer error with harmless text is still rebuilt when only its
  // cause shows the secret.
  if (!error || depth > 16 || !carries_secret(error, secret)) return error;
  auto clean = [&](const char* text) { return core::redact_secrets(text, {secret}); };
  // The first matching handler wins, so a derived class has to stand before its base, as
  // HttpTimeoutError does before HttpError; a new error class belongs above the general handlers,
  // or it is rebuilt as its base.
  try {
    std::rethrow_exception(error);
  } catch (const utils::InitializationError& e) {
    return std::make_exception_ptr(utils::InitializationError(
        core::redact_secrets(e.component(), {secret}), clean(e.message().c_str()), scrub(e.cause(), secret, depth + 1)));
  } catch (const utils::FatalInitializationError& e) {
    return std::make_exception_ptr(utils::FatalInitializationError(
        core::redact_secrets(e.component(), {secret}), clean(e.message().c_str()), scrub(e.cause(), secret, depth + 1)));
  } catch (const net::HttpTimeoutError& e) {
    // Excerpt and URL are fields of their own and are redacted separately from the message; the
    // status is kept.
    return std::make_exception_ptr(
        net::HttpTimeoutError(clean(e.what()), e.status(), clean(e.body_excerpt().c_str()), clean(e.url().c_str())));
  } catch (const net::HttpError& e) {
    return std::make_exception_ptr(
        net::HttpError(clean(e.what()), e.status(), clean(e.body_excerpt().c_str()), clean(e.url().c_str())));
  } catch (const utils::ValueError& e) {
    return std::make_exception_ptr(utils::ValueError(clean(e.what())));
  } catch (const utils::TypeError& e) {
    return std::make_exception_ptr(utils::TypeError(clean(e.what())));
  } catch (const utils::KeyError& e) {
    return std::make_exception_ptr(utils::KeyError(clean(e.what())));
  } catch (const utils::ConfigurationError& e) {
    return std::make_exception_ptr(utils::ConfigurationError(clean(e.what())));
  } catch (const utils::Error& e) {
    return std::make_exception_ptr(utils::Error(clean(e.what())));
  } catch (const std::exception& e) {
    return std::make_exception_ptr(std::runtime_error(clean(e.what())));
  } catch (...) {
    return error;
  }
}

}  // namespace

std::exception_ptr scrub_secret(std::exception_ptr error, const std::string& secret) {
  if (secret.empty()) return error;
  return scrub(error, secret, 0);
}

}  // namespace corvantis::llm
