// The production commands' side of `bench/run desktop`, through the real
// dispatcher with a window that serialises each page event and drops it:
//   native_ops stream <url> <n>   seconds per http_stream_start to its "done"
//   native_ops spawn <n>          seconds per process_start of /bin/true to its "exit"
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "app/api/production/native_commands.h"
#include "app/commands/ipc_pool.h"
#include "app/launch_plan.h"

using namespace qx;

namespace {

// Times native commands from their start to their final page event. call sends one command through
// invoke_handler and blocks until its responder has answered; the work then reports through
// CountingWindow, and main waits there for the final event before it starts the next round. Rounds
// therefore never overlap. The production state is shut down before the temporary directory is
// removed.
double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Counts the final events it was handed (the payload was serialised already).
class CountingWindow final : public CallingWindow {
 public:
  std::string label() const override { return "main"; }
  void dispatch_page_event(std::string_view, std::string payload) override {
    bytes_ += payload.size();
    // The kind is found by searching the serialised text. An error counts as final as well, so a
    // failed stream or process ends the wait instead of blocking it for good.
    if (payload.find("\"kind\":\"done\"") == std::string::npos && payload.find("\"kind\":\"exit\"") == std::string::npos &&
        payload.find("\"kind\":\"error\"") == std::string::npos)
      return;
    std::lock_guard lock(mutex_);
    ++finals_;
    changed_.notify_all();
  }
  // The count is never reset, so n is the total since the window was made: the third round waits
  // for 3. Events that came in earlier are already included.
  void wait_finals(size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finals_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t finals_ = 0;
  size_t bytes_ = 0;
};

struct NoExit final : AppHandle {
  void exit(int) override {}
};

std::string call(CommandEnv& env, const std::shared_ptr<CallingWindow>& window, const std::string& command,
                 const std::string& payload) {
  std::string answer;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Responder responder([&](IpcAnswer a) {
    // The lock is held through the notify. The waiter cannot return, and so destroy these locals,
    // until the responder has let go of the mutex.
    std::lock_guard lock(m);
    answer = a.ok() ? "ok" : a.error();
    done = true;
    cv.notify_all();
  });
  auto parsed = json_parse(payload);
  invoke_handler(env, CommandCall{command, IpcPayload::json(std::move(parsed).value()), window, responder});
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/qx-native-ops-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  AppJson config;
  config.app.id = "bench.native";
  config.app.name = "bench";
  AppState state(LaunchPlan(Vfs(DirectorySource{dir}), dir, std::move(config), ResourceOrigin::DevelopmentDirectory),
                 false);
  NoExit app;
  CommandEnv env{state, app, IpcPool::shared(), [](unsigned) { return Result<void>(); }};
  auto window = std::make_shared<CountingWindow>();
  int status = 0;
  if (mode == "stream" && argc == 4) {
    const int n = std::stoi(argv[3]);
    const double start = now_s();
    for (int i = 0; i < n; ++i) {
      const std::string answer = call(env, window, "http_stream_start",
                                      "{\"options\":{\"request_id\":\"r" + std::to_string(i) + "\",\"url\":\"" +
                                          argv[2] + "\",\"method\":\"GET\"}}");
      if (answer != "ok") {
        std::fprintf(stderr, "%s\n", answer.c_str());
        return 1;
      }
      window->wait_finals(static_cast<size_t>(i) + 1);
    }
    std::printf("%.6f\n", (now_s() - start) / n);
  } else if (mode == "spawn") {
    const int n = std::stoi(argv[2]);
    // process_start is given a workspace id, but call passes back only "ok" or an error text. The
    // id is therefore read from the production state below.
    const std::string ws = call(env, window, "workspace_open", std::string("{\"root\":\"") + dir + "\"}");
    (void)ws;
    std::string id;
    {
      // The guard ends with this block, so the lock is not held while the timed commands run.
      auto guard = lock_production_state(*env.production);
      id = (*guard)->workspaces.begin()->first;
    }
    const double start = now_s();
    for (int i = 0; i < n; ++i) {
      const std::string answer =
          call(env, window, "process_start",
               "{\"options\":{\"task_id\":\"b\",\"program\":\"/bin/true\",\"workspace_id\":\"" + id + "\"}}");
      if (answer != "ok") {
        std::fprintf(stderr, "%s\n", answer.c_str());
        return 1;
      }
      window->wait_finals(static_cast<size_t>(i) + 1);
    }
    std::printf("%.6f\n", (now_s() - start) / n);
  } else {
    // An unknown mode does not return here, so the shutdown and the removal of the directory still
    // take place.
    status = 2;
  }
  shutdown_production_state(*env.production);
  ::rmdir(dir);
  return status;
}
