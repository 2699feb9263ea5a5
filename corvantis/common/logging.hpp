#pragma once
// One helper hands out every logger of the project, so that all of them share the host's sinks
// and level. Module loggers are named by module path ("corvantis.llm.mindmint"); agent classes
// log through a logger named after the class.
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

#include <exception>
#include <memory>
#include <string>

#include "corvantis/common/export.hpp"

namespace corvantis::core {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of that name, created on first use with the shared sinks and the current level.
CORVANTIS_API Logger get_logger(const std::string& name);

// The formatter of the project's stderr sink: "2026-01-02 03:04:05,678 info corvantis.x: text".
// Control characters of the text are escaped ("\n", "\x1b"), so that a value from outside
// (user text, an id) cannot start a forged log line; the traceback line of `log_exception` is the
// one line break it keeps. A host that adds a sink of its own may give it this formatter.
CORVANTIS_API std::unique_ptr<spdlog::formatter> make_log_formatter();

// The sink every logger writes to. It holds one stderr sink at first; a host may replace or add
// sinks. Tests add a capturing sink (testing/log_capture.hpp).
CORVANTIS_API std::shared_ptr<spdlog::sinks::dist_sink_mt> log_sinks();

// Level of every logger, present and future. The initial level comes from CV_LOG_LEVEL
// ("debug", "info", "warning", "error"; default "warning").
CORVANTIS_API void set_log_level(spdlog::level::level_enum level);
CORVANTIS_API spdlog::level::level_enum log_level();

// Writes `text` followed by the exception's type, message and nested causes (the "with the
// traceback" lines of the system).
CORVANTIS_API void log_exception(const Logger& logger, spdlog::level::level_enum level, const std::string& text,
                                 std::exception_ptr error);
CORVANTIS_API void log_exception(const Logger& logger, spdlog::level::level_enum level, const std::string& text,
                                 const std::exception& error);

}  // namespace corvantis::core
