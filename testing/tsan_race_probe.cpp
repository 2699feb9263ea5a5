// A program for the ThreadSanitizer build's own test (tsan_suppressions_test.cpp): a fake HTTP
// server whose request handler updates one counter, and a few client threads sending requests to
// it at the same time.
//
//   tsan_race_probe racy     the handlers update a plain int with no lock: a data race in our code
//                            (on the server's handler threads), which the sanitizer must report
//   tsan_race_probe locked   the same under a mutex: nothing to report
//
// Each handler holds its request for a while after the update, so the requests overlap and the
// updates of two handler threads are not ordered by anything the sanitizer can see.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/net/http.hpp"
#include "testing/fake_server.hpp"

namespace {
int g_handled = 0;
std::mutex g_mu;
}  // namespace

int main(int argc, char** argv) {
  const bool racy = argc > 1 && std::strcmp(argv[1], "racy") == 0;
  const bool locked = argc > 1 && std::strcmp(argv[1], "locked") == 0;
  if (!racy && !locked) {
    std::fprintf(stderr, "usage: %s racy|locked\n", argv[0]);
    return 2;
  }
  corvantis::testing::FakeHttpServer server;
  server.route("GET", "/count",
               [racy](const corvantis::testing::RecordedRequest&, int& status, std::string& body, std::string&) {
                 if (racy) {
                   g_handled = g_handled + 1;
                 } else {
                   std::lock_guard lock(g_mu);
                   g_handled = g_handled + 1;
                 }
                 std::this_thread::sleep_for(std::chrono::milliseconds(200));
                 status = 200;
                 body = "counted";
               });
  server.start();
  const corvantis::net::HttpClient client;
  std::vector<std::thread> clients;
  int answered[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      const auto answer = client.send({.method = "GET", .url = server.url() + "/count"});
      answered[i] = answer.status == 200 && answer.body == "counted" ? 1 : 0;
    });
  }
  for (auto& t : clients) t.join();
  server.stop();
  const int ok = answered[0] + answered[1] + answered[2] + answered[3];
  std::printf("%d of 4 requests answered\n", ok);
  return ok == 4 ? 0 : 1;
}
