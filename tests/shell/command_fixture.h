// The command tests' fixture: the host fixture's state, runtime and recording application with
// the program's command table over them, and calls answered through a recording reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "src/shell/commands.h"
#include "tests/support/host_fixture.h"

namespace pavlet::testing {

// What the page got for one call.
struct Answer {
  bool handled = false;
  bool ok = false;
  std::string text;  // JSON on success, the message otherwise
  int answers = 0;   // how many times the reply was answered
};

// Collects the answers of one call; safe from any thread.
class AnswerBox {
 public:
  CallReply reply() {
    auto self = shared_;
    return CallReply([self](bool ok, std::string text) {
      std::lock_guard lock(self->mu);
      ++self->count;
      self->ok = ok;
      self->text = std::move(text);
      self->cv.notify_all();
    });
  }
  // Waits (at most 20 s) for the first answer; none when it never came.
  std::optional<Answer> wait() {
    std::unique_lock lock(shared_->mu);
    if (!shared_->cv.wait_for(lock, std::chrono::seconds(20),
                              [this] { return shared_->count > 0; })) {
      return std::nullopt;
    }
    return Answer{true, shared_->ok, shared_->text, shared_->count};
  }
  int count() {
    std::lock_guard lock(shared_->mu);
    return shared_->count;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    bool ok = false;
    std::string text;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class CommandFixture : public HostFixture {
 public:
  std::shared_ptr<CommandEnv> env() {
    if (!env_) {
      env_ = std::make_shared<CommandEnv>(state(), app_ptr());
      env_->web_root = [this]() { return web_root(); };
      table_ = std::make_unique<CommandTable>(rt_.executor(), env_);
    }
    return env_;
  }
  CommandTable& table() {
    env();
    return *table_;
  }

  // Calls `name` as the page would and waits for its answer.
  Answer call(std::string_view name, std::string_view args_json = "{}") {
    AnswerBox box;
    const bool handled = table().dispatch(name, std::string(args_json), box.reply());
    if (!handled) return Answer{};
    auto answer = box.wait();
    if (!answer) {
      ADD_FAILURE() << name << " was never answered";
      return Answer{true, false, "", 0};
    }
    return *answer;
  }
  // The answer's JSON, failing the test when the call failed.
  json::Value ok_json(std::string_view name, std::string_view args_json = "{}") {
    const Answer a = call(name, args_json);
    EXPECT_TRUE(a.ok) << name << " " << args_json << ": " << a.text;
    auto parsed = json::parse_strict(a.text);
    if (!parsed.ok()) return json::Value();
    return std::move(parsed).value();
  }
  // The failure text, failing the test when the call succeeded.
  std::string failure(std::string_view name, std::string_view args_json = "{}") {
    const Answer a = call(name, args_json);
    EXPECT_TRUE(a.handled) << name;
    EXPECT_FALSE(a.ok) << name << " " << args_json << " answered " << a.text;
    return a.text;
  }

 private:
  std::shared_ptr<CommandEnv> env_;
  std::unique_ptr<CommandTable> table_;
};

// `value` as a JSON string literal, for building arguments.
inline std::string js(std::string_view value) {
  return json::compact(json::Value(std::string(value)));
}

}  // namespace pavlet::testing
