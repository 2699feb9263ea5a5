/*
 * Provides the HTTP server, the reply script and the program loop that the fake services share.
 * route() wraps a service's handler so that a request is recorded first and then held, failed,
 * refused for its key or passed on. A chat handler asks ChatScript::reply_for() for a reply and
 * gives it to ChatFakeServer::play(), which deals with delays, hangs and raw answers. One mutex
 * and one condition variable tie the recorded requests, the fault switches and stopping together,
 * so stop() can wake handlers that are waiting. SilentServer stands apart and just listens.
 */
#include "testing/fake_server.hpp"

#include "corvantis/common/program_args.hpp"
#include "corvantis/common/exceptions.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include "corvantis/common/json_parse.hpp"

namespace corvantis::testing {
namespace {

// The cast to unsigned char is needed because tolower is undefined for negative char values, which
// bytes above 127 can be.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Replaces from left to right and continues after the inserted text, so a replacement that
// contains the placeholder itself does not loop. The searched text must not be empty, or the loop
// would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Keep this list in step with turn_matches(): a name added just here would pass the check and then
// be ignored there, making its rule match too often.
const char* kKnownConditions[] = {"last_message_contains", "any_message_contains", "system_contains", "last_role",
                                  "has_tools", "tool_name", "model"};

// Rejects unknown names when a rule is added, so a misspelt condition shows up at once instead of
// being skipped during matching. Null stands for no conditions.
void check_match(const Json& match) {
  if (match.is_null()) return;
  if (!match.is_object()) throw std::invalid_argument("fake script: \"match\" must be an object");
  for (const auto& [key, _] : match.items()) {
    bool known = false;
    for (const char* k : kKnownConditions) known = known || key == k;
    if (!known) throw std::invalid_argument("fake script: unknown match condition \"" + key + "\"");
  }
}

void check_reply(const Json& reply) {
  if (!reply.is_object()) throw std::invalid_argument("fake script: a reply must be an object");
}

// Calls fn(fd, connected) for every IPv4 socket of this process whose local port is `port`:
// the listening socket (connected false) and the connections it accepted (connected true).
template <typename Fn>
void for_each_socket_on_port(int port, Fn fn) {
  // Relies on Linux's /proc. Where it cannot be opened the callback is not called, so both callers
  // below do nothing.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  std::vector<int> fds;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
  }
  ::closedir(dir);
  // The list also holds the descriptor of the directory itself, which is closed by now;
  // getsockname fails on it and it is skipped, as are files and pipes.
  for (int fd : fds) {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    // A client in the same process that is connected to this server has another local port, so its
    // end of the connection is not touched.
    if (ntohs(local.sin_port) != port) continue;
    sockaddr_in peer{};
    len = sizeof(peer);
    // getpeername succeeds just for a connected socket, which tells accepted connections from the
    // listener.
    fn(fd, ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0);
  }
}

// The HTTP library listens with a backlog of 5: simultaneous connects beyond it lose their SYN
// and wait a second for its retransmission. Listening again on the bound socket raises the backlog.
void widen_backlog(int port) {
  for_each_socket_on_port(port, [](int fd, bool connected) {
    // Calling listen again on a socket that already listens changes its backlog and keeps its
    // address.
    if (!connected) ::listen(fd, 512);
  });
}

// Shuts down every connection accepted on 127.0.0.1:`port`, so that handler threads waiting for
// the next request on a kept-alive connection return at once when the server stops (the HTTP
// library would otherwise wait out its keep-alive time-out).
void shutdown_accepted_connections(int port) {
  for_each_socket_on_port(port, [](int fd, bool connected) {
    if (connected) ::shutdown(fd, SHUT_RDWR);
  });
}

// Answers carry "charset=utf-8": besides being exact, the parameter keeps the HTTP library from
// compressing them (it compresses only the bare JSON type when a client accepts gzip or brotli),
// which would cost more than the whole exchange on the loopback interface.
constexpr const char* kJson = "application/json; charset=utf-8";

}  // namespace

// ---------------------------------------------------------------------------------------------
// RecordedRequest

std::string RecordedRequest::header(const std::string& name) const {
  // Stored names were lowered when the request was recorded, so lowering the wanted name makes the
  // lookup case-insensitive. The first value wins if a header is repeated.
  const std::string n = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == n) return v;
  }
  return {};
}

// Tells a header that is present but empty from one that is absent; header() returns an empty
// string for both.
bool RecordedRequest::has_header(const std::string& name) const {
  const std::string n = lower(name);
  for (const auto& [k, _] : headers) {
    if (k == n) return true;
  }
  return false;
}

std::string RecordedRequest::api_key() const {
  std::string auth = header("authorization");
  // A bearer token comes first, so "Bearer abc" gives abc. Next come the key headers in the listed
  // order, where a present but empty one also counts, and last the authorization value as it was
  // sent, which may be empty.
  if (auth.rfind("Bearer ", 0) == 0) return auth.substr(7);
  for (const char* h : {"x-goog-api-key", "api-key", "x-api-key"}) {
    if (has_header(h)) return header(h);
  }
  return auth;
}

// Turns a body that cannot be parsed into null instead of throwing, so handlers can detect it with
// is_object() and answer with status 400.
Json RecordedRequest::json() const {
  try {
    return core::parse_json_bounded(body);
  } catch (const nlohmann::json::exception&) {
    return Json();
  } catch (const utils::ValueError&) {
    return Json();
  }
}

// ---------------------------------------------------------------------------------------------
// ChatScript

ChatScript::ChatScript() : default_(Json{{"content", "ok"}}), settings_(Json::object()) {}

// Checks the complete script before taking the lock, so one that is rejected leaves the previous
// rules, default and settings in force. Call numbering is not reset by a new script.
void ChatScript::load(const Json& script) {
  if (!script.is_object()) throw std::invalid_argument("fake script: the script must be a JSON object");
  std::vector<Rule> rules;
  if (script.contains("rules")) {
    for (const auto& r : script.at("rules")) {
      Json match = r.value("match", Json::object());
      check_match(match);
      if (!r.contains("reply")) throw std::invalid_argument("fake script: a rule needs a \"reply\"");
      check_reply(r.at("reply"));
      // Without "times" the rule has no limit; with 2 it answers two turns and is then passed
      // over.
      std::optional<int> times;
      if (r.contains("times")) times = r.at("times").get<int>();
      rules.push_back(Rule{match, r.at("reply"), times});
    }
  }
  Json def = script.value("default", Json{{"content", "ok"}});
  check_reply(def);
  std::lock_guard lock(mu_);
  rules_ = std::move(rules);
  default_ = std::move(def);
  // The whole script is kept, so setting() can return any of its top-level keys, such as "models"
  // or "embeddings".
  settings_ = script;
}

// The new rule goes to the end, so earlier rules that match the same turn take precedence while
// they have uses left.
void ChatScript::add_rule(const Json& match, const Json& reply, std::optional<int> times) {
  check_match(match);
  check_reply(reply);
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{match.is_null() ? Json::object() : match, reply, times});
}

void ChatScript::set_default(const Json& reply) {
  check_reply(reply);
  std::lock_guard lock(mu_);
  default_ = reply;
}

// Returns a copy made under the lock, or null if the key is absent; callers test the type before
// use.
Json ChatScript::setting(const std::string& key) const {
  std::lock_guard lock(mu_);
  return settings_.contains(key) ? settings_.at(key) : Json();
}

namespace {

// All conditions must hold, so an empty match accepts any turn. Text comparison is case-sensitive.
// Without messages the last text and role are empty strings.
bool turn_matches(const Json& match, const ChatTurn& turn) {
  const std::string last_text = turn.messages.empty() ? std::string() : turn.messages.back().second;
  const std::string last_role = turn.messages.empty() ? std::string() : turn.messages.back().first;
  for (const auto& [key, want] : match.items()) {
    if (key == "last_message_contains") {
      if (last_text.find(want.get<std::string>()) == std::string::npos) return false;
    } else if (key == "any_message_contains") {
      bool found = false;
      for (const auto& [_, text] : turn.messages) found = found || text.find(want.get<std::string>()) != std::string::npos;
      if (!found) return false;
    } else if (key == "system_contains") {
      bool found = false;
      for (const auto& [role, text] : turn.messages) {
        found = found || (role == "system" && text.find(want.get<std::string>()) != std::string::npos);
      }
      if (!found) return false;
    } else if (key == "last_role") {
      if (last_role != want.get<std::string>()) return false;
    } else if (key == "has_tools") {
      if (turn.has_tools != want.get<bool>()) return false;
    } else if (key == "tool_name") {
      bool found = false;
      for (const auto& n : turn.tool_names) found = found || n == want.get<std::string>();
      if (!found) return false;
    } else if (key == "model") {
      if (turn.model != want.get<std::string>()) return false;
    }
  }
  return true;
}

}  // namespace

// Picks the first usable rule, or else the default, then fills in placeholders and completes the
// tool calls. Choosing a rule, using up one of its "times" and reserving call numbers happen under
// one lock, so parallel requests cannot spend the same use or get the same number.
Json ChatScript::reply_for(const ChatTurn& turn) {
  Json reply;
  int first_id = 0;
  {
    std::lock_guard lock(mu_);
    bool found = false;
    for (auto& rule : rules_) {
      if (rule.remaining && *rule.remaining <= 0) continue;
      if (!turn_matches(rule.match, turn)) continue;
      if (rule.remaining) --*rule.remaining;
      reply = rule.reply;
      found = true;
      break;
    }
    if (!found) reply = default_;
    if (reply.contains("tool_calls")) {
      // Reserves a range of numbers: if 3 were handed out and this reply has 2 calls, it gets
      // call_4 and call_5 and the counter moves to 5.
      first_id = next_call_id_ + 1;
      next_call_id_ += static_cast<int>(reply.at("tool_calls").size());
    }
  }
  // From here on the code works on its own copy of the reply, so the stored rule keeps its
  // placeholders and the lock is no longer needed.
  const std::string last_text = turn.messages.empty() ? std::string() : turn.messages.back().second;
  for (const char* field : {"content", "body"}) {
    if (reply.contains(field) && reply.at(field).is_string()) {
      std::string text = reply.at(field).get<std::string>();
      replace_all(text, "{last_message}", last_text);
      replace_all(text, "{api_key}", turn.api_key);
      reply[field] = text;
    }
  }
  if (reply.contains("tool_calls")) {
    Json calls = Json::array();
    int id = first_id;
    for (const auto& c : reply.at("tool_calls")) {
      Json call;
      call["id"] = c.contains("id") ? c.at("id").get<std::string>() : "call_" + std::to_string(id);
      // A call with its own id still uses up a number, which keeps this loop in line with the
      // range reserved above.
      ++id;
      call["name"] = c.at("name").get<std::string>();
      Json args = c.value("arguments", Json::object());
      if (args.is_string()) {
        // Text arguments are kept verbatim in arguments_text, so a script can send malformed JSON
        // to an OpenAI-style client. The parsed form falls back to an empty object.
        call["arguments_text"] = args.get<std::string>();
        try {
          call["arguments"] = core::parse_json_bounded(args.get<std::string>());
        } catch (const nlohmann::json::exception&) {
          call["arguments"] = Json::object();
        } catch (const utils::ValueError&) {
          call["arguments"] = Json::object();
        }
      } else {
        call["arguments"] = args;
        call["arguments_text"] = args.dump();
      }
      calls.push_back(call);
    }
    reply["tool_calls"] = calls;
  }
  return reply;
}

// ---------------------------------------------------------------------------------------------
// FakeHttpServer

struct FakeHttpServer::Impl {
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> started{false};

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // request recorded / stopping
  std::vector<RecordedRequest> requests;
  bool stopping = false;
  bool hang = false;
  std::optional<std::pair<int, std::string>> failure;
  std::optional<std::string> required_key;
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  // Sends small answers at once instead of letting Nagle's algorithm hold them back.
  impl_->server.set_tcp_nodelay(true);
  // Each kept-alive connection holds a worker thread between its requests: keep enough of them
  // that many clients at once never queue behind idle connections.
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // The high count keeps a busy connection from being closed after a number of requests; an idle
  // one is dropped after 2 seconds.
  impl_->server.set_keep_alive_max_count(1'000'000);
  impl_->server.set_keep_alive_timeout(2);
  // The two control routes are registered directly, not through route(), so they are not recorded
  // and still answer while a hang, failure or required key is set.
  impl_->server.Get("/__fake__/requests", [this](const httplib::Request&, httplib::Response& res) {
    Json out = Json::array();
    for (const auto& r : requests()) {
      Json headers = Json::object();
      // Object keys are unique, so a repeated header shows just its last value here.
      for (const auto& [k, v] : r.headers) headers[k] = v;
      out.push_back(Json{{"method", r.method},
                         {"path", r.path},
                         {"headers", headers},
                         {"body", r.body},
                         {"handling_us", r.handling_time.count()},
                         {"remote_port", r.remote_port}});
    }
    res.set_content(out.dump(), kJson);
  });
  impl_->server.Delete("/__fake__/requests", [this](const httplib::Request&, httplib::Response& res) {
    clear_requests();
    res.set_content("{}", kJson);
  });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

// Returns once the server accepts connections, so a client may connect right away. Port 0 lets the
// system choose; port_ then holds the real number.
void FakeHttpServer::start(int port) {
  // The exchange lets just one of two simultaneous callers go on. The checks below that fail
  // before the thread exists reset the flag, so start() can be tried again.
  if (impl_->started.exchange(true)) throw std::logic_error("fake server already started");
  {
    std::lock_guard lock(impl_->mu);
    // Clears what an earlier stop() left behind; otherwise handlers that wait would return at once
    // after a restart.
    impl_->stopping = false;
  }
  if (port < 0 || port > 65535) {
    impl_->started = false;
    throw std::invalid_argument("fake server: port " + std::to_string(port) + " is out of range");
  }
  // Address reuse only: with the library's default port sharing, a second server would bind a
  // busy port without complaint and the two would split its connections.
  impl_->server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  int bound = -1;
  if (port == 0) {
    bound = impl_->server.bind_to_any_port("127.0.0.1");
  } else if (impl_->server.bind_to_port("127.0.0.1", port)) {
    bound = port;
  }
  if (bound <= 0) {
    impl_->started = false;  // nothing to stop
    throw std::runtime_error("fake server: cannot listen on 127.0.0.1:" + std::to_string(port) +
                             " (port in use or not permitted)");
  }
  port_ = bound;
  // Must come after binding, when the socket exists, and uses port_ to find it.
  widen_backlog(port_);
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl_->server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("fake server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Does nothing if the server is not started, so calling it before the destructor does is harmless.
void FakeHttpServer::stop() {
  if (!impl_->started) return;
  {
    std::lock_guard lock(impl_->mu);
    // Set and announced before the join below: handlers in hold_until_stopped() or
    // sleep_unless_stopped() return just when they see it, and the listening thread cannot end
    // while they are busy.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  shutdown_accepted_connections(port_);
  if (impl_->thread.joinable()) impl_->thread.join();
  // Stopped: start() may listen again (start(port()) is a restart at the same address).
  impl_->started = false;
}

bool FakeHttpServer::running() const { return impl_->server.is_running(); }

std::string FakeHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Returns a copy, so the caller can go through it while new requests are being recorded.
std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// Counts requests recorded since the last clear_requests(), not answers: it may return true while
// the last one is still being handled. Returns false if the time runs out first.
bool FakeHttpServer::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

void FakeHttpServer::set_failure(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->failure = std::make_pair(status, std::move(body));
}

void FakeHttpServer::clear_failure() {
  std::lock_guard lock(impl_->mu);
  impl_->failure.reset();
}

void FakeHttpServer::set_required_key(std::optional<std::string> key) {
  std::lock_guard lock(impl_->mu);
  impl_->required_key = std::move(key);
}

// Replaces the earlier settings: a script without "failure" or "required_key" switches that
// behaviour off. A failure without a status uses 500, and a body that is not a string is sent as
// its JSON text.
void FakeHttpServer::apply_script_settings(const Json& script) {
  if (script.contains("failure")) {
    const Json& f = script.at("failure");
    const Json& body = f.value("body", Json(""));
    set_failure(f.value("status", 500), body.is_string() ? body.get<std::string>() : body.dump());
  } else {
    clear_failure();
  }
  if (script.contains("required_key")) {
    set_required_key(script.at("required_key").get<std::string>());
  } else {
    set_required_key(std::nullopt);
  }
}

void FakeHttpServer::set_hang(bool on) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->hang = on;
  }
  impl_->cv.notify_all();
}

void FakeHttpServer::hold_until_stopped() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->stopping; });
}

// New requests notify the same condition variable; the predicate sends the sleeper back to wait
// for the rest of its time.
void FakeHttpServer::sleep_unless_stopped(int ms) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return impl_->stopping; });
}

// Wraps the handler with recording, fault switches and timing. The fake services call this in
// their constructors, so the routes exist before start().
void FakeHttpServer::route(const std::string& method, const std::string& path_regex, Handler handler) {
  auto wrapped = [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    const auto started = std::chrono::steady_clock::now();
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    for (const auto& [k, v] : req.headers) {
      // The HTTP library adds these entries itself; leaving them out keeps the record to what the
      // client sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      rec.headers.emplace_back(lower(k), v);
    }
    rec.body = req.body;
    rec.remote_port = req.remote_port;
    size_t index;
    bool hang;
    std::optional<std::pair<int, std::string>> failure;
    std::optional<std::string> required_key;
    {
      // Recording and reading the switches share one lock, so a later change of a switch does not
      // affect this request. The lock is released before the handler runs, since a handler may
      // wait for long.
      std::lock_guard lock(impl_->mu);
      index = impl_->requests.size();
      impl_->requests.push_back(rec);
      hang = impl_->hang;
      failure = impl_->failure;
      required_key = impl_->required_key;
    }
    impl_->cv.notify_all();

    int status = 200;
    std::string body;
    std::string content_type = kJson;
    // The order sets the precedence: a hang hides a failure, and a failure hides the key check.
    // The handler runs just when none of them applies.
    if (hang) {
      hold_until_stopped();
      status = 503;
      body = "{\"error\":\"server stopping\"}";
    } else if (failure) {
      status = failure->first;
      body = failure->second;
      replace_all(body, "{api_key}", rec.api_key());
    } else if (required_key && rec.api_key() != *required_key) {
      // Also reached when no key was sent, because api_key() is then empty; an empty required key
      // would accept such a request.
      status = 401;
      body = Json{{"error",
                   {{"message", "Incorrect API key provided: " + rec.api_key()},
                    {"type", "invalid_request_error"},
                    {"code", "invalid_api_key"}}}}
                 .dump();
    } else {
      handler(rec, status, body, content_type);
    }
    res.status = status;
    res.set_content(body, content_type.c_str());
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    std::lock_guard lock(impl_->mu);
    // clear_requests() may have emptied the list while the answer was being prepared, so the index
    // can be out of range.
    if (index < impl_->requests.size()) impl_->requests[index].handling_time = took;
  };
  if (method == "GET") {
    impl_->server.Get(path_regex, wrapped);
  } else if (method == "POST") {
    impl_->server.Post(path_regex, wrapped);
  } else if (method == "PUT") {
    impl_->server.Put(path_regex, wrapped);
  } else if (method == "DELETE") {
    impl_->server.Delete(path_regex, wrapped);
  } else {
    throw std::invalid_argument("fake server: unsupported method " + method);
  }
}

// ---------------------------------------------------------------------------------------------
// ChatFakeServer

void ChatFakeServer::load_script(const Json& script) {
  script_.load(script);
  apply_script_settings(script);
}

void ChatFakeServer::load_script_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("fake server: cannot read script " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  load_script(core::parse_json_bounded(ss.str()));
}

// Returns true if the caller should render the reply as a normal chat answer, and false if status
// and body are already final. A delay applies in both cases and ends early when the server stops.
bool ChatFakeServer::play(const Json& reply, int& status, std::string& body) {
  if (reply.contains("delay_ms")) sleep_unless_stopped(reply.at("delay_ms").get<int>());
  if (reply.value("hang", false)) {
    hold_until_stopped();
    status = 503;
    body = "{\"error\":\"server stopping\"}";
    return false;
  }
  // A "body" is sent raw even with status 200, while a status other than 200 needs no body:
  // {"status": 429} gives an empty answer with 429. A reply with "content" and status 200 falls
  // through to normal rendering.
  if (reply.contains("body") || (reply.contains("status") && reply.at("status").get<int>() != 200)) {
    status = reply.value("status", 200);
    const Json& b = reply.value("body", Json(""));
    body = b.is_string() ? b.get<std::string>() : b.dump();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// SilentServer

SilentServer::SilentServer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("silent server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // The destructor does not run when a constructor throws, so the socket is closed here before the
  // exception.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 64) != 0) {
    ::close(fd_);
    throw std::runtime_error("silent server: bind/listen failed");
  }
  // Port 0 let the system choose, so the real number has to be read back from the socket.
  socklen_t len = sizeof(addr);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

SilentServer::~SilentServer() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// ---------------------------------------------------------------------------------------------
// Standalone programs

int run_fake_program(FakeHttpServer& server, const std::function<void(const Json&)>& load_script, int argc,
                     char** argv, const char* program_name) {
  long long port = 0;
  std::string script_path;
  bool stdin_lifetime = false;
  core::ProgramArgs args(argc, argv,
                         std::string("usage: ") + program_name + " [--port N] [--script FILE.json] [--stdin-lifetime]");
  while (args.next()) {
    if (args.is("--port")) {
      if (!args.int_value(port, 0, 65535)) return args.bad();
    } else if (args.is("--script")) {
      if (!args.nonempty_value(script_path)) return args.bad();
    } else if (args.is("--stdin-lifetime")) {
      stdin_lifetime = true;
    } else if (args.is_help()) {
      return args.help();
    } else {
      return args.bad();
    }
  }
  try {
    // The script is loaded before the server starts, so an unreadable or invalid one ends the
    // program with status 1 and no port is printed.
    if (!script_path.empty()) {
      std::ifstream in(script_path);
      if (!in) throw std::runtime_error("cannot read script " + script_path);
      std::stringstream ss;
      ss << in.rdbuf();
      load_script(core::parse_json_bounded(ss.str()));
    }
    // Signals are taken by sigwait below; block them before any server thread starts.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    server.start(static_cast<int>(port));
    // Printed after start(), when the port is known and connections are accepted; endl flushes it
    // so that a parent process reading a pipe sees it at once.
    std::cout << server.port() << std::endl;
    std::thread watcher;
    if (stdin_lifetime) {
      // Reads and discards input until end of file, which comes when the parent closes the pipe or
      // exits, then ends the program the same way a signal would.
      watcher = std::thread([] {
        char buf[256];
        while (std::fread(buf, 1, sizeof(buf), stdin) > 0) {
        }
        ::kill(::getpid(), SIGTERM);
      });
      // Detached because the thread may still be blocked in fread when the program ends through a
      // signal.
      watcher.detach();
    }
    int sig = 0;
    // A blocked signal stays pending, so one that arrives before this call, for example because
    // stdin was already closed, is not lost.
    sigwait(&set, &sig);
    server.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << program_name << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace corvantis::testing
