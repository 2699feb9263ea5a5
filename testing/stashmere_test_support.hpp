#pragma once
// Helpers shared by the caching layer's test files, and the names they use; a test file takes them
// all with `using namespace test_support;`.
#include <gmock/gmock.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "corvantis/common/json.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::cache::test_support {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::LogCapture;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

inline constexpr int kDebug = spdlog::level::debug;
inline constexpr int kInfo = spdlog::level::info;
inline constexpr int kWarn = spdlog::level::warn;
inline constexpr int kErr = spdlog::level::err;

// Polls `pred` until it holds or `seconds` pass; the deadline only bounds a hang.
template <class Pred>
bool eventually(Pred pred, double seconds = 20.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// Number of this process's threads with that name (/proc/self/task/*/comm).
inline size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string s;
    std::getline(in, s);
    n += s == name;
  }
  return n;
}

// A metadata mapping in the order its entries are written.
inline Json md(std::initializer_list<std::pair<const char*, Json>> items) {
  Json j = Json::object();
  for (const auto& [k, v] : items) j[k] = v;
  return j;
}

}  // namespace corvantis::cache::test_support
