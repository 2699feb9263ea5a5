/*
 * Checks the per-thread binding of client contexts: which mapping a thread sees, what scopes
 * restore, which inputs are refused and how the shared default behaves under concurrent writes.
 * Most cases run their body on a new thread, because a binding left on the test runner's thread
 * would leak into later cases. Identity is checked by comparing pointers, since two empty mappings
 * would look alike by content. The last case runs on the runner's own thread and removes the keys
 * it wrote to the default mapping.
 */
#include "corvantis/context/callerscope.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "corvantis/common/exceptions.hpp"

namespace corvantis::context {
namespace {

// Each test runs on a fresh thread, so that it starts unbound whatever ran before in the process.
template <class F>
void on_fresh_thread(F&& f) {
  // The join ends the thread before the caller goes on, so a lambda may capture the caller's
  // locals by reference, and the thread's binding disappears with it.
  std::thread t(std::forward<F>(f));
  t.join();
}

TEST(ClientContext, UnboundThreadsShareOneEmptyDefault) {
  // The raw pointers are compared after both threads have ended. They stay valid because the
  // default mapping is not destroyed.
  ClientContext* seen[2] = {nullptr, nullptr};
  bool empty[2] = {false, false};
  for (int i = 0; i < 2; ++i)
    on_fresh_thread([&, i] {
      seen[i] = get_client_context().get();
      empty[i] = get_client_context()->empty();
    });
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_TRUE(empty[0]);
  EXPECT_EQ(std::string(kClientContextVarName), "client_context");
}

TEST(ClientContext, SetStoresTheObjectItself) {
  on_fresh_thread([] {
    auto ctx = ClientContext::make({{"client", "web"}});
    set_client_context(ctx);
    EXPECT_EQ(get_client_context(), ctx);
    // The change goes through the caller's pointer and is read through the binding, so a copy made
    // by the setter would fail here.
    ctx->set("added_later", 1);
    EXPECT_EQ(get_client_context()->get("added_later"), Json(1));
    EXPECT_EQ(get_client_context()->get("client", "none"), Json("web"));
  });
}

TEST(ClientContext, ASetInOneThreadIsInvisibleInAnother) {
  on_fresh_thread([] {
    auto ctx = ClientContext::make({{"k", "v"}});
    set_client_context(ctx);
    ClientContextPtr other;
    std::thread t([&] { other = get_client_context(); });
    t.join();
    EXPECT_NE(other, ctx);
    EXPECT_FALSE(other->contains("k"));
  });
}

TEST(ClientContext, ClearBindsAFreshEmptyMappingEachTime) {
  on_fresh_thread([] {
    // Taken while the thread is still unbound, which is the only time this call returns the
    // default mapping.
    const ClientContextPtr shared_default = get_client_context();
    clear_client_context();
    auto first = get_client_context();
    EXPECT_TRUE(first->empty());
    EXPECT_NE(first, shared_default);
    first->set("only-here", true);
    EXPECT_FALSE(shared_default->contains("only-here"));
    clear_client_context();
    // The variable first still holds the earlier mapping, so its address cannot be reused and the
    // inequality really proves that a new object was made.
    EXPECT_NE(get_client_context(), first);
  });
}

TEST(ClientContext, ScopeBindsAndRestoresTheUnboundState) {
  on_fresh_thread([] {
    const ClientContextPtr shared_default = get_client_context();
    auto ctx = ClientContext::make({{"a", 1}});
    {
      ClientContextScope scope(ctx);
      EXPECT_EQ(get_client_context(), ctx);
    }
    EXPECT_EQ(get_client_context(), shared_default);
    // The pointer check alone would also pass if the scope had bound the default mapping
    // explicitly. This one requires the optional itself to be empty again.
    EXPECT_FALSE(current_client_context_binding().has_value());
  });
}

TEST(ClientContext, ScopeRestoresThePreviousBindingAfterAnError) {
  on_fresh_thread([] {
    auto outer = ClientContext::make({{"who", "outer"}});
    set_client_context(outer);
    auto inner = ClientContext::make({{"who", "inner"}});
    try {
      // The exception leaves through the scope's destructor, so by the time the handler runs the
      // outer mapping must be bound again.
      client_context_scope(inner, [&] {
        EXPECT_EQ(get_client_context(), inner);
        throw std::runtime_error("block failed");
      });
      FAIL() << "the error was swallowed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "block failed");
    }
    EXPECT_EQ(get_client_context(), outer);
  });
}

TEST(ClientContext, SetOrClearInsideAScopeIsUndoneByItsExit) {
  on_fresh_thread([] {
    auto before = ClientContext::make({{"n", 0}});
    set_client_context(before);
    {
      ClientContextScope scope(ClientContext::make({{"n", 1}}));
      set_client_context(ClientContext::make({{"n", 2}}));
      // Both calls replace the binding inside the scope, but the scope saved its own copy of the
      // earlier one, so neither can affect what is restored.
      clear_client_context();
      EXPECT_TRUE(get_client_context()->empty());
    }
    EXPECT_EQ(get_client_context(), before);
  });
}

TEST(ClientContext, NestedScopesRestoreInReverseOrder) {
  on_fresh_thread([] {
    const ClientContextPtr shared_default = get_client_context();
    auto a = ClientContext::make({{"level", "a"}});
    auto b = ClientContext::make({{"level", "b"}});
    int value = client_context_scope(a, [&] {
      // This block returns nothing while the outer one returns an int, so the helper is exercised
      // with both kinds of result.
      client_context_scope(b, [&] { EXPECT_EQ(get_client_context(), b); });
      EXPECT_EQ(get_client_context(), a);
      return 42;
    });
    EXPECT_EQ(value, 42);
    EXPECT_EQ(get_client_context(), shared_default);
  });
}

TEST(ClientContext, NullAndNonMappingsAreRefusedWithTypeError) {
  on_fresh_thread([] {
    auto ctx = ClientContext::make({{"kept", true}});
    set_client_context(ctx);
    EXPECT_THROW(set_client_context(nullptr), utils::TypeError);
    EXPECT_EQ(get_client_context(), ctx);
    bool ran = false;
    EXPECT_THROW(client_context_scope(nullptr, [&] { ran = true; }), utils::TypeError);
    // The scope is constructed before the block is called, so a refused context must leave the
    // block unexecuted.
    EXPECT_FALSE(ran);
    EXPECT_EQ(get_client_context(), ctx);
    EXPECT_THROW(ClientContext::make(Json::array({1, 2})), utils::TypeError);
    EXPECT_THROW(ClientContext::make(Json("text")), utils::TypeError);
    try {
      set_client_context(nullptr);
    } catch (const utils::TypeError& e) {
      EXPECT_NE(std::string(e.what()).find("context"), std::string::npos);
    }
  });
}

TEST(ClientContext, AWorkerCanEnterItsCreatorsBinding) {
  on_fresh_thread([] {
    auto ctx = ClientContext::make({{"request", "r1"}});
    set_client_context(ctx);
    const ClientContextBinding captured = current_client_context_binding();
    ClientContextPtr in_worker;
    std::thread worker([&] {
      // A new thread does not inherit the binding, so the captured value has to be entered here,
      // inside the worker.
      ClientContextScope scope(captured);
      in_worker = get_client_context();
    });
    worker.join();
    EXPECT_EQ(in_worker, ctx);
  });
}

TEST(ClientContext, ConcurrentWritesToTheSharedDefaultAreSafe) {
  // Eight threads that bound nothing all write to and read from the one default mapping.
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      auto ctx = get_client_context();
      for (int i = 0; i < kEach; ++i) {
        ctx->set("thread-" + std::to_string(t), i);
        ctx->set("shared", t);
        (void)ctx->get("shared");
        (void)ctx->to_json();
        // This happens at i = 0, 50, 100 and so on up to 450. The update that follows puts the key
        // back each time, so it exists when the loop ends.
        if (i % 50 == 0) ctx->erase("transient-" + std::to_string(t));
        ctx->update(Json{{"transient-" + std::to_string(t), i}});
      }
    });
  }
  for (auto& th : threads) th.join();
  auto ctx = get_client_context();
  // Each thread writes its own key with 0 to 499 in order, so 499 must remain. The key "shared"
  // has eight writers, so only its presence can be checked.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ctx->get("thread-" + std::to_string(t)), Json(kEach - 1));
  EXPECT_TRUE(ctx->contains("shared"));
  // The default mapping outlives this case, and the first case expects it to be empty, so each key
  // written above is removed again.
  for (int t = 0; t < kThreads; ++t) {
    ctx->erase("thread-" + std::to_string(t));
    ctx->erase("transient-" + std::to_string(t));
  }
  ctx->erase("shared");
  EXPECT_TRUE(ctx->empty());
}

}  // namespace
}  // namespace corvantis::context
