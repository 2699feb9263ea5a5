// Test helper: runs thread-memory operations in a process of its own, for the tests of what
// survives a normal exit, a kill and damaged files.
//
//   banterhold_probe <data_dir> <op>...
//   ops: add:<text>  search:<query>  clear  state  kill (SIGKILL to itself)
// Every object is for user "u1", thread "t1", organisation "acme". Each op prints one line per
// result to standard output; log records go there too, as "log <level> <message>".
// PROBE_RUN_AS_UID=<uid>: when started as root, drop to that user first (so that file
// permissions apply).
#include <signal.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "corvantis/agents/memory/banterhold.hpp"
#include "corvantis/common/logging.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (const char* uid = std::getenv("PROBE_RUN_AS_UID"); uid && ::geteuid() == 0) {
    const auto id = static_cast<uid_t>(std::stoul(uid));
    if (::setgid(id) != 0 || ::setuid(id) != 0) return 3;
  }
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_pattern("log %l %v");
  corvantis::core::log_sinks()->set_sinks({sink});
  corvantis::core::set_log_level(spdlog::level::info);

  using corvantis::agents::memory::Banterhold;
  Banterhold memory({.user_id = "u1", .thread_id = "t1", .org_id = "acme", .data_dir = argv[1]});
  for (int i = 2; i < argc; ++i) {
    const std::string op = argv[i];
    if (op.rfind("add:", 0) == 0) {
      std::printf("added %s\n", memory.add(op.substr(4)).c_str());
    } else if (op.rfind("search:", 0) == 0) {
      for (const auto& text : memory.similarity_search(op.substr(7), 1000)) std::printf("hit %s\n", text.c_str());
    } else if (op == "clear") {
      memory.clear();
    } else if (op == "state") {
      std::printf("state pending=%lld dirty=%d\n", static_cast<long long>(memory.pending_persist()),
                  memory.dirty() ? 1 : 0);
    } else if (op == "kill") {
      std::fflush(stdout);
      ::kill(::getpid(), SIGKILL);
    } else {
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
