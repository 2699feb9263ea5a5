#include "corvantis/common/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include "corvantis/common/redaction.hpp"
#include "corvantis/common/exceptions.hpp"

namespace corvantis::core {
namespace {

spdlog::level::level_enum level_from_env() {
  const char* v = std::getenv("CV_LOG_LEVEL");
  if (!v) return spdlog::level::warn;
  std::string s(v);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "debug" || s == "trace") return spdlog::level::debug;
  if (s == "info") return spdlog::level::info;
  if (s == "warning" || s == "warn") return spdlog::level::warn;
  if (s == "error") return spdlog::level::err;
  if (s == "critical") return spdlog::level::critical;
  return spdlog::level::warn;
}

// Marks records written by log_exception; the record's line number is the offset of the line
// break between the text and the traceback line, the one line break the formatter keeps.
constexpr const char* kTracebackMarker = "corvantis-traceback";

class EscapedPayload : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    std::string out;
    const auto split = static_cast<std::size_t>(msg.source.line);
    if (msg.source.funcname == kTracebackMarker && split < payload.size() && payload[split] == '\n') {
      out = escape_control(payload.substr(0, split)) + "\n" + escape_control(payload.substr(split + 1));
    } else {
      out = escape_control(payload);
    }
    dest.append(out.data(), out.data() + out.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedPayload>(); }
};

// The sink every logger writes to: each record loses the process's known secrets (see
// redaction.hpp) before any sink sees it, so that no sink a host or a test adds (a file, the
// step printer of a program) can show one that a client failed to redact.
class RedactingSinks : public spdlog::sinks::dist_sink_mt {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    const auto split = static_cast<std::size_t>(msg.source.line);
    std::string clean;
    spdlog::details::log_msg copy(msg);
    if (msg.source.funcname == kTracebackMarker && split < payload.size() && payload[split] == '\n') {
      // The text and its traceback line are redacted apart; the break between them moves along.
      const std::string text = redact_known_secrets(payload.substr(0, split));
      clean = text + "\n" + redact_known_secrets(payload.substr(split + 1));
      copy.source.line = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
    } else {
      clean = redact_known_secrets(payload);
    }
    copy.payload = spdlog::string_view_t(clean.data(), clean.size());
    spdlog::sinks::dist_sink_mt::sink_it_(copy);
  }
};

struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;
  std::map<std::string, Logger, std::less<>> loggers;
  spdlog::level::level_enum level;
  Registry() : sinks(std::make_shared<RedactingSinks>()), level(level_from_env()) {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(make_log_formatter());
    sinks->add_sink(err);
  }
};

// Never destroyed: loggers stay usable from exit hooks and detached threads.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// The text, a line break and the traceback line in one record.
void log_traceback(const Logger& logger, spdlog::level::level_enum level, const std::string& text,
                   const std::string& traceback) {
  const std::string msg = text + "\n" + traceback;
  const int split = text.size() < static_cast<std::size_t>(INT_MAX) ? static_cast<int>(text.size()) : 0;
  logger->log(spdlog::source_loc{"", split, kTracebackMarker}, level,
              spdlog::string_view_t(msg));
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_log_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<EscapedPayload>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %l %n: %*");
  return f;
}

Logger get_logger(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, r.sinks);
  logger->set_level(r.level);
  r.loggers.emplace(name, logger);
  return logger;
}

std::shared_ptr<spdlog::sinks::dist_sink_mt> log_sinks() { return registry().sinks; }

void set_log_level(spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.level = level;
  for (auto& [_, l] : r.loggers) l->set_level(level);
}

spdlog::level::level_enum log_level() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.level;
}

void log_exception(const Logger& logger, spdlog::level::level_enum level, const std::string& text,
                   std::exception_ptr error) {
  if (!logger->should_log(level)) return;
  if (!error) {
    logger->log(level, spdlog::string_view_t(text));
    return;
  }
  log_traceback(logger, level, text, utils::describe_exception(error));
}

void log_exception(const Logger& logger, spdlog::level::level_enum level, const std::string& text,
                   const std::exception& error) {
  if (!logger->should_log(level)) return;
  log_traceback(logger, level, text, utils::describe_exception(error));
}

}  // namespace corvantis::core
