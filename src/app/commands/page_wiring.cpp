/*
 * Connects the page command machinery to the desktop shell. wire_page_commands installs scripts
 * and handlers once; from then on each page message goes through on_message to
 * handle_page_message, and the answer returns through the message's ScriptReply. One PageWiring
 * holds what the handlers share, above all the listeners of each window by label. Messages add to
 * those listeners, a newly committed document clears them, and desktop events are delivered
 * through them.
 */
#include "app/commands/page_wiring.h"

#include <map>
#include <memory>
#include <string>

#include "app/access.h"
#include "app/api/desktop_wiring.h"
#include "app/api/window/shell_window.h"
#include "app/api/production/native_commands.h"
#include "app/api/screen/shell_screen.h"
#include "app/commands/bridge.h"
#include "app/commands/ipc_json.h"
#include "app/commands/ipc_message.h"
#include "app/commands/ipc_pool.h"
#include "app/desktop_shell.h"
#include "app/window_ops.h"

namespace qx {

namespace {

class ShellAppHandle final : public AppHandle {
 public:
  explicit ShellAppHandle(DesktopShell& shell) : shell_(shell) {}
  // The loop ends; the runner then stops the plan's services.
  void exit(int status) override { shell_.quit(status); }

 private:
  DesktopShell& shell_;
};

class ShellCallingWindow final : public CallingWindow {
 public:
  ShellCallingWindow(DesktopShell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  void dispatch_page_event(std::string_view name, std::string payload_json) override {
    qx::dispatch_page_event(shell_, label_, name, std::move(payload_json));
  }
  void dispatch_page_event_tracked(std::string_view name, std::string payload_json,
                                   std::function<void()> delivered) override {
    shell_.send_page_event_tracked(label_, name, std::move(payload_json), std::move(delivered));
  }
  // The GUI thread gives the answers.
  bool post_to_answer_thread(std::function<void()>& job) override {
    // The shell's callback takes only a function and a pointer, so the job moves to the heap and
    // `run` takes ownership of it.
    auto* posted = new std::function<void()>(std::move(job));
    const auto run = [](void* arg) {
      std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(arg));
      (*job)();
    };
    // Zero means the shell has accepted the job, and `posted` must not be touched after that.
    // Otherwise the job is moved back, so the caller still has it and can run it another way.
    if (shell_.api->post_on_main(run, posted) == 0) return true;
    job = std::move(*posted);
    delete posted;
    return false;
  }

 private:
  DesktopShell& shell_;
  std::string label_;
};

// The run's wiring; lives as long as the process (calls may still be in
// flight when the loop ends).
struct PageWiring {
  explicit PageWiring(DesktopShell& shell)
      : shell(shell), app(shell), env{shell.state(), app, IpcPool::shared(), {}}, access(&allowed) {}
  DesktopShell& shell;
  ShellAppHandle app;
  CommandEnv env;
  AccessCheck access;
  // GUI thread only.
  std::map<std::string, PageEventListeners> listeners;
};

// The first message from a label creates its listener entry. Map elements do not move when others
// are added, so the pointer in `source` stays good.
void on_message(PageWiring& wiring, const std::string& label, const std::string& page_uri, const std::string& text,
                std::shared_ptr<ScriptReply> reply) {
  // The shell delivers page messages on the GUI thread.
  PageMessageSource source{ipc_process_key(), page_uri, std::make_shared<ShellCallingWindow>(wiring.shell, label),
                           &wiring.listeners[label], &wiring.access, true};
  // Both callbacks share ownership of the reply, so it stays alive while a command on the pool has
  // yet to answer.
  Responder responder([reply](IpcAnswer answer) { reply->answer(ipc_answer_text(answer)); },
                      [reply](IpcAnswer answer, std::string_view event, std::string_view detail_json) {
                        reply->answer(ipc_answer_text_after_event(answer, event, detail_json));
                      });
  handle_page_message(wiring.env, text, source, std::move(responder));
}

}  // namespace

void wire_page_commands(DesktopShell& shell, const AppJson& config) {
  // Being static, the wiring can be used by the lambdas below without a capture. It stays bound to
  // the shell of the first call.
  static PageWiring* wiring = new PageWiring(shell);
  wire_window_commands(shell);
  // No native process outlives the run (SIGTERM ends the loop too).
  set_desktop_loop_end([] { shutdown_production_state(*wiring->env.production); });
  std::vector<std::string> trailing;
  if (config.dev.devtools) trailing.emplace_back(devtools_keys_script());
  shell.add_page_scripts({page_bridge_script()}, std::move(trailing));
  shell.set_bridge_relay(
      [](const std::vector<std::string>& origins) { return ipc_relay_script(ipc_process_key(), origins); });
  // screen tools
  wire_screen_tools(shell, ipc_relay_script(ipc_process_key(), {std::string(kLocalPageOrigin)}));
  shell.set_page_commit_handler([](const std::string& label) { wiring->listeners[label].clear(); });
  // Dialogs, clipboard, notifications and global shortcuts; their framework
  // events go to the window's listeners.
  wire_desktop_api(shell, [](const std::string& label, const std::string& event, const std::string& payload) {
    // Uses find rather than the subscript, so an event for a window that never listened adds no
    // entry.
    auto it = wiring->listeners.find(label);
    if (it == wiring->listeners.end()) return;
    for (const std::string& script : it->second.delivery_scripts(event, payload)) wiring->shell.send_page_event(label, script);
  });
  shell.set_script_message_handler(
      [](const std::string& label, const std::string& page_uri, const std::string& text,
         std::shared_ptr<ScriptReply> reply) { on_message(*wiring, label, page_uri, text, std::move(reply)); });
}

}  // namespace qx
