#include "corvantis/net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "corvantis/core/logging.hpp"
#include "corvantis/core/textform.hpp"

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

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  static_cast<std::string*>(user)->append(data, size * nmemb);
  return size * nmemb;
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

std::vector<std::string> collect_secrets(const HttpOptions& options, const Headers& headers) {
  std::vector<std::string> out = options.secrets;
  for (const auto& h : headers) {
    if (!h.secret || h.value.empty()) continue;
    out.push_back(h.value);
    // "Bearer <token>": the token alone may be echoed too.
    if (auto sp = h.value.find(' '); sp != std::string::npos && sp + 1 < h.value.size()) {
      out.push_back(h.value.substr(sp + 1));
    }
  }
  return out;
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

HttpError::HttpError(const std::string& message, long status, std::string body_excerpt, std::string url)
    : utils::Error(message), status_(status), body_excerpt_(std::move(body_excerpt)), url_(std::move(url)) {}
HttpError::~HttpError() = default;
HttpTimeoutError::~HttpTimeoutError() = default;

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)) {
  if (options_.timeout.count() <= 0) throw utils::ValueError("HTTP timeout must be positive");
  if (options_.connect_timeout.count() <= 0) throw utils::ValueError("HTTP connect timeout must be positive");
  // The connect phase is part of the total; a longer connect limit would never apply.
  options_.connect_timeout = std::min(options_.connect_timeout, options_.timeout);
}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(const HttpClient&) = default;
HttpClient& HttpClient::operator=(const HttpClient&) = default;

std::string HttpClient::redact(std::string_view text, const Headers& headers) const {
  return redact_secrets(text, collect_secrets(options_, headers));
}

HttpResponse HttpClient::send(const HttpRequest& request) const {
  const std::vector<std::string> secrets = collect_secrets(options_, request.headers);
  const std::string shown_url = redact_secrets(mask_url_userinfo(request.url), secrets);
  const std::string method = upper(request.method);
  if (!has_http_scheme(request.url)) {
    throw utils::ValueError("HTTP client: unsupported URL (http or https only): " + shown_url);
  }

  SlistGuard header_list;
  for (const auto& h : request.headers) {
    if (h.name.find_first_of("\r\n:") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos) {
      // The value is never shown: it may be a secret.
      throw utils::ValueError("HTTP client: invalid header " + (h.name.find_first_of("\r\n") == std::string::npos
                                                                     ? "'" + h.name + "'"
                                                                     : std::string("name")));
    }
    header_list.append(h.name + ": " + h.value);
  }
  header_list.append("Expect:");  // no 100-continue round trip for larger bodies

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
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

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

  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    detail = redact_secrets(detail, secrets);
    if (logger()->should_log(spdlog::level::debug)) {
      logger()->debug("HTTP {} {} failed after {}ms: {}", method, shown_url, elapsed_ms, detail);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      throw HttpTimeoutError("HTTP " + method + " " + shown_url + " timed out after " + std::to_string(elapsed_ms) +
                                 "ms (limit " + std::to_string(options_.timeout.count()) + "ms): " + detail,
                             0, "", shown_url);
    }
    throw HttpError("HTTP " + method + " " + shown_url + " failed: " + detail, 0, "", shown_url);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (logger()->should_log(spdlog::level::debug)) {
    logger()->debug("HTTP {} {} -> {} in {}ms ({} bytes)", method, shown_url, response.status, elapsed_ms,
                    response.body.size());
  }
  return response;
}

HttpResponse HttpClient::send_checked(const HttpRequest& request) const {
  HttpResponse response = send(request);
  if (response.status < 200 || response.status > 299) {
    const std::vector<std::string> secrets = collect_secrets(options_, request.headers);
    const std::string shown_url = redact_secrets(mask_url_userinfo(request.url), secrets);
    const std::string body = redact_secrets(excerpt(response.body, kExcerptChars), secrets);
    throw HttpError("HTTP " + std::to_string(response.status) + " from " + upper(request.method) + " " + shown_url +
                        (body.empty() ? std::string() : ": " + body),
                    response.status, body, shown_url);
  }
  return response;
}

namespace {
Json parse_answer(const HttpClient& client, const HttpRequest& request, const HttpResponse& response) {
  try {
    return Json::parse(response.body);
  } catch (const nlohmann::json::exception&) {
    const std::string shown_url = client.redact(mask_url_userinfo(request.url), request.headers);
    const std::string body = client.redact(excerpt(response.body, HttpClient::kExcerptChars), request.headers);
    throw HttpError("HTTP " + std::to_string(response.status) + " from " + upper(request.method) + " " + shown_url +
                        ": answer is not JSON: " + body,
                    response.status, body, shown_url);
  }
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

std::string mask_url_userinfo(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t auth_begin = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_begin);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  const std::string_view authority = url.substr(auth_begin, auth_end - auth_begin);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view userinfo = authority.substr(0, at);
  std::string masked;
  if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
    masked = std::string(userinfo.substr(0, colon)) + ":***";
  } else {
    masked = "***";
  }
  return std::string(url.substr(0, auth_begin)) + masked + std::string(authority.substr(at)) +
         std::string(url.substr(auth_end));
}

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<const std::string*> order;
  for (const auto& s : secrets) {
    if (!s.empty()) order.push_back(&s);
  }
  std::sort(order.begin(), order.end(), [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
  std::string out(text);
  for (const std::string* s : order) {
    size_t pos = 0;
    while ((pos = out.find(*s, pos)) != std::string::npos) {
      out.replace(pos, s->size(), "***");
      pos += 3;
    }
  }
  return out;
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

std::string mask_urls_in_text(std::string_view text, std::string (*mask)(std::string_view)) {
  auto is_scheme_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
  };
  auto ends_url = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '`';
  };
  std::string out;
  size_t copied = 0;  // text[0, copied) is already in `out`
  size_t search = 0;
  while (true) {
    size_t sep = text.find("://", search);
    if (sep == std::string_view::npos) break;
    // The scheme: letters, digits, '+', '-', '.' back to a letter that starts it.
    size_t start = sep;
    while (start > copied && is_scheme_char(text[start - 1])) --start;
    while (start < sep && std::isalpha(static_cast<unsigned char>(text[start])) == 0) ++start;
    size_t end = sep + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    if (start == sep) {  // no scheme in front of "://"
      search = sep + 3;
      continue;
    }
    out.append(text.substr(copied, start - copied));
    out += mask(text.substr(start, end - start));
    copied = end;
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace corvantis::net
