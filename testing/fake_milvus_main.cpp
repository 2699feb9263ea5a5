// Standalone fake Milvus REST v2 server for manual runs and demos:
//   fake-milvus [--port N] [--token T]
// Prints "listening on http://127.0.0.1:<port>" and serves until SIGINT/SIGTERM.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "testing/fake_milvus.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  corvantis::testing::FakeMilvusServer::Options options;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--token" && i + 1 < argc) {
      options.token = argv[++i];
    } else if (a == "-h" || a == "--help") {
      std::cout << "usage: fake-milvus [--port N] [--token T]\n";
      return 0;
    } else {
      std::cerr << "unknown argument: " << a << "\n";
      return 2;
    }
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  corvantis::testing::FakeMilvusServer server(options);
  server.start(port);
  std::cout << "listening on " << server.uri() << std::endl;
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.stop();
  return 0;
}
