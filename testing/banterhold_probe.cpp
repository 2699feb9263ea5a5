// Test helper: runs thread-memory operations in a process of its own, for the tests of what
// survives a normal exit, a kill and damaged files.
//
//   banterhold_probe <data_dir> [as:<user>,<thread>,<org>] <op>...
//   ops: add:<text>  search:<query>  recent (the last turns, level 0)  clear  state
//        kill (SIGKILL to itself)
// The object is for user "u1", thread "t1", organisation "acme" unless "as:" names others. Each op
// prints one line per result to standard output; log records go there too, as
// "log <level> <message>".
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
  std::string who[3] = {"u1", "t1", "acme"};
  int first_op = 2;
  if (argc > 2 && std::string(argv[2]).rfind("as:", 0) == 0) {
    const std::string ids = std::string(argv[2]).substr(3);
    const auto a = ids.find(','), b = ids.rfind(',');
    if (a == std::string::npos || a == b) return 2;
    who[0] = ids.substr(0, a);
    who[1] = ids.substr(a + 1, b - a - 1);
    who[2] = ids.substr(b + 1);
    first_op = 3;
  }
  Banterhold memory({.user_id = who[0], .thread_id = who[1], .org_id = who[2], .data_dir = argv[1]});
  for (int i = first_op; i < argc; ++i) {
    const std::string op = argv[i];
    if (op.rfind("add:", 0) == 0) {
      std::printf("added %s\n", memory.add(op.substr(4)).c_str());
    } else if (op.rfind("search:", 0) == 0) {
      for (const auto& text : memory.similarity_search(op.substr(7), 1000)) std::printf("hit %s\n", text.c_str());
    } else if (op == "recent") {
      for (const auto& text : memory.recent_turns(1000, 0)) std::printf("turn %s\n", text.c_str());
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
