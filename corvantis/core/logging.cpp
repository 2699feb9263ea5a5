/*
 * Hands out named loggers that all write to one shared distributing sink, which starts with a
 * stderr sink. A process-wide registry, built on first use, keeps the loggers by name together
 * with the current level. New loggers take that level, and a level change also reaches the
 * existing ones.
 */
#include "corvantis/core/logging.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "corvantis/utils/exceptions.hpp"

namespace corvantis::core {
namespace {

// Case is ignored, so "INFO" and "info" are the same. "trace" gives debug, and an unset or unknown
// value gives warn.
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

// mu guards loggers and level. The sinks pointer is set once in the constructor, so log_sinks
// reads it without the lock.
struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;
  std::map<std::string, Logger, std::less<>> loggers;
  spdlog::level::level_enum level;
  Registry() : sinks(std::make_shared<spdlog::sinks::dist_sink_mt>()), level(level_from_env()) {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_pattern("%Y-%m-%d %H:%M:%S,%e %l %n: %v");
    sinks->add_sink(err);
  }
};

// Never destroyed: loggers stay usable from exit hooks and detached threads.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

Logger get_logger(const std::string& name) {
  auto& r = registry();
  // Held across both lookup and insert, so two threads asking for the same new name get the same
  // logger.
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
  // Stored as well as applied below, so loggers created later start at this level too.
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
  // Checked first so that a suppressed message does not pay for describing the exception.
  if (!logger->should_log(level)) return;
  std::string msg = text;
  if (error) msg += "\n" + utils::describe_exception(error);
  // Passed as a string view, not a format string, so braces in the exception text are printed as
  // they are.
  logger->log(level, spdlog::string_view_t(msg));
}

void log_exception(const Logger& logger, spdlog::level::level_enum level, const std::string& text,
                   const std::exception& error) {
  if (!logger->should_log(level)) return;
  logger->log(level, spdlog::string_view_t(text + "\n" + utils::describe_exception(error)));
}

}  // namespace corvantis::core
