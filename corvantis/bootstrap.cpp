/*
 * Looks up each required variable by name and, if some are unset, reports them all in one line on
 * standard error and ends the process with status 1.
 */
#include "corvantis/bootstrap.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvantis/common/textform.hpp"

namespace corvantis::bootstrap {

void run() {
  static const char* const kRequired[] = {"OPENAI_API_KEY"};
  std::vector<std::string> missing;
  for (const char* name : kRequired)
    if (std::getenv(name) == nullptr) missing.emplace_back(name);
  if (missing.empty()) return;
  const std::string line = "[Corvantis] Missing env vars: " + core::repr_list(missing) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    // An interrupted write is tried again; other failures only end the loop, so the exit below is
    // still reached.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::exit(1);
}

}  // namespace corvantis::bootstrap
