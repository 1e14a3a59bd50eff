// The in-process side of `bench/run desktop`:
//   desktop_ops prepare <app.qxr> <runs>   seconds per prepare_launch (copy, worker start, entry check) and release
//   desktop_ops calls <dir> <n>            seconds per call of add(2, 40) through the worker, then on this thread
//                                          with the same JSON conversions; RSS in KiB before and after
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "app/app_vm.h"
#include "app/launch_plan.h"
#include "compiler/compiler.h"
#include "vm/vm.h"

using namespace qx;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

int prepare(const std::string& path, int runs) {
  double total = 0;
  for (int i = 0; i < runs; ++i) {
    const double start = now_s();
    auto bundle = read_qxr_file(path);
    if (!bundle.ok()) {
      std::fprintf(stderr, "%s\n", bundle.error().display().c_str());
      return 1;
    }
    AppJson config = bundle.value()->app();
    LaunchPlan plan = prepare_launch(LaunchPlan(Vfs(bundle.value()), ".", std::move(config), ResourceOrigin::ExternalQxr));
    if (plan.startup_error || !plan.app_vm) {
      std::fprintf(stderr, "%s\n", plan.startup_error.value_or("no worker").c_str());
      return 1;
    }
    plan.stop_services();
    total += now_s() - start;
  }
  std::printf("%.6f\n", total / runs);
  return 0;
}

int calls(const std::string& dir, long n) {
  const std::string source = "fn add(a, b) { return a + b }\n";
  const std::string path = dir + "/main.qx";
  auto vm = start_app_vm(AppVmScript{path, source, dir, dir});
  if (!vm.ok()) return 1;
  const long rss_before = rss_kib();
  double start = now_s();
  for (long i = 0; i < n; ++i) {
    auto [reply, answer] = OneShot<VmReply>::make();
    VmCall call{"add", json_parse("[2, 40]").value(), std::move(reply)};
    {
      auto sender = vm.value()->calls.lock();
      if ((*sender)->value().try_send(call) != QueueSend::Sent) return 1;
    }
    auto got = answer.wait();
    if (!got || !got->ok() || got->value().as_int() != 42) return 1;
  }
  const double queued = (now_s() - start) / static_cast<double>(n);
  const long rss_after = rss_kib();
  vm.value()->shutdown();

  auto chunk = compile_source_text(path, dir, source);
  if (!chunk.ok()) return 1;
  Vm direct = Vm::with_base_dir_str(dir);
  if (!direct.run_top_level(*chunk).ok()) return 1;
  start = now_s();
  for (long i = 0; i < n; ++i) {
    JsonValue args = json_parse("[2, 40]").value();
    std::vector<Value> values;
    for (JsonValue& item : args.items()) values.push_back(json_value_to_value(std::move(item)));
    auto result = direct.call_function_by_name("add", values);
    if (!result.ok()) return 1;
    auto back = json_parse(result->to_json(), JsonReadOptions{128});
    if (!back.ok() || back->as_int() != 42) return 1;
  }
  const double inline_call = (now_s() - start) / static_cast<double>(n);
  std::printf("%.9f %.9f %ld %ld\n", queued, inline_call, rss_before, rss_after);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "prepare") return prepare(argv[2], std::stoi(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "calls") return calls(argv[2], std::stol(argv[3]));
  std::fprintf(stderr, "usage: desktop_ops prepare <app.qxr> <runs> | calls <dir> <n>\n");
  return 2;
}
