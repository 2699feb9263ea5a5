// Standalone fake service for demos, scripts and benchmarks: prints its port, serves until
// SIGINT/SIGTERM. Usage: fake-ollama [--port N] [--script FILE.json] [--stdin-lifetime]
#include "testing/fake_ollama.hpp"

int main(int argc, char** argv) {
  corvantis::testing::FakeOllama server;
  return corvantis::testing::run_fake_program(
      server, [&](const corvantis::Json& script) { server.load_script(script); }, argc, argv, "fake-ollama");
}
