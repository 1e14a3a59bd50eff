// The workspace commands: the registration under the production lock, the
// file work (workspace.h) outside it.
#include "app/api/production/common.h"
#include "app/api/production/native_commands.h"
#include "app/api/production/workspace.h"
#include "libs/path/path_text.h"

namespace qx {

// Looks up the root directory a workspace id stands for. The lock is held only until this returns,
// and the caller gets its own copy of the root, so the slower file work runs without blocking
// other commands. An id that was closed, or dropped to make room for a newer one, fails with the
// same message as one that never existed.
Result<std::string, std::string> workspace_root(ProductionState& state, const std::string& workspace_id) {
  QX_TRY_VOID(validate_identifier(workspace_id, "workspace_id"));
  QX_TRY(guard, lock_production_state(state));
  auto it = guard->workspaces.find(workspace_id);
  if (it == guard->workspaces.end()) return err(std::string("Workspace registration does not exist or has been closed"));
  return it->second;
}

namespace {

JsonValue text(std::string s) { return JsonValue::make_string(std::move(s)); }

}  // namespace

void workspace_open_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  Result<std::string> root = canonical_workspace_root(args.text(0));
  if (!root) return call.responder.fail(std::move(root).error());
  // The id is drawn before the lock is taken, so a failure here leaves the registrations as they
  // were.
  Result<std::string, std::string> uuid = random_uuid_simple();
  if (!uuid) return call.responder.fail(std::move(uuid).error());
  const std::string id = "workspace-" + *uuid;
  {
    // The inner block ends the hold on the lock before the answer is built and sent.
    auto guard = lock_production_state(*env.production);
    if (!guard) return call.responder.fail(std::move(guard).error());
    auto& map = (*guard)->workspaces;
    // With 8 workspaces registered, a ninth open erases the first in the map's iteration order and
    // the count stays at 8. The page that held the erased id is not told; its next command fails
    // in workspace_root.
    if (map.size() >= kWorkspaceLimit) map.erase(map.begin());
    map.emplace(id, *root);
  }
  JsonValue out = JsonValue::make_object();
  out.add_member("workspace_id", text(id));
  out.add_member("root", text(path_to_slashes(*root)));
  call.responder.ok(std::move(out));
}

void workspace_close_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  const std::string& id = args.text(0);
  if (auto valid = validate_identifier(id, "workspace_id"); !valid) return call.responder.fail(valid.error());
  auto guard = lock_production_state(*env.production);
  if (!guard) return call.responder.fail(std::move(guard).error());
  // Closing an id that is well formed but not registered is no error: the answer is false, as it
  // is for a second close of the same id.
  const bool removed = (*guard)->workspaces.erase(id) > 0;
  call.responder.ok(JsonValue::make_bool(removed));
}

void workspace_list_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  Result<std::string, std::string> root = workspace_root(*env.production, args.text(0));
  if (!root) return call.responder.fail(std::move(root).error());
  Result<std::vector<WorkspaceEntry>> list = workspace_list(*root, args.text(1), args.boolean(2));
  if (!list) return call.responder.fail(std::move(list).error());
  JsonValue out = JsonValue::make_array();
  for (WorkspaceEntry& e : *list) {
    JsonValue entry = JsonValue::make_object();
    entry.add_member("path", text(std::move(e.path)));
    // The kind is a string_view, so it is copied into a string, while the path can be moved out of
    // the entry.
    entry.add_member("kind", text(std::string(e.kind)));
    entry.add_member("bytes", JsonValue::make_uint(e.bytes));
    out.push_back(std::move(entry));
  }
  call.responder.ok(std::move(out));
}

void workspace_read_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  Result<std::string, std::string> root = workspace_root(*env.production, args.text(0));
  if (!root) return call.responder.fail(std::move(root).error());
  Result<WorkspaceReadResult> read = workspace_read(*root, args.text(1), args.u64(2));
  if (!read) return call.responder.fail(std::move(read).error());
  JsonValue out = JsonValue::make_object();
  // The size must be taken before the content is moved into the answer below; read afterwards, it
  // would no longer be reliable.
  const uint64_t bytes = read->content.size();
  out.add_member("path", text(std::move(read->path)));
  out.add_member("content", text(std::move(read->content)));
  out.add_member("bytes", JsonValue::make_uint(bytes));
  out.add_member("sha256", text(std::move(read->sha256)));
  call.responder.ok(std::move(out));
}

void workspace_atomic_write_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  Result<std::string, std::string> root = workspace_root(*env.production, args.text(0));
  if (!root) return call.responder.fail(std::move(root).error());
  // This works on the copied root, so a close arriving after the lookup does not stop the write.
  // The optional fourth argument is the hash the caller expects.
  Result<WorkspaceWriteResult> wrote = workspace_atomic_write(*root, args.text(1), args.text(2), args.optional_text(3));
  if (!wrote) return call.responder.fail(std::move(wrote).error());
  JsonValue out = JsonValue::make_object();
  out.add_member("path", text(std::move(wrote->path)));
  out.add_member("bytes", JsonValue::make_uint(wrote->bytes));
  out.add_member("sha256", text(std::move(wrote->sha256)));
  // The member is present in every successful answer, null when the write reports no previous
  // hash.
  out.add_member("previous_sha256",
                 wrote->previous_sha256 ? text(std::move(*wrote->previous_sha256)) : JsonValue::make_null());
  call.responder.ok(std::move(out));
}

}  // namespace qx
