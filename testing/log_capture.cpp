/*
 * Collects log records in memory while a LogCapture lives, so that a test can check what was
 * logged. The constructor adds a sink to the shared log sinks and sets the wanted level; the
 * destructor removes the sink and restores the earlier level. Queries work on a snapshot copied
 * under the sink's mutex, so other threads may go on logging meanwhile.
 */
#include "testing/log_capture.hpp"

namespace corvantis::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> snapshot() {
    std::lock_guard lock(this->mutex_);
    return records_;
  }
  void clear_records() {
    std::lock_guard lock(this->mutex_);
    records_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Copies the name and text, because the message only refers to memory of the logging call.
    // base_sink already holds mutex_ here.
    records_.push_back(LogRecord{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                                 std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

LogCapture::LogCapture(spdlog::level::level_enum level)
    : sink_(std::make_shared<Sink>()), old_level_(core::log_level()) {
  core::log_sinks()->add_sink(sink_);
  core::set_log_level(level);
}

LogCapture::~LogCapture() {
  core::log_sinks()->remove_sink(sink_);
  core::set_log_level(old_level_);
}

std::vector<LogRecord> LogCapture::records() const { return sink_->snapshot(); }

// An empty `logger` or a negative `level` turns that filter off; otherwise the level must be
// equal, not merely at least as high.
std::vector<std::string> LogCapture::messages(const std::string& logger, int level) const {
  std::vector<std::string> out;
  for (auto& r : sink_->snapshot()) {
    if (!logger.empty() && r.logger != logger) continue;
    if (level >= 0 && r.level != level) continue;
    out.push_back(r.message);
  }
  return out;
}

bool LogCapture::contains(const std::string& needle, int level) const {
  for (auto& r : sink_->snapshot()) {
    if (level >= 0 && r.level != level) continue;
    if (r.message.find(needle) != std::string::npos) return true;
  }
  return false;
}

size_t LogCapture::count(const std::string& text) const {
  size_t n = 0;
  for (auto& r : sink_->snapshot())
    if (r.message == text) ++n;
  return n;
}

std::string LogCapture::all_text() const {
  std::string out;
  for (auto& r : sink_->snapshot()) {
    out += r.logger + " " + spdlog::level::to_string_view(r.level).data() + " " + r.message + "\n";
  }
  return out;
}

void LogCapture::clear() { sink_->clear_records(); }

}  // namespace corvantis::testing
