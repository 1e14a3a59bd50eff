/*
 * Dispatches the `qx ext` subcommands and prints the usage text and the `info` report itself.
 * run_ext_command takes the subcommand from the first word and hands the remaining words to its
 * handler. Each handler returns nothing on success or an error text, which is passed up to the
 * caller without being printed here.
 */
#include "extensions/ext_command.h"

#include <cstdio>

#include "extensions/ext_new.h"
#include "extensions/ext_tools.h"
#include "extensions/package.h"

namespace qx {

namespace {

// Written by length, since a string_view need not end in a NUL, and flushed so the text does not
// wait in the buffer.
void write_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The report is built in full before anything is written, so a package that cannot be read prints
// no partial output.
std::optional<std::string> ext_info(const std::vector<std::string>& args) {
  if (args.size() != 1) return std::string("Usage: qx ext info <file.qxs>");
  const std::string& path = args[0];
  auto pkg = read_extension_package(path);
  if (!pkg.ok()) return "Failed to read extension package `" + path + "`: " + pkg.error();
  const ExtensionManifest& m = pkg->manifest;
  std::string permissions;
  // `flag` is a pointer to a member, so each table row tests one field of the permissions. The
  // words come out in table order, not in the order the manifest lists them.
  for (const PermissionWord& w : kPermissionWords)
    if (m.permissions.*(w.flag)) permissions += (permissions.empty() ? "" : ", ") + std::string(w.keyword);
  if (permissions.empty()) permissions = "None";
  const ExtensionRuntime& r = m.runtime;
  std::string out;
  out += "Extension package: " + path + "\n";
  out += "Name: " + m.name + "\n";
  out += "Version: " + m.version + "\n";
  out += "Backend: " + std::string(extension_kind_name(m.kind)) + "\n";
  out += "ABI: " + m.abi + "\n";
  out += "Entry point: " + m.entry + "\n";
  out += "Bindings: " + m.bindings + "\n";
  out += "Permissions: " + permissions + "\n";
  out += "Limits: max_args_bytes=" + std::to_string(m.limits.max_args_bytes) +
         " max_result_bytes=" + std::to_string(m.limits.max_result_bytes) + "\n";
  out += "Runtime: mode=" + std::string(runtime_mode_name(r.mode)) + " workers=" + std::to_string(r.workers) +
         " queue_limit=" + std::to_string(r.queue_limit) + " call_timeout_ms=" + std::to_string(r.call_timeout_ms) +
         " idle_ttl_ms=" + std::to_string(r.idle_ttl_ms) + " max_objects=" + std::to_string(r.max_objects) +
         " max_worker_objects=" + std::to_string(r.max_worker_objects) +
         " max_inflight_calls=" + std::to_string(r.max_inflight_calls) + "\n";
  out += "File count: " + std::to_string(pkg->files.size()) + "\n";
  out += "Public entry points:\n";
  for (const BindingFunction& f : pkg->bindings.functions)
    out += "  - " + format_binding_signature(f.name, f.params, f.returns) + "\n";
  // This heading is dropped when there are no objects, while the entry point heading is printed
  // even above an empty list.
  if (!pkg->bindings.objects.empty()) out += "Objects:\n";
  for (const BindingObject& o : pkg->bindings.objects) {
    // An object `Counter` with type ID 1 shows as `Counter#1`, with its methods indented below it,
    // such as `close() -> bool [dispose]`.
    out += "  - " + o.name + "#" + std::to_string(o.type_id) + "\n";
    for (const BindingMethod& mth : o.methods) {
      out += "    - " + format_binding_signature(mth.name, mth.params, mth.returns);
      if (mth.lifecycle == MethodLifecycle::Dispose) out += " [dispose]";
      out += "\n";
    }
  }
  write_out(out);
  return std::nullopt;
}

}  // namespace

bool is_help_flag(std::string_view text) noexcept { return text == "-h" || text == "--help"; }

void print_ext_usage() {
  write_out(
      "QX Extension Toolchain\n"
      "\n"
      "Usage:\n"
      "  qx ext new <dir> [--kind qx|wasm]\n"
      "  qx ext build [dir] [-o <file.qxs>]\n"
      "  qx ext install <file.qxs> [project_dir]\n"
      "  qx ext info <file.qxs>\n"
      "  qx ext check [dir|file.qxs]\n"
      "\n");
}

// The role is written only when it is not a plain value. `returns` is copied as text because it
// may name an object type as well as a basic one. Without parameters the result is like `close()
// -> bool`.
std::string format_binding_signature(std::string_view name, const std::vector<BindingParam>& params,
                                     std::string_view returns) {
  std::string out(name);
  out += '(';
  for (size_t i = 0; i < params.size(); ++i) {
    const BindingParam& p = params[i];
    if (i) out += ", ";
    out.append(p.name).append(":").append(binding_type_name(p.type));
    if (p.role != ParamRole::Value) out.append(" ").append(param_role_name(p.role));
  }
  out += ") -> ";
  out += returns;
  return out;
}

std::optional<std::string> run_ext_command(const std::vector<std::string>& args) {
  bool help = args.empty();
  // The flag counts in any position, so `qx ext new demo --help` prints the usage and creates
  // nothing.
  for (const std::string& a : args) help = help || is_help_flag(a);
  if (help) {
    print_ext_usage();
    return std::nullopt;
  }
  // There is a first word here, because an empty list already counted as a request for help.
  const std::string& command = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "new") return ext_new(rest);
  if (command == "build") return ext_build(rest);
  if (command == "install") return ext_install(rest);
  if (command == "info") return ext_info(rest);
  if (command == "check") return ext_check(rest);
  return "Unknown extension command `" + command + "`";
}

}  // namespace qx
