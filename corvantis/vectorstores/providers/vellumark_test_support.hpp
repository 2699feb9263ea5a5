// What the Milvus provider's tests share: the fixture over the fake Milvus REST v2 server, with no
// embedding service (the provider runs on hash embeddings), and the configuration that reaches it.
#pragma once

#include "corvantis/vectorstores/providers/vellumark.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "corvantis/common/hashing.hpp"
#include "corvantis/common/textform.hpp"
#include "corvantis/common/exceptions.hpp"
#include "corvantis/stores/vectorstores/factory.hpp"
#include "corvantis/vectorstores/providers/milvus_client.hpp"
#include "testing/deep_json.hpp"
#include "testing/fake_milvus.hpp"
#include "testing/log_capture.hpp"
#include "testing/support.hpp"

namespace corvantis::vectorstores::providers::vellumark_test_support {

using corvantis::testing::EnvGuard;
using corvantis::testing::FakeMilvusServer;
using corvantis::testing::LogCapture;

inline const char* kLogger = "corvantis.vectorstores.providers.vellumark";

// No embedding service in these tests: the provider runs on hash embeddings.
struct NoServiceKeys {
  EnvGuard a{"OPENAI_API_KEY", std::nullopt};
  EnvGuard b{"CV_OPENAI_API_KEY", std::nullopt};
};

inline utils::AgentConfig config_for(const std::string& uri, int fallback_dim = 16) {
  utils::AgentConfig c;
  c.org_id = "acme";
  c.vector_store.milvus.uri = uri;
  c.vector_store.milvus.fallback_dim = fallback_dim;
  c.vector_store.milvus.timeout = 5.0;
  c.api_keys_from_env = false;
  return c;
}

class MilvusProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { server.start(); }
  NoServiceKeys keys;
  FakeMilvusServer server;
};

}  // namespace corvantis::vectorstores::providers::vellumark_test_support
