#pragma once
// The start-up environment guard. A host calls run() at start-up so that a process lacking a
// mandatory environment variable stops there with a plain message; the program
// corvantis-bootstrap runs the same guard and reports success.
#include "corvantis/common/export.hpp"

namespace corvantis::bootstrap {

// Tests the process environment afresh on every call for the required variables (presence
// alone: an empty value counts as present). Returns when all are present. Otherwise writes
// "[Corvantis] Missing env vars: ['OPENAI_API_KEY']" and a line feed to standard error in one
// write and ends the process with exit status 1 through std::exit, so registered exit hooks
// (flushes, closing of shared connections) still run.
CORVANTIS_API void run();

}  // namespace corvantis::bootstrap
