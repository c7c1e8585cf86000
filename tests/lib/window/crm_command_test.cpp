// The `crm` command without a window: decoding the page's arguments, the
// reply envelope, failures of the handler, the worker pool, and which pages
// may call it or be navigated to.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/result.hpp"
#include "db/rows.hpp"
#include "lib/crm_command.hpp"
#include "lib/worker_pool.hpp"
#include "support/wait.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Echoes what the command handed over, so the tests see the decoded call.
db::Result<json> echo(const std::string& op, const json& args, const std::optional<std::string>& token) {
  // A call without a token reaches the handler as an empty optional. It is written here as JSON
  // null, so both an absent token and `"token":null` show up as `"token":null` in the echo.
  return json{{"op", op}, {"args", args}, {"token", token ? json(*token) : json()}};
}

// The reply as the page sees it: {"value": V} when resolved, {"error": text} when rejected.
json reply_of(const lib::CrmReply& reply) {
  // A resolved reply carries JSON text, so it is parsed back into a value. A rejection carries
  // plain text and is kept as a string, because parsing it as JSON would throw.
  return reply.ok ? json{{"value", json::parse(reply.text)}} : json{{"error", reply.text}};
}

// Each case is decoded and then run with `echo` as the handler, so what comes back is what the
// router would have been given. Both sides are compared as parsed JSON, which makes spacing and
// member order irrelevant.
TEST(CrmCommand, DecodesTheNamedArguments) {
  struct Case {
    const char* name;
    const char* call;
    const char* dispatched;  // what the router receives, as echo gives it
  };
  constexpr Case cases[] = {
      {"all three", R"({"op":"leads.get","args":{"id":5},"token":"t-1"})",
       R"({"op":"leads.get","args":{"id":5},"token":"t-1"})"},
      {"args absent is null", R"({"op":"auth.me"})", R"({"op":"auth.me","args":null,"token":null})"},
      {"token null is no token", R"({"op":"auth.me","args":{},"token":null})",
       R"({"op":"auth.me","args":{},"token":null})"},
      {"args of any type", R"({"op":"x","args":[1,"a"]})", R"({"op":"x","args":[1,"a"],"token":null})"},
      {"empty op reaches the engine", R"({"op":""})", R"({"op":"","args":null,"token":null})"},
      {"other members are ignored", R"({"op":"a.b","extra":1})", R"({"op":"a.b","args":null,"token":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = lib::decode_crm_call(c.call);
    // An assertion ends the whole test here, not just this case, because the next line needs a
    // decoded value to work with.
    ASSERT_TRUE(call.ok()) << call.error().text();
    EXPECT_EQ(reply_of(lib::run_crm_call(echo, call.value())), (json{{"value", json::parse(c.dispatched)}}));
  }
}

// Only the decoder runs here, so the refusal has to come from it and no handler is involved. Text
// that is not JSON at all, and JSON that is not an object, give the same message as a missing
// `op`.
TEST(CrmCommand, RefusesBadArgumentsBeforeTheEngine) {
  struct Case {
    const char* name;
    const char* call;
    const char* error;
  };
  constexpr Case cases[] = {
      {"no op", R"({"args":{}})", "invalid: The command `crm` needs `op` as text."},
      {"op null", R"({"op":null})", "invalid: The command `crm` needs `op` as text."},
      {"op a number", R"({"op":7})", "invalid: The command `crm` needs `op` as text."},
      {"op an object", R"({"op":{"name":"auth.me"}})", "invalid: The command `crm` needs `op` as text."},
      {"not an object", R"(["auth.me"])", "invalid: The command `crm` needs `op` as text."},
      {"not JSON", "{op:", "invalid: The command `crm` needs `op` as text."},
      {"nothing", "", "invalid: The command `crm` needs `op` as text."},
      {"token a number", R"({"op":"auth.me","token":12})", "invalid: The command `crm` needs `token` as text or null."},
      {"token an object", R"({"op":"auth.me","token":{}})",
       "invalid: The command `crm` needs `token` as text or null."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = lib::decode_crm_call(c.call);
    ASSERT_FALSE(call.ok());
    // `text()` puts the error's kind before its message, hence the leading `invalid: ` in every
    // expected text.
    EXPECT_EQ(call.error().text(), c.error);
  }
}

TEST(CrmCommand, PassesTheRoutersErrorUnchangedAndCatchesFailures) {
  struct Case {
    const char* name;
    lib::CrmDispatch dispatch;
    json reply;
  };
  // The cases differ in how the handler ends: a returned error, a thrown exception, a thrown int
  // that no `std::exception` handler would catch, a null value, and a string with the stray byte
  // 0xFF. That byte must come back as U+FFFD, the three bytes EF BF BD, since the JSON library by
  // default throws when it writes invalid UTF-8.
  const std::vector<Case> cases = {
      {"error text as returned",
       [](auto&, auto&, auto&) -> db::Result<json> {
         return db::app_error(db::ErrorCode::not_found, "Unknown operation `nope`.");
       },
       {{"error", "not_found: Unknown operation `nope`."}}},
      {"message with a line break",
       [](auto&, auto&, auto&) -> db::Result<json> { return db::invalid("first\nsecond"); },
       {{"error", "invalid: first\nsecond"}}},
      {"a handler that throws",
       [](auto&, auto&, auto&) -> db::Result<json> { throw std::runtime_error("disk on fire"); },
       {{"error", "error: the operation failed: disk on fire"}}},
      {"a failure without a message",
       [](auto&, auto&, auto&) -> db::Result<json> { throw 42; },
       {{"error", "error: the operation failed"}}},
      {"a null value is a value", [](auto&, auto&, auto&) -> db::Result<json> { return json(); }, {{"value", nullptr}}},
      {"text that is not UTF-8 is mended, not thrown",
       [](auto&, auto&, auto&) -> db::Result<json> { return json(std::string("a\xff")); },
       {{"value", "a\xEF\xBF\xBD"}}},
  };
  // One decoded call serves all the cases, since their handlers ignore the arguments.
  const auto call = lib::decode_crm_call(R"({"op":"x.y"})");
  ASSERT_TRUE(call.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply_of(lib::run_crm_call(c.dispatch, call.value())), c.reply);
  }
}

// A control character is written as six bytes (\u0001): the answer of the
// largest such text the page may get is exactly the bound, one more
// character passes it.
TEST(CrmCommand, RefusesAnAnswerPastItsBoundInWrittenBytes) {
  // The 2 is for the quotes around the JSON string, the 6 for each escaped character. With the 8
  // MiB the error text names, (8388608 - 2) / 6 is 1398101 characters.
  const std::size_t most_chars = (db::kMostAnswerBytes - 2) / 6;
  // The division must leave no remainder. If the bound changed to a size that does, the longest
  // text would end short of it and the exact size check below would fail.
  ASSERT_EQ(most_chars * 6 + 2, db::kMostAnswerBytes);
  const auto call = lib::decode_crm_call(R"({"op":"x.y"})");
  ASSERT_TRUE(call.ok());
  for (const std::size_t chars : {most_chars, most_chars + 1}) {
    SCOPED_TRACE(chars);
    const lib::CrmDispatch dispatch = [chars](auto&, auto&, auto&) -> db::Result<json> {
      // In memory the string is only about 1.3 MiB, far below the bound. A limit measured on the
      // unescaped length would let both sizes through.
      return json(std::string(chars, '\x01'));
    };
    const lib::CrmReply reply = lib::run_crm_call(dispatch, call.value());
    if (chars == most_chars) {
      EXPECT_TRUE(reply.ok);
      EXPECT_EQ(reply.text.size(), db::kMostAnswerBytes);
    } else {
      EXPECT_EQ(reply, (lib::CrmReply{false, "error: This answer would be larger than 8 MiB, so it was not sent."}));
    }
  }
}

// Runs a call through the pool and waits for its answer.
lib::CrmReply call_through(lib::WorkerPool& pool, lib::CrmDispatch dispatch, std::string call) {
  // The callback refers to this promise on the stack, so the function must not return before the
  // answer has come; the `get` at the end holds it here. There is no deadline, so a call that is
  // never answered blocks the test.
  std::promise<lib::CrmReply> answered;
  auto future = answered.get_future();
  lib::handle_crm_call(pool, std::move(dispatch), std::move(call),
                       [&answered](lib::CrmReply reply) { answered.set_value(std::move(reply)); });
  return future.get();
}

TEST(CrmCommand, RunsOnAWorkerNeverOnTheCallingThread) {
  lib::WorkerPool pool;
  const auto caller = std::this_thread::get_id();
  // Starts as the id of no thread, which also differs from the caller's. The check of the returned
  // value is therefore what proves that the handler ran at all.
  std::thread::id ran_on;
  const auto reply = call_through(
      pool,
      [&](auto&, auto&, auto&) -> db::Result<json> {
        // Written on the worker and read by the test without a lock: the answer passes through the
        // promise after this write, which orders the two.
        ran_on = std::this_thread::get_id();
        return json(1);
      },
      R"({"op":"a.b"})");
  EXPECT_EQ(reply_of(reply), (json{{"value", 1}}));
  EXPECT_NE(ran_on, caller);
}

// The slow call is submitted first and held until some answer has been recorded. On a pool that
// runs both at once, `settings.get` is recorded first and releases `ai.ask`, which comes second.
// If the quick call had to queue, the slow one would give up waiting and the order would be
// reversed.
TEST(CrmCommand, AQuickCallIsNotHeldUpByASlowOne) {
  lib::WorkerPool pool;
  std::mutex mutex;
  std::vector<std::string> finished;
  std::promise<void> release_slow;
  auto slow_may_finish = release_slow.get_future().share();
  const lib::CrmDispatch dispatch = [&](const std::string& op, auto&, auto&) -> db::Result<json> {
    if (op == "ai.ask") slow_may_finish.wait_for(test::kGenerousDeadline);
    return json(op);
  };
  std::promise<void> both;
  auto done = both.get_future();
  auto record = [&](lib::CrmReply reply) {
    // The two answers may arrive on different workers at the same time, so the list is guarded.
    // The exact sizes 1 and 2 make sure each promise is set once; a second `set_value` would
    // throw.
    std::lock_guard lock(mutex);
    finished.push_back(reply_of(reply)["value"].get<std::string>());
    if (finished.size() == 1) release_slow.set_value();
    if (finished.size() == 2) both.set_value();
  };
  lib::handle_crm_call(pool, dispatch, R"({"op":"ai.ask"})", record);
  lib::handle_crm_call(pool, dispatch, R"({"op":"settings.get"})", record);
  // Longer than the slow call may wait, so only a quick call held up behind it fails.
  ASSERT_EQ(done.wait_for(2 * test::kGenerousDeadline), std::future_status::ready);
  // No lock is needed for this read: `both` is set after the second entry was added, and the wait
  // above has seen it.
  EXPECT_EQ(finished, (std::vector<std::string>{"settings.get", "ai.ask"}));
}

TEST(WorkerPool, GrowsForBlockedJobsUpToItsCapAndQueuesBeyond) {
  lib::WorkerPool pool({.max_threads = 3, .idle_timeout = 5s});
  std::promise<void> open_gate;
  auto gate = open_gate.get_future().share();
  std::atomic<int> started{0}, done{0};
  for (int i = 0; i < 5; ++i)
    pool.submit(
        [&] {
          // Counted before the gate, so `started` tells how many jobs hold a thread, while `done`
          // tells how many have passed the gate.
          ++started;
          gate.wait();
          ++done;
        },
        [] { ADD_FAILURE() << "cancelled"; });
  // submit starts the threads it grows: once it has returned, the cap holds,
  // and each of the three threads is held at the gate by one job while the
  // other two wait in the queue.
  EXPECT_EQ(pool.thread_count(), 3u);
  ASSERT_TRUE(test::wait_until([&] { return started == 3; }));
  open_gate.set_value();
  // The two queued jobs can only run once the first three let go of their threads. The counters
  // are destroyed before the pool, which was declared first, so the jobs must be through with them
  // by the end of the test.
  ASSERT_TRUE(test::wait_until([&] { return done == 5; }));
  EXPECT_EQ(started.load(), 5);
}

TEST(WorkerPool, IdleThreadsEndAndAreStartedAgainWhenNeeded) {
  lib::WorkerPool pool({.max_threads = 4, .idle_timeout = 30ms});
  std::promise<void> ran;
  pool.submit([&] { ran.set_value(); }, [] {});
  ran.get_future().wait();
  // The count must fall to zero: the pool keeps no spare thread, so the next job depends on
  // `submit` starting a new one.
  ASSERT_TRUE(test::wait_until([&] { return pool.thread_count() == 0; }));
  std::promise<void> again;
  pool.submit([&] { again.set_value(); }, [] {});
  EXPECT_EQ(again.get_future().wait_for(test::kGenerousDeadline), std::future_status::ready);
}

// A call still queued when the pool goes (no worker was ever free for it).
TEST(CrmCommand, ACancelledJobAnswersTheCancellationText) {
  // Declared outside the block so that the gate outlives the pool and can stay shut while the pool
  // is destroyed.
  std::promise<void> open_gate;
  auto gate = open_gate.get_future().share();
  lib::CrmReply reply;
  {
    lib::WorkerPool pool({.max_threads = 1, .idle_timeout = 5s});
    std::promise<void> first_started;
    pool.submit(
        [&first_started, gate] {
          first_started.set_value();
          gate.wait();
        },
        [] {});
    // Makes sure the only worker is already held by the first job, so the call submitted next has
    // to stay in the queue.
    first_started.get_future().wait();
    lib::handle_crm_call(pool, echo, R"({"op":"auth.me"})", [&](lib::CrmReply r) { reply = std::move(r); });
  }
  // Opened only after the pool is gone, so its destructor must return without waiting for the
  // blocked job. That job keeps its own copy of `gate` for this reason.
  open_gate.set_value();
  // `echo` would have resolved with a value, so an error shows the call never ran. It is read
  // without waiting: the answer must have been given by the time the destructor returned.
  EXPECT_EQ(reply_of(reply), (json{{"error", "error: the operation was cancelled before it could run"}}));
}

// Several addresses merely begin like an accepted one: a longer host name, `localhost` as the user
// part before an `@`, and port 51830 after 5183. A plain prefix comparison would accept them. The
// local http page counts only in a development build.
TEST(PagePolicy, OnlyTheProgramsOwnPagesMayCallTheEngine) {
  using lib::BuildKind;
  struct Case {
    const char* uri;
    bool release;
    bool development;
  };
  constexpr Case cases[] = {
      {"corvantis://localhost/", true, true},
      {"corvantis://localhost", true, true},
      {"corvantis://localhost/leads/42?x=1", true, true},
      {"corvantis://localhost.evil.example/", false, false},
      {"corvantis://localhost@evil.example/", false, false},
      {"corvantis://other/", false, false},
      {"http://127.0.0.1:5183/", false, true},
      {"http://127.0.0.1:5183/leads", false, true},
      {"http://127.0.0.1:51830/", false, false},
      {"http://127.0.0.1:5184/", false, false},
      {"http://localhost:5183/", false, false},
      {"https://example.com/", false, false},
      {"file:///etc/passwd", false, false},
      {"about:blank", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(lib::is_own_page(c.uri, BuildKind::release), c.release);
    EXPECT_EQ(lib::is_own_page(c.uri, BuildKind::development), c.development);
  }
}

// Navigation is wider than the right to call: `about:blank` may be opened but may not call the
// engine. A `blob:` address is judged by the origin inside it, and `about:config` shows that the
// `about:` scheme alone is not enough.
TEST(PagePolicy, NavigationStaysOnTheProgramsOwnPages) {
  using lib::BuildKind;
  struct Case {
    const char* uri;
    bool release;
    bool development;
  };
  constexpr Case cases[] = {
      {"corvantis://localhost/leads", true, true},
      {"about:blank", true, true},
      {"about:srcdoc", true, true},
      {"blob:corvantis://localhost/2b1f6f4e-8c1d-4a7e-9d55-2f1f3f5e9a10", true, true},
      {"blob:https://example.com/2b1f", false, false},
      {"http://127.0.0.1:5183/leads", false, true},
      {"https://example.com/", false, false},
      {"http://127.0.0.1:5184/call", false, false},
      {"file:///home/user/Downloads/leads.csv", false, false},
      {"data:text/html,<script>1</script>", false, false},
      {"javascript:alert(1)", false, false},
      {"about:config", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(lib::may_navigate(c.uri, BuildKind::release), c.release);
    EXPECT_EQ(lib::may_navigate(c.uri, BuildKind::development), c.development);
  }
}

TEST(CrmCommand, ArgumentsNestedPastTheLimitAreNotACall) {
  const struct {
    const char* name;
    // Counts the arrays inside `args` only. The call object around them adds one level, so 255
    // arrays make 256 levels and still decode, while 256 arrays make 257 and do not.
    int depth;
    bool decodes;
  } cases[] = {{"an attack's depth", 70000, false}, {"one past the limit", 256, false}, {"at the limit", 255, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A depth of 2 would give `{"op":"auth.me","args":[[]]}`, so the text is well-formed at every
    // depth and only the nesting can make it fail.
    const std::string text = R"({"op":"auth.me","args":)" + std::string(c.depth, '[') + std::string(c.depth, ']') + "}";
    auto call = lib::decode_crm_call(text);
    EXPECT_EQ(call.ok(), c.decodes);
    if (!call.ok()) {
      // The message speaks of `op` although the text has a valid one: a text nested too deeply is
      // refused as a whole, like one that is not JSON.
      EXPECT_EQ(call.error().text(), "invalid: The command `crm` needs `op` as text.");
    }
  }
}

}  // namespace
