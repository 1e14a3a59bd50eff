#include "web/web_runtime.h"

#include <sched.h>
#include <sys/resource.h>

#include <cstdio>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "io/io_config.h"
#include "net/connection_wave.h"
#include "net/events.h"
#include "net/web_hooks.h"
#include "task/env_overrides.h"
#include "task/settings.h"
#include "vm/library.h"

namespace qx {

namespace asio = boost::asio;

uint64_t web_worker_count() {
  const std::optional<std::string> text = get_env_var("QX_WEB_WORKERS");
  if (text) {
    if (std::optional<uint64_t> n = parse_unsigned_setting(*text); n && *n > 0) return *n;
  }
  cpu_set_t set;
  uint64_t cpus = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<uint64_t>(CPU_COUNT(&set));
  else if (const unsigned h = std::thread::hardware_concurrency(); h > 0) cpus = h;
  return std::max<uint64_t>(2, 2 * cpus);
}

namespace {

// The fewer of RLIMIT_NPROC and kernel.threads-max, when either is known.
std::optional<uint64_t> thread_limit() {
  std::optional<uint64_t> limit;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = rl.rlim_cur;
  if (FILE* f = std::fopen("/proc/sys/kernel/threads-max", "r")) {
    unsigned long long max = 0;
    if (std::fscanf(f, "%llu", &max) == 1 && (!limit || max < *limit)) limit = max;
    std::fclose(f);
  }
  return limit;
}

// Each worker thread runs an io_context of its own and every connection
// lives on one of them: a connection's handlers run on the thread that read
// its socket, without a hop through a shared scheduler or a strand.
class WebRuntime {
 public:
  // Service tasks run on the first worker's context.
  asio::io_context& context() { return workers_.front()->context; }
  // The context of the next accepted connection, in turn. With three
  // workers or more the first one, which accepts, serves none: each accept
  // leaves a descriptor record that its context keeps for reuse, and among
  // the connections of the accepting thread these records held one page
  // each after a wave of clients had gone; on their own they lie together.
  asio::io_context& next_context() {
    const size_t n = workers_.size();
    const size_t turn = next_.fetch_add(1, std::memory_order_relaxed);
    const size_t i = n >= 3 ? 1 + turn % (n - 1) : turn % n;
    return workers_[i]->context;
  }
  // Starts `n` workers; on failure stops and joins the ones that started.
  Result<void> start(uint64_t n) {
    // A count the system cannot give fails at once instead of after minutes
    // of thread creation.
    if (const std::optional<uint64_t> limit = thread_limit(); limit && n > *limit)
      return err(std::to_string(n) + " worker threads exceed the system's limit of " + std::to_string(*limit) +
                 " threads");
    try {
      workers_.reserve(static_cast<size_t>(std::min<uint64_t>(n, 4096)));
      for (uint64_t i = 0; i < n; ++i) {
        workers_.push_back(std::make_unique<Worker>());
        Worker& w = *workers_.back();
        w.thread = std::thread([&w] {
          set_current_thread_name("qx-web");
          for (;;) {
            try {
              w.context.run();
              return;
            } catch (...) {
              // A handler's escaped exception must not take the worker down.
            }
          }
        });
      }
    } catch (const std::exception& e) {
      stop();
      return err(std::string(e.what()));
    }
    return {};
  }
  void stop() {
    for (auto& w : workers_) {
      w->guard.reset();
      w->context.stop();
    }
    for (auto& w : workers_)
      if (w->thread.joinable()) w->thread.join();
    workers_.clear();
  }

 private:
  struct Worker {
    // One thread runs it: the hint lets Asio skip its cross-thread wake-ups.
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::thread thread;
    // The context's descriptors (its poller) are made now, with the runtime,
    // and not by whichever connection first lands on it.
    Worker() { asio::steady_timer warm(context); }
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<size_t> next_{0};
};

// A running service: cancelled through its signal on its own strand.
struct ServiceTask : std::enable_shared_from_this<ServiceTask> {
  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::string failure;  // an escaped exception's text

  explicit ServiceTask(asio::io_context& ctx) : strand(asio::make_strand(ctx)) {}
  void cancel() {
    // The task may end (and its last other holder let go) before this runs.
    asio::post(strand, [self = shared_from_this()] { self->signal.emit(asio::cancellation_type::terminal); });
  }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return done; });
  }
};

// The network runtime state of web sites.
struct WebState {
  std::mutex mutex;
  WebRuntime* runner = nullptr;
  std::map<uint64_t, std::shared_ptr<ServiceTask>> services;
  uint64_t next_id = 1;
};

WebState& web_state() {
  static WebState* state = new WebState();
  return *state;
}

}  // namespace

Result<Value> web_listen_config(WebListenerConfig config, ConnectionDeadlines deadlines) {
  WebState& s = web_state();
  // Held across the start-up wait, as the runtime's state is.
  std::lock_guard lock(s.mutex);
  if (!s.runner) {
    keep_thread_heaps_small();
    auto* runtime = new WebRuntime();
    if (Result<void> started = runtime->start(web_worker_count()); !started) {
      delete runtime;
      return err("failed to create the network runtime: " + started.error());
    }
    s.runner = runtime;
  }
  const uint64_t id = s.next_id;
  if (s.next_id != UINT64_MAX) ++s.next_id;
  const std::string host = config.host;
  auto task = std::make_shared<ServiceTask>(s.runner->context());
  auto slot = std::make_shared<StartupSlot>();
  WebRuntime* runtime = s.runner;
  ConnectionExecutors executors = [runtime] { return asio::any_io_executor(runtime->next_context().get_executor()); };
  asio::co_spawn(task->strand, start_web_service(std::move(config), slot, deadlines, std::move(executors)),
                 asio::bind_cancellation_slot(task->signal.slot(), [task, slot](std::exception_ptr e) {
                   std::string failure;
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       failure = ex.what();
                     } catch (...) {
                       failure = "unknown error";
                     }
                   }
                   slot->close();
                   std::lock_guard l(task->mutex);
                   task->failure = std::move(failure);
                   task->done = true;
                   task->cv.notify_all();
                 }));
  Result<void> report;
  switch (slot->wait_for(std::chrono::seconds(10), report)) {
    case StartupSlot::Outcome::TimedOut:
      task->cancel();
      return err(std::string("Timeout waiting for the Web service listener to start"));
    case StartupSlot::Outcome::Closed:
      task->cancel();
      return err(std::string("The Web service listener startup failed"));
    case StartupSlot::Outcome::Reported:
      if (!report) {
        task->cancel();
        return err(std::move(report).error());
      }
      break;
  }
  s.services.emplace(id, std::move(task));
  return Value::net_handle(Kind::WebServer, host + ":" + std::to_string(slot->bound_port), id);
}

Result<Value> web_listen(const Value& config, const std::string& script_dir, const std::string& base_dir,
                         const ListenRights& rights) {
  QX_TRY(listener, read_web_listener_config(config, script_dir, base_dir));
  for (WebSiteConfig& site : listener.sites) site.rights = rights;
  return web_listen_config(std::move(listener));
}

Result<Value> web_server_close(uint64_t id) {
  WebState& s = web_state();
  std::shared_ptr<ServiceTask> task;
  {
    std::lock_guard lock(s.mutex);
    auto it = s.services.find(id);
    if (it != s.services.end()) {
      task = std::move(it->second);
      s.services.erase(it);
    }
  }
  if (task) task->cancel();
  push_net_event(WakeEvent{});
  return Value::boolean(true);
}

bool has_web_services() {
  WebState& s = web_state();
  std::lock_guard lock(s.mutex);
  return !s.services.empty();
}

uint64_t web_service_count() {
  WebState& s = web_state();
  std::lock_guard lock(s.mutex);
  return s.services.size();
}

namespace {

// Takes the runner and the tasks out under the lock; the waits happen
// without it.
Result<std::pair<WebRuntime*, std::map<uint64_t, std::shared_ptr<ServiceTask>>>> take_web_services() {
  WebState& s = web_state();
  std::lock_guard lock(s.mutex);
  std::map<uint64_t, std::shared_ptr<ServiceTask>> services;
  if (s.services.empty()) return std::pair{static_cast<WebRuntime*>(nullptr), std::move(services)};
  if (!s.runner) return err(std::string("The network runner is not initialized"));
  WebRuntime* runtime = std::exchange(s.runner, nullptr);
  services = std::move(s.services);
  s.services.clear();
  return std::pair{runtime, std::move(services)};
}

}  // namespace

Result<void> stop_web_services() {
  QX_TRY(taken, take_web_services());
  auto& [runtime, services] = taken;
  if (!runtime) return {};
  for (auto& [id, task] : services) task->cancel();
  for (auto& [id, task] : services) task->wait();
  // The tasks' strands belong to the runtime: they go first.
  services.clear();
  runtime->stop();
  delete runtime;
  push_net_event(WakeEvent{});
  return {};
}

Result<void> run_web_runner() {
  QX_TRY(taken, take_web_services());
  auto& [runtime, services] = taken;
  if (!runtime) return {};
  for (auto& [id, task] : services) {
    task->wait();
    if (!task->failure.empty()) {
      const std::string line = "The network background service exited unexpectedly: " + task->failure + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  // The tasks' strands belong to the runtime: they go first.
  services.clear();
  runtime->stop();
  delete runtime;
  push_net_event(WakeEvent{});
  return {};
}

namespace {

Result<Value, VmError> web_server_method(const LibraryCall& call) {
  return lift_library_result(call, web_server_close(call.receiver.as_net_handle().id));
}

}  // namespace

void install_web_entry_points() {
  WebServiceHooks hooks;
  hooks.listen = &web_listen;
  hooks.has_services = &has_web_services;
  hooks.service_count = &web_service_count;
  hooks.run_runner = &run_web_runner;
  hooks.stop_services = &stop_web_services;
  set_web_service_hooks(hooks);
  register_library_method(Kind::WebServer, &web_server_method);
}

}  // namespace qx
