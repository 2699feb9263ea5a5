#include "corvantis/net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <optional>

#include "corvantis/common/logging.hpp"
#include "corvantis/common/redaction.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/json_parse.hpp"

namespace corvantis::net {
namespace {

const core::Logger& logger() {
  static const core::Logger l = core::get_logger("corvantis.net.http");
  return l;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Process-wide pool of easy handles. A handle keeps its connection cache across curl_easy_reset,
// so a handle taken back from the pool reuses the connection of its previous request. The pool is
// never destroyed: handles stay valid for requests made from exit hooks.
class HandlePool {
 public:
  static HandlePool& instance() {
    static HandlePool* pool = new HandlePool();
    return *pool;
  }
  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    global_init();
    CURL* h = curl_easy_init();
    if (!h) throw utils::Error("HTTP client: could not create a transfer handle");
    return h;
  }
  void give_back(CURL* h) {
    curl_easy_reset(h);
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

 private:
  static constexpr size_t kMaxIdle = 32;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

struct Borrowed {
  CURL* h;
  Borrowed() : h(HandlePool::instance().take()) {}
  ~Borrowed() { HandlePool::instance().give_back(h); }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
};

struct SlistGuard {
  curl_slist* list = nullptr;
  ~SlistGuard() {
    if (list) curl_slist_free_all(list);
  }
  void append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) throw utils::Error("HTTP client: out of memory building headers");
    list = next;
  }
};

struct BodySink {
  std::string* body;
  std::size_t limit;
  bool over = false;
};

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * nmemb;
  if (n > sink->limit - sink->body->size()) {
    sink->over = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body->append(data, n);
  return n;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

size_t on_header(char* data, size_t size, size_t nmemb, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string_view line(data, size * nmemb);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after 100-continue or a redirect answer)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers->push_back(Header{trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
  }
  return size * nmemb;
}

// The check of the innermost CancelCheckScope of this thread, or null.
thread_local const std::function<void()>* t_cancel_check = nullptr;

// The cancellation check of this thread for long local work (redacting a large answer), or none.
std::function<void()> current_cancel_check() {
  if (t_cancel_check == nullptr) return {};
  return *t_cancel_check;
}

struct TransferCancel {
  const std::function<void()>* check;
  std::exception_ptr error;  // what the check threw; rethrown once curl has returned
};

// curl's transfer callback: a nonzero answer aborts the transfer (CURLE_ABORTED_BY_CALLBACK).
int on_transfer_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* cancel = static_cast<TransferCancel*>(user);
  try {
    (*cancel->check)();
    return 0;
  } catch (...) {
    // Nothing may unwind through curl: kept and rethrown by send().
    cancel->error = std::current_exception();
    return 1;
  }
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool has_http_scheme(std::string_view url) {
  auto lower_prefix = [&](std::string_view p) {
    return url.size() >= p.size() && iequals(url.substr(0, p.size()), p);
  };
  return lower_prefix("http://") || lower_prefix("https://");
}

// The credential of a secret header's value: the token of "<scheme> <token>" ("Bearer x",
// "Basic x"), else the whole value.
std::string_view credential_of(std::string_view value) {
  const std::size_t sp = value.find(' ');
  if (sp == std::string_view::npos || sp == 0 || sp + 1 >= value.size()) return value;
  for (std::size_t i = 0; i < sp; ++i) {
    if (std::isalpha(static_cast<unsigned char>(value[i])) == 0) return value;
  }
  return value.substr(sp + 1);
}

// The basic authentication value curl builds from the URL's user information ("user:password",
// both percent-decoded, in base64); empty when the URL has none.
std::string basic_credential(std::string_view url) {
  if (url.empty()) return {};
  const core::UrlUserinfo split = core::split_url_userinfo(url);
  if (split.userinfo.empty()) return {};
  const std::size_t colon = split.userinfo.find(':');
  const std::string user = core::percent_decode(split.userinfo.substr(0, colon));
  const std::string password =
      colon == std::string::npos ? std::string() : core::percent_decode(split.userinfo.substr(colon + 1));
  return core::base64_encode(user + ":" + password);
}

// Every secret of the options and of the secret headers, in each form a server may echo it in.
// The password of the URL's user information (sent by curl as basic authentication) counts too.
std::vector<std::string> collect_secrets(const HttpOptions& options, const Headers& headers,
                                         std::string_view url = {}) {
  std::vector<std::string> sent(options.secrets.begin(), options.secrets.end());
  for (auto& s : core::url_userinfo_secrets(url)) sent.push_back(std::move(s));
  // curl sends the URL's user information as basic authentication: the value it sends is a secret
  // as well (a service may echo the header it received).
  if (std::string basic = basic_credential(url); !basic.empty()) sent.push_back(std::move(basic));
  for (const auto& h : headers) {
    if (!h.secret || h.value.empty()) continue;
    // "Bearer <token>": the token is the secret (any piece of it is removed, also beside the
    // scheme word, which is no secret and stays readable elsewhere).
    sent.emplace_back(credential_of(h.value));
  }
  return core::echoed_forms(sent);
}

void register_sent_secrets(const HttpOptions& options, const Headers& headers, std::string_view url) {
  for (const auto& s : options.secrets) core::register_secret(s);
  for (const auto& s : core::url_userinfo_secrets(url)) core::register_secret(s);
  core::register_secret(basic_credential(url));
  for (const auto& h : headers) {
    if (!h.secret || h.value.empty()) continue;
    core::register_secret(credential_of(h.value));
  }
}

}  // namespace

Header bearer_auth(const std::string& token) { return Header{"Authorization", "Bearer " + token, true}; }

Header secret_header(std::string name, std::string value) { return Header{std::move(name), std::move(value), true}; }

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return h.value;
  }
  return {};
}

CancelCheckScope::CancelCheckScope(std::function<void()> check)
    : check_(std::move(check)), previous_(t_cancel_check) {
  if (check_) t_cancel_check = &check_;
}
CancelCheckScope::~CancelCheckScope() { t_cancel_check = previous_; }

void check_cancelled() {
  if (t_cancel_check != nullptr) (*t_cancel_check)();
}

namespace {
// A service's bytes as they appear in an error: valid UTF-8, each byte that starts no valid
// sequence read as U+FFFD, so that logs and terminals never receive raw bytes from outside.
std::string valid_text(std::string text) {
  if (core::utf8_valid(text)) return text;
  return core::utf8_encode(core::utf8_decode(text));
}
}  // namespace

HttpError::HttpError(const std::string& message, long status, std::string body_excerpt, std::string url)
    : utils::Error(valid_text(message)),
      status_(status),
      body_excerpt_(valid_text(std::move(body_excerpt))),
      url_(valid_text(std::move(url))) {}
HttpError::~HttpError() = default;
HttpTimeoutError::~HttpTimeoutError() = default;

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {
  if (options_.timeout.count() <= 0) throw utils::ValueError("HTTP timeout must be positive");
  if (options_.connect_timeout.count() <= 0) throw utils::ValueError("HTTP connect timeout must be positive");
  if (options_.max_body_bytes == 0) throw utils::ValueError("HTTP body size limit must be positive");
  // The connect phase is part of the total; a longer connect limit would never apply.
  options_.connect_timeout = std::min(options_.connect_timeout, options_.timeout);
}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(const HttpClient&) = default;
HttpClient& HttpClient::operator=(const HttpClient&) = default;

std::string HttpClient::redact(std::string_view text, const Headers& headers, std::string_view url) const {
  return core::redact_secrets(text, collect_secrets(options_, headers, url));
}

std::string HttpClient::redacted_excerpt(std::string_view text, const Headers& headers) const {
  return core::redacted_excerpt(text, kExcerptChars, collect_secrets(options_, headers), current_cancel_check());
}

HttpResponse HttpClient::send(const HttpRequest& request) const {
  // What is sent becomes known to the process: the log sinks and the programs' error printing
  // remove it from texts no client redacted.
  register_sent_secrets(options_, request.headers, request.url);
  // The secrets in every form a server may echo them in, and the URL as texts show it: built only
  // when a text needs them (an error, a debug line), not for every request.
  std::optional<std::vector<std::string>> secrets_built;
  auto secrets = [&]() -> const std::vector<std::string>& {
    if (!secrets_built) secrets_built = collect_secrets(options_, request.headers, request.url);
    return *secrets_built;
  };
  std::optional<std::string> shown_built;
  auto shown_url = [&]() -> const std::string& {
    if (!shown_built) shown_built = core::redact_secrets(core::mask_url_userinfo(request.url), secrets());
    return *shown_built;
  };
  const std::string method = upper(request.method);
  if (!has_http_scheme(request.url)) {
    throw utils::ValueError("HTTP client: unsupported URL (http or https only): " + shown_url());
  }
  // libcurl reads the URL and header lines as C strings: a NUL would cut them short.
  if (request.url.find('\0') != std::string::npos) throw utils::ValueError("HTTP client: the URL holds a NUL character");

  SlistGuard header_list;
  for (const auto& h : request.headers) {
    static constexpr std::string_view kBreaks("\r\n\0", 3), kNameBreaks("\r\n\0:", 4);
    if (h.name.find_first_of(kNameBreaks) != std::string::npos || h.value.find_first_of(kBreaks) != std::string::npos) {
      // The value is never shown: it may be a secret.
      throw utils::ValueError("HTTP client: invalid header " + (h.name.find_first_of(kBreaks) == std::string::npos
                                                                     ? "'" + h.name + "'"
                                                                     : std::string("name")));
    }
    header_list.append(h.name + ": " + h.value);
  }
  header_list.append("Expect:");  // no 100-continue round trip for larger bodies

  // A request already cancelled sends nothing.
  TransferCancel cancel{t_cancel_check, nullptr};
  if (cancel.check) (*cancel.check)();

  Borrowed handle;
  CURL* h = handle.h;
  HttpResponse response;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // never forward the key headers to another host
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  BodySink sink{&response.body, options_.max_body_bytes};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // A declared length above the limit ends the transfer before any of the body is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body_bytes));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (cancel.check) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_transfer_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancel);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (method == "POST" || !request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  const auto started = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(h);
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

  if (cancel.error) {
    if (logger()->should_log(spdlog::level::debug)) {
      logger()->debug("HTTP {} {} cancelled after {}ms", method, shown_url(), elapsed_ms);
    }
    std::rethrow_exception(cancel.error);
  }
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED) {
    throw HttpError("HTTP " + method + " " + shown_url() + ": response body exceeds the limit of " +
                        std::to_string(options_.max_body_bytes) + " bytes",
                    0, "", shown_url());
  }
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    detail = core::redact_secrets(core::mask_urls_in_text(detail), secrets());
    if (logger()->should_log(spdlog::level::debug)) {
      logger()->debug("HTTP {} {} failed after {}ms: {}", method, shown_url(), elapsed_ms, detail);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      throw HttpTimeoutError("HTTP " + method + " " + shown_url() + " timed out after " + std::to_string(elapsed_ms) +
                                 "ms (limit " + std::to_string(options_.timeout.count()) + "ms): " + detail,
                             0, "", shown_url());
    }
    throw HttpError("HTTP " + method + " " + shown_url() + " failed: " + detail, 0, "", shown_url());
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (logger()->should_log(spdlog::level::debug)) {
    logger()->debug("HTTP {} {} -> {} in {}ms ({} bytes)", method, shown_url(), response.status, elapsed_ms,
                    response.body.size());
  }
  return response;
}

HttpResponse HttpClient::send_checked(const HttpRequest& request) const {
  HttpResponse response = send(request);
  if (response.status < 200 || response.status > 299) {
    const std::vector<std::string> secrets = collect_secrets(options_, request.headers, request.url);
    const std::string shown_url = core::redact_secrets(core::mask_url_userinfo(request.url), secrets);
    const std::string body = core::redacted_excerpt(response.body, kExcerptChars, secrets, current_cancel_check());
    throw HttpError("HTTP " + std::to_string(response.status) + " from " + upper(request.method) + " " + shown_url +
                        (body.empty() ? std::string() : ": " + body),
                    response.status, body, shown_url);
  }
  return response;
}

namespace {
Json parse_answer(const HttpClient& client, const HttpRequest& request, const HttpResponse& response) {
  std::string problem;
  const std::size_t budget = json_cost_budget(client.options());
  const core::JsonTextShape shape = core::json_text_shape(response.body);
  if (shape.cost > budget) {
    problem = "answer would take more than " + std::to_string(budget) + " bytes in memory";
  } else if (shape.widest_object > HttpOptions::kMaxJsonObjectMembers) {
    problem = "answer holds an object of more than " + std::to_string(HttpOptions::kMaxJsonObjectMembers) + " members";
  } else if (shape.depth > core::kMaxJsonDepth) {
    problem = "answer nests deeper than " + std::to_string(core::kMaxJsonDepth) + " levels";
  } else {
    try {
      return core::parse_json(core::json_text_of_bytes(response.body));
    } catch (const nlohmann::json::exception&) {
      problem = "answer is not JSON";
    }
  }
  const std::vector<std::string> secrets = collect_secrets(client.options(), request.headers, request.url);
  const std::string shown_url = core::redact_secrets(core::mask_url_userinfo(request.url), secrets);
  const std::string body =
      core::redacted_excerpt(response.body, HttpClient::kExcerptChars, secrets, current_cancel_check());
  throw HttpError("HTTP " + std::to_string(response.status) + " from " + upper(request.method) + " " + shown_url +
                      ": " + problem + ": " + body,
                  response.status, body, shown_url);
}
}  // namespace

Json HttpClient::post_json(const std::string& url, const Json& body, const Headers& headers) const {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  request.headers.push_back(Header{"Content-Type", "application/json"});
  request.headers.push_back(Header{"Accept", "application/json"});
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  HttpResponse response = send_checked(request);
  return parse_answer(*this, request, response);
}

Json HttpClient::get_json(const std::string& url, const Headers& headers) const {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = headers;
  request.headers.push_back(Header{"Accept", "application/json"});
  HttpResponse response = send_checked(request);
  return parse_answer(*this, request, response);
}

std::size_t json_cost_budget(const HttpOptions& options) {
  const std::size_t factor = HttpOptions::kJsonCostFactor;
  return options.max_body_bytes > SIZE_MAX / factor ? SIZE_MAX : options.max_body_bytes * factor;
}

std::string excerpt(std::string_view text, size_t max_chars) {
  std::string cut = core::utf8_prefix(text, max_chars);
  if (cut.size() < text.size()) cut += "...";
  return cut;
}

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

std::string url_encode_segment(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace corvantis::net
