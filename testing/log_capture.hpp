#pragma once
// Captures log records of every project logger for the lifetime of the object. While it lives,
// the level of all loggers is debug; the old level is restored afterwards.
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvantis/common/logging.hpp"

namespace corvantis::testing {

struct LogRecord {
  std::string logger;
  spdlog::level::level_enum level;
  std::string message;
};

class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Messages, optionally only of one logger and/or at one level.
  std::vector<std::string> messages(const std::string& logger = "", int level = -1) const;
  // True if any message contains `needle` (optionally at the given level).
  bool contains(const std::string& needle, int level = -1) const;
  // Number of messages equal to `text` exactly.
  size_t count(const std::string& text) const;
  // Everything captured joined with newlines (for secrets checks and failure output).
  std::string all_text() const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum old_level_;
};

}  // namespace corvantis::testing
