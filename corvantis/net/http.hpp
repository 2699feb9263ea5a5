#pragma once
// corvantis/net/: HTTP for the whole project (platform layer over corvantis/common/).
//
// HTTP over libcurl for every service client of the project (model services, embeddings, health
// checks). One home for the plumbing:
//   - connection reuse: easy handles are pooled process-wide and keep their live connections
//     between requests, so consecutive calls to one host share a TCP connection;
//   - every request has a finite connect time-out and a finite total time-out;
//   - secrets travel only in headers; error texts and log lines never contain a registered
//     secret, a header value or URL userinfo; curl verbose output stays off and headers are
//     never logged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvantis/common/export.hpp"
#include "corvantis/common/json.hpp"
#include "corvantis/common/json_parse.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/common/redaction.hpp"

namespace corvantis::net {

// One request or response header. Names compare case-insensitively where the client reads them.
struct Header {
  std::string name;
  std::string value;
  // A secret header (API key, bearer token): its value is redacted from every error text.
  bool secret = false;
};
using Headers = std::vector<Header>;

// Convenience constructors for the common headers.
CORVANTIS_API Header bearer_auth(const std::string& token);                    // Authorization: Bearer <token>, secret
CORVANTIS_API Header secret_header(std::string name, std::string value);      // any secret header

struct HttpResponse {
  long status = 0;
  std::string body;
  Headers headers;  // response headers of the final response, names as sent by the server
  // First header of that name (case-insensitive), or the empty text.
  CORVANTIS_API std::string header(std::string_view name) const;
};

// A failed HTTP exchange. `status()` is the HTTP status for an answer outside 2xx, or 0 when no
// answer arrived (connection refused, time-out, malformed URL). `what()` names the method, the
// URL without userinfo and the status, then an excerpt of the body; every registered secret is
// replaced by "***" in all of these.
class CORVANTIS_API HttpError : public utils::Error {
 public:
  HttpError(const std::string& message, long status, std::string body_excerpt, std::string url);
  ~HttpError() override;
  long status() const noexcept { return status_; }
  // At most `HttpClient::kExcerptChars` code points of the answer's body, secrets redacted before
  // the cut (a piece of a secret cut off at the end is dropped as well).
  const std::string& body_excerpt() const noexcept { return body_excerpt_; }
  // The request URL with userinfo masked and secrets redacted.
  const std::string& url() const noexcept { return url_; }

 private:
  long status_;
  std::string body_excerpt_;
  std::string url_;
};

// The connect or total time-out elapsed before the answer was complete (status() is 0).
class CORVANTIS_API HttpTimeoutError : public HttpError {
 public:
  using HttpError::HttpError;
  ~HttpTimeoutError() override;
};

struct HttpOptions {
  // Both must be positive: curl treats 0 as "no limit", which is never allowed here.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{120'000};
  // Extra secrets to redact from error texts (beyond the values of secret headers).
  std::vector<std::string> secrets;
  // Largest answer body read into memory; a longer one ends the request with an HttpError
  // (status 0) that names the limit. Must be positive.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  static constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{256} << 20;  // 256 MiB
  // A JSON answer (post_json, get_json) whose value would take more memory than this many times
  // max_body_bytes (as core::json_text_cost estimates it, before anything is built) ends the
  // request with an HttpError naming the budget.
  static constexpr std::size_t kJsonCostFactor = 8;
  // A JSON answer with an object of more members than this ends the request with an HttpError
  // (building such an object takes time growing with the square of its members).
  static constexpr std::size_t kMaxJsonObjectMembers = core::kMaxJsonObjectMembers;
};

// The memory a JSON answer may take once parsed under `options` (see kJsonCostFactor).
CORVANTIS_API std::size_t json_cost_budget(const HttpOptions& options);

struct HttpRequest {
  std::string method = "GET";  // GET, POST, PUT, DELETE, PATCH, HEAD
  std::string url;
  Headers headers;
  std::string body;
};

// The cancellation of the running request, as every transfer of one thread consults it. While a
// scope lives, each request the thread sends calls `check` before anything is sent and again from
// curl's transfer callback while the call is in flight (at least about once a second, also while
// the server is silent); when `check` throws (RequestCancelled), the transfer ends at once and
// send() rethrows that very exception, never an HttpError. Scopes nest; the innermost applies.
// Threads without a scope are not affected.
class CORVANTIS_API CancelCheckScope {
 public:
  explicit CancelCheckScope(std::function<void()> check);
  ~CancelCheckScope();
  CancelCheckScope(const CancelCheckScope&) = delete;
  CancelCheckScope& operator=(const CancelCheckScope&) = delete;

 private:
  std::function<void()> check_;
  const std::function<void()>* previous_;
};

// Runs the check of the innermost CancelCheckScope of this thread (nothing without one): throws
// RequestCancelled once the running request is cancelled. For long local waits of the request
// (a lock held by another process) that should end with it.
CORVANTIS_API void check_cancelled();

// A reusable client. Thread-safe: one object may be used by many threads at once; each request
// borrows an easy handle from the process-wide pool and returns it afterwards.
class CORVANTIS_API HttpClient {
 public:
  static constexpr size_t kExcerptChars = 500;

  explicit HttpClient(HttpOptions options = {});  // ValueError for a time-out that is not positive
  ~HttpClient();
  HttpClient(const HttpClient&);
  HttpClient& operator=(const HttpClient&);

  const HttpOptions& options() const noexcept { return options_; }
  std::chrono::milliseconds timeout() const noexcept { return options_.timeout; }
  std::chrono::milliseconds connect_timeout() const noexcept { return options_.connect_timeout; }

  // Performs the request and returns the answer whatever its status. Throws HttpError (status 0)
  // when no answer arrived, HttpTimeoutError when a time-out elapsed, ValueError for a URL
  // that is not http(s).
  HttpResponse send(const HttpRequest& request) const;

  // Performs the request; an answer outside 2xx throws HttpError with its status and excerpt.
  HttpResponse send_checked(const HttpRequest& request) const;

  // JSON helpers: Content-Type/Accept application/json, answer outside 2xx -> HttpError, answer
  // that is not JSON -> HttpError naming the status with a body excerpt.
  Json post_json(const std::string& url, const Json& body, const Headers& headers = {}) const;
  Json get_json(const std::string& url, const Headers& headers = {}) const;

  // The text with every secret of `headers`, of the options and of the user information of `url`
  // (its password and the basic authentication value sent for it) replaced by "***".
  std::string redact(std::string_view text, const Headers& headers = {}, std::string_view url = {}) const;

  // At most kExcerptChars code points of `text` for an error text: redacted first, then cut, and a
  // piece of a secret cut off at the end dropped (see core::redacted_excerpt).
  std::string redacted_excerpt(std::string_view text, const Headers& headers = {}) const;

 private:
  HttpOptions options_;
};

// The redaction unit's URL masking and redaction (corvantis/common/redaction.hpp), the same
// functions under the names this layer's users have known them by; the library itself calls them
// there.
using core::mask_url_userinfo;
using core::mask_urls_in_text;
using core::redact_secrets;

// At most `max_chars` code points of `text`, never cutting a UTF-8 sequence; "..." appended when cut.
CORVANTIS_API std::string excerpt(std::string_view text, size_t max_chars);

// Joins a base URL and a path with exactly one "/" between them.
CORVANTIS_API std::string join_url(std::string_view base, std::string_view path);

// Percent-encodes one path segment (RFC 3986 unreserved characters stay as they are).
CORVANTIS_API std::string url_encode_segment(std::string_view text);

}  // namespace corvantis::net
