// Standalone fake Milvus REST v2 server for manual runs and demos:
//   fake-milvus [--port N] [--token T]
// Prints "listening on http://127.0.0.1:<port>" and serves until SIGINT/SIGTERM. A bad command
// line ends with the usage and exit status 2; a port that cannot be bound with exit status 1.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "corvantis/common/program_args.hpp"
#include "testing/fake_milvus.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  corvantis::testing::FakeMilvusServer::Options options;
  long long port = 0;
  corvantis::core::ProgramArgs args(argc, argv, "usage: fake-milvus [--port N] [--token T]");
  while (args.next()) {
    if (args.is("--port")) {
      if (!args.int_value(port, 0, 65535)) return args.bad();
    } else if (args.is("--token")) {
      std::string token;
      if (!args.nonempty_value(token)) return args.bad();
      options.token = token;
    } else if (args.is_help()) {
      return args.help();
    } else {
      return args.bad();
    }
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    corvantis::testing::FakeMilvusServer server(options);
    server.start(static_cast<int>(port));
    std::cout << "listening on " << server.uri() << std::endl;
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "fake-milvus: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
