// Runs credential commands through the dispatcher with the desktop's own
// secret store (the Secret Service of the session bus it finds), one per
// argument pair, printing each answer on a line: the real-service test
// drives it from outside and reads the service back with secret-tool.
//
//   secret_service_probe APP_ID COMMAND ID [SECRET] [COMMAND ID [SECRET]]...
#include <cstdio>
#include <cstring>
#include <string>

#include "app/commands/dispatcher.h"
#include "app/commands/ipc_json.h"
#include "app/commands/ipc_pool.h"
#include "app/launch_plan.h"

namespace {

class NoApp final : public qx::AppHandle {
 public:
  void exit(int) override {}
};

}  // namespace

int main(int argc, char** argv) {
  using namespace qx;
  if (argc < 4) {
    std::fprintf(stderr, "usage: secret_service_probe APP_ID COMMAND ID [SECRET]...\n");
    return 2;
  }
  AppJson config = error_page_config();
  config.app.id = argv[1];
  config.app.id_generated = false;
  AppState state(LaunchPlan(Vfs(DirectorySource{"."}), ".", std::move(config), ResourceOrigin::DevelopmentDirectory),
                 false);
  NoApp app;
  CommandEnv env{state, app, IpcPool::shared(), [](unsigned) { return Result<void>(); }};
  for (int i = 2; i + 1 < argc;) {
    const std::string command = argv[i];
    JsonValue payload = JsonValue::make_object();
    payload.add_member("credentialId", JsonValue::make_string(argv[i + 1]));
    i += 2;
    if (command == "credential_store" && i < argc) payload.add_member("secret", JsonValue::make_string(argv[i++]));
    std::string answer = "no answer";
    CommandCall call{command, IpcPayload::json(std::move(payload)), nullptr,
                     Responder([&](IpcAnswer a) { answer = ipc_answer_text(a); })};
    if (!invoke_handler(env, std::move(call))) answer = "unknown command";
    std::printf("%s\n", answer.c_str());  // synchronous rows: answered before invoke_handler returns
  }
  std::fflush(stdout);
  return 0;
}
