/*
 * Runs a named command with a JSON payload through invoke_handler and hands its answer back as
 * text. The environment joins an application state over a temporary directory, a fake application
 * and a map of secrets, so a test can call a command and then inspect the disk or the map. An
 * environment variable points the data directory into the same temporary directory and gets its
 * former value back on teardown. Members are built in declaration order and refer to earlier ones,
 * so that order matters.
 */
#pragma once
// The production commands run through the real dispatcher on an application
// whose data directory lies in a test directory (QX_APP_DATA_HOME).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/api/production/secret_store.h"
#include "app/commands/dispatcher.h"
#include "app/commands/ipc_pool.h"
#include "app/launch_plan.h"
#include "fakes.h"
#include "zip_fixture.h"

namespace qx::test {

// Sets (or unsets, with nullopt) an environment variable for a scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the change, because setenv may invalidate the pointer getenv
    // returned. A variable that was unset leaves old_ empty, which the destructor tells apart from
    // one set to an empty text.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  // Held as a pointer, not copied, so the name must outlive this object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

inline AppJson app_config(std::string id, std::string name, bool id_generated) {
  AppJson config = error_page_config();
  config.app.id = std::move(id);
  config.app.name = std::move(name);
  config.app.id_generated = id_generated;
  return config;
}

inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  // lstat reports on a symbolic link itself, not its target. A missing path gives 0, the same as a
  // file with no permission bits.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool exists_nofollow(const std::string& path) {
  struct stat st {};
  // A dangling link counts as existing, which stat would miss.
  return ::lstat(path.c_str(), &st) == 0;
}

// A secret store in memory; switched off, every call fails as the Secret
// Service's absence does.
class FakeSecretStore final : public SecretStore {
 public:
  Result<void, std::string> store(const std::string& app, const std::string& id, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (!available) return err(secret_store_unavailable("the fake store is off"));
    items_[{app, id}] = std::string(secret);
    return {};
  }
  Result<std::optional<SecretText>, std::string> lookup(const std::string& app, const std::string& id) override {
    std::lock_guard lock(mutex_);
    if (!available) return err(secret_store_unavailable("the fake store is off"));
    auto it = items_.find({app, id});
    // A missing secret is a success with an empty optional; only a store that is switched off
    // gives an error.
    if (it == items_.end()) return std::optional<SecretText>();
    return std::optional<SecretText>(SecretText(it->second));
  }
  Result<void, std::string> clear(const std::string& app, const std::optional<std::string>& id) override {
    std::lock_guard lock(mutex_);
    if (!available) return err(secret_store_unavailable("the fake store is off"));
    // Without an id all of the application's secrets go; with one, just that pair. Matching
    // nothing is still a success.
    std::erase_if(items_, [&](const auto& item) { return item.first.first == app && (!id || item.first.second == *id); });
    return {};
  }
  // Ignores the available switch, so a test can look at the contents while the store is off.
  std::optional<std::string> item(const std::string& app, const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = items_.find({app, id});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  bool available = true;  // set before the calls

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

class ProductionFixture : public ::testing::Test {
 protected:
  explicit ProductionFixture(AppJson config = app_config("com.example.notes", "Notes", false))
      : home_var_("QX_APP_DATA_HOME", root_.file("data")),
        state_(LaunchPlan(Vfs(DirectorySource{root_.path()}), root_.path(), std::move(config),
                          ResourceOrigin::DevelopmentDirectory),
               false) {}

  // The answer as "ok <json>" or "error <text>".
  std::string call(const std::string& command, const std::string& payload = "{}") {
    auto json = json_parse(payload);
    EXPECT_TRUE(json.ok()) << payload;
    return call_value(command, std::move(json).value());
  }
  std::string call_value(const std::string& command, JsonValue payload) {
    Answer answer;
    CommandCall c{command, IpcPayload::json(std::move(payload)), nullptr, answer.responder()};
    EXPECT_TRUE(invoke_handler(env_, std::move(c))) << command;
    return answer.wait().value_or("no answer");
  }
  // The application's data directory.
  std::string home() const { return root_.file("data/.com.example.notes"); }

  // Declared first because home_var_ and state_ take their paths from it; being destroyed last, it
  // also outlasts them.
  TempDir root_;
  EnvVar home_var_;
  AppState state_;
  FakeApp app_;
  FakeSecretStore secrets_;
  // Must stay below state_, app_ and secrets_: make_env binds to them while the fixture is being
  // built.
  CommandEnv env_ = make_env();

 private:
  CommandEnv make_env() {
    // The permission check answers success for whatever capability is asked, so permissions play
    // no part in these tests.
    CommandEnv env{state_, app_, IpcPool::shared(), [](unsigned) { return Result<void>(); }};
    env.secrets = &secrets_;
    return env;
  }
};

}  // namespace qx::test
