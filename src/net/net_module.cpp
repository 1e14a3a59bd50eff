/*
 * Carries out the script's `net` calls: it opens listeners and connections, resolves hosts and
 * reports local addresses. net_call_entry checks the Vm's capabilities before anything is opened,
 * reads the callbacks a listen configuration names, then hands over to net_listen or
 * net_call_method. When a listener comes back, its callbacks are stored in the Vm under the
 * handle's id. Methods called on the handles themselves come in through the small adapters
 * registered at the end, which pass that id on to the protocol code.
 */
#include "net/net_module.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/asio/ip/address.hpp>

#include "net/listen_service.h"
#include "net/tcp.h"
#include "net/udp.h"
#include "net/web_hooks.h"
#include "net/ws.h"
#include "value/path.h"
#include "vm/global_names.h"
#include "vm/library.h"
#include "vm/permissions.h"

namespace qx {

namespace {

// The callbacks a listen configuration names, by its type.
std::optional<NetCallbacks> read_callbacks(const Chunk& program, const Value& config, std::string_view type) {
  // Nullopt, for `web` and unknown types, makes net_call_entry skip both its called-script check
  // and the storing of callbacks. UDP has no connections, so its connect and close callbacks are
  // not read.
  if (type != "tcp" && type != "udp" && type != "ws") return std::nullopt;
  NetCallbacks set;
  set.binary = options_binary_flag(config);
  if (type != "udp") set.on_connect = object_callback_field(program, config, "on_connect");
  set.on_message = object_callback_field(program, config, "on_message");
  if (type != "udp") set.on_close = object_callback_field(program, config, "on_close");
  set.on_error = object_callback_field(program, config, "on_error");
  return set;
}

// Binds first, then enters the server in the table, then starts the accept loop, because the loop
// needs the id the table gives. If the start fails, start_listen_service runs the lambda that
// removes the entry.
Result<Value> listen_tcp(const Value& config) {
  QX_TRY(bind, object_field_string(config, "bind", "net.listen() missing `bind` field"));
  QX_TRY(settings, net_config_snapshot());
  QX_TRY(acceptor, io_block_on(tcp_listen_bind(bind), std::chrono::nanoseconds(io_default_timeout())));
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint local = acceptor->local_endpoint(ec);
  // The handle shows the address really bound: for a bind to port 0 that is the port the system
  // picked. The configured text serves only when the endpoint cannot be read.
  const std::string text = ec ? bind : endpoint_text(local);
  // One flag shared by the table entry and the accept loop, so that setting it through the table
  // is seen by the loop.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  const uint64_t id = tcp_state().add_server(closed);
  // On the acceptor's strand, where its close watcher runs too.
  QX_TRY_VOID(start_listen_service(
      "tcp", bind, acceptor->get_executor(), [&] { tcp_state().remove_server(id); },
      [&](const NetEventSender& events) { return tcp_accept_loop(acceptor, events, closed, id, settings); }));
  return Value::net_handle(Kind::TcpServer, text, id);
}

Result<Value> connect_tcp(const Value& config) {
  QX_TRY(host, object_field_string(config, "host", "net.connect() missing `host` field"));
  QX_TRY(port, config_port(config));
  const int64_t timeout_ms = object_field_int(config, "timeout");
  QX_TRY(settings, net_config_snapshot());
  const std::string target = host + ":" + std::to_string(port);
  std::optional<std::chrono::milliseconds> limit;
  // A timeout of 0 or less leaves both limits empty. A timeout of 250 gives the connect 250 ms and
  // the blocking wait the same span as 250,000,000 ns.
  if (timeout_ms > 0) limit = std::chrono::milliseconds(timeout_ms);
  std::optional<std::chrono::nanoseconds> wait;
  if (limit) wait = std::chrono::nanoseconds(*limit);
  QX_TRY(stream, io_block_on(tcp_connect(host, std::to_string(port), target, limit), wait));
  // The entry keeps `limit` beyond the connect. The insert can fail on the configured connection
  // limit, and the script then gets that error instead of a handle.
  QX_TRY(id, tcp_state().insert(TcpConnectionEntry{std::move(stream), limit, std::make_shared<std::atomic<bool>>(false)},
                                settings.connection_limit));
  return Value::net_handle(Kind::TcpClient, target, id, &release_tcp_client);
}

Result<Value> resolve_host(std::span<const Value> args) {
  const std::string host = args.empty() ? std::string() : args[0].to_string();
  if (host.empty()) return err("net.resolve() requires hostname argument");
  addrinfo* list = nullptr;
  // Blocks the calling thread until the resolver answers; no timeout is applied here.
  const int rc = ::getaddrinfo(host.c_str(), "0", nullptr, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno, so it is read at once, before another call can
    // change it.
    const std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return err("Resolving host `" + host + "` failed: " + reason);
  }
  // Without hints getaddrinfo can list one address several times, once per socket type. Duplicates
  // are dropped and the resolver's order is kept.
  std::vector<std::string> seen;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    // NI_NUMERICHOST gives the address as text without a reverse lookup; an entry that cannot be
    // converted is skipped.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::find(seen.begin(), seen.end(), text) == seen.end()) seen.emplace_back(text);
  }
  ::freeaddrinfo(list);
  std::vector<Value> items;
  for (const std::string& ip : seen) items.push_back(Value::string(ip));
  return array_value(std::move(items));
}

Value interface_entry(std::string_view name, std::string_view ip, std::string_view family, bool internal) {
  ObjectMap map;
  map.insert("name", Value::string(name));
  map.insert("ip", Value::string(ip));
  map.insert("family", Value::string(family));
  map.insert("internal", Value::boolean(internal));
  return Value::object_from_map(std::move(map));
}

// Does not enumerate the system's interfaces: it returns the default route's address, left out
// when detection fails, and a fixed loopback entry.
Result<Value> list_interfaces() {
  std::vector<Value> items;
  if (Result<std::string> ip = detect_local_ip()) {
    const bool v6 = ip->find(':') != std::string::npos;
    items.push_back(interface_entry("default", *ip, v6 ? "IPv6" : "IPv4", false));
  }
  items.push_back(interface_entry("loopback", "127.0.0.1", "IPv4", true));
  return array_value(std::move(items));
}

}  // namespace

Result<std::string> detect_local_ip() {
  // A UDP socket "connected" to an outside address learns the source address
  // of the default route; connecting sends nothing. The address is from a
  // documentation range, so nothing could ever answer it.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(std::string("failed to create UDP detection socket: ") + std::strerror(errno));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  to.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    return err(std::string("failed to detect local IP address: ") + std::strerror(e));
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  const int rc = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return err(std::string("failed to read local IP address: ") + std::strerror(e));
  // The socket stores the address in network order, while address_v4 takes a host-order integer;
  // without ntohl the bytes would come out reversed on a little-endian machine.
  return asio::ip::address_v4(ntohl(local.sin_addr.s_addr)).to_string();
}

// Checks no capabilities itself; net_call_entry does so beforehand. The two directories and
// `rights` matter only to the web hook.
Result<Value> net_listen(std::span<const Value> args, const std::string& script_dir, const std::string& base_dir,
                         const ListenRights& rights) {
  if (args.empty()) return err("net.listen() requires a configuration object");
  const Value& config = args[0];
  QX_TRY(type, object_field_string(config, "type", "net.listen() missing `type` field"));
  // Without a listen hook a `web` request falls through to the message below that the type is not
  // available, rather than to the one for unknown types.
  if (type == "web" && web_service_hooks().listen) return web_service_hooks().listen(config, script_dir, base_dir, rights);
  if (type == "tcp") return listen_tcp(config);
  if (type == "udp") return udp_listen(config);
  if (type == "ws") return ws_listen(config);
  if (type == "web")
    return err("net.listen(" + type + "): this protocol type is not available in this build");
  return err("net.listen() does not support protocol type `" + type + "`");
}

Result<Value> net_call_method(std::string_view method, std::span<const Value> args) {
  if (method == "connect") {
    if (args.empty()) return err("net.connect() requires a configuration object");
    const Value& config = args[0];
    QX_TRY(type, object_field_string(config, "type", "net.connect() missing `type` field"));
    if (type == "tcp") return connect_tcp(config);
    if (type == "udp") return udp_connect_config(config);
    if (type == "ws") return ws_connect_config(config);
    return err("net.connect() does not support protocol type `" + type + "`");
  }
  if (method == "resolve") return resolve_host(args);
  if (method == "interfaces") return list_interfaces();
  if (method == "local_ip") {
    Result<std::string> ip = detect_local_ip();
    // A failed detection gives the loopback address instead of an error, so a script cannot tell
    // the two apart by this call.
    return Value::string(ip ? *ip : std::string("127.0.0.1"));
  }
  return err("net has no method `" + std::string(method) + "`");
}

namespace {

// Whether a static directory holds /proc, where every process's environment
// lies (links out of the directory are not followed, so only the directory
// itself counts). Only asked while env is denied.
bool serves_proc(const Vm& vm, const Value& statics) {
  if (vm.capability_allowed(Capability::Env)) return false;
  std::string dir = object_field_string_or(statics, "path", "");
  if (dir.empty()) return false;  // the site root's "static": not /proc unless linked, and links are refused
  // A relative path starts at the running script's folder: `../../proc` from `/srv/app` becomes
  // `/srv/app/../../proc`, which realpath reduces to `/proc`.
  if (dir.front() != '/') dir = vm.current_script_dir() + "/" + dir;
  char* real = ::realpath(dir.c_str(), nullptr);
  if (!real) return false;
  const std::string_view canonical(real);
  // `/` counts because /proc lies beneath it. The slash in the prefix test keeps a sibling such as
  // `/process` from matching. The result is computed before the free, as `canonical` points into
  // that buffer.
  const bool holds = canonical == "/" || canonical == "/proc" || canonical.starts_with("/proc/");
  std::free(real);
  return holds;
}

// A web site that serves static files or TLS key and certificate files reads
// the file system; one with an upload directory writes into it. The site's
// entry scripts are its own code and need neither.
Result<void, VmError> require_web_file_access(const Vm& vm, const Value& config, uint64_t instruction) {
  // Each site is checked on its own, and the first refusal ends the whole call before any listener
  // is opened.
  for (const Value& site : object_field_items(config, "sites")) {
    const Value ssl = object_field(site, "ssl").value_or(Value::null());
    // TLS counts only when both `cert` and `key` are non-empty; a missing `ssl` is read as null
    // and yields empty strings for both.
    const bool tls = !object_field_string_or(ssl, "cert", "").empty() && !object_field_string_or(ssl, "key", "").empty();
    const std::optional<Value> statics = object_field(site, "static");
    if (statics || tls) QX_TRY_VOID(vm.require_capability(Capability::Fs, instruction));
    // The root and entry are data the script passes: what lies outside the
    // opener's own folder is reading files, as any fs() would be.
    const std::string root = display_path(
        resolve_path(object_field_string_or(site, "root", "web/"), vm.base_dir, vm.current_script_dir()));
    const std::string entry_text = object_field_string_or(site, "entry", "main.qx");
    // An absolute entry is taken as it stands; any other is joined to the resolved root, so a root
    // of `/srv/web` and the default entry give `/srv/web/main.qx`.
    const std::string entry = !entry_text.empty() && entry_text.front() == '/' ? entry_text : root + "/" + entry_text;
    // With fs denied, root and entry must both lie inside the trusted root. Checking only one
    // would let an absolute entry point elsewhere while the root stays inside.
    if (!vm.capability_allowed(Capability::Fs) && (!vm.inside_trusted_root(root) || !vm.inside_trusted_root(entry)))
      QX_TRY_VOID(vm.require_capability(Capability::Fs, instruction));
    QX_TRY_VOID(vm.require_path_capability(entry, instruction));
    if (object_field(site, "upload")) QX_TRY_VOID(vm.require_capability(Capability::FsWrite, instruction));
    // serves_proc is true only while env is denied, so reaching this requirement refuses the site.
    if (statics && serves_proc(vm, *statics)) QX_TRY_VOID(vm.require_capability(Capability::Env, instruction));
  }
  return {};
}

}  // namespace

Result<Value, VmError> net_call_entry(Vm& vm, const Chunk* program, std::string_view method,
                                      std::span<const Value> args, uint64_t instruction) {
  // Comes before any look at the arguments, so a script without the net capability gets this
  // refusal whatever it passed.
  QX_TRY_VOID(vm.require_capability(Capability::Net, instruction));
  if (method == "listen" && !args.empty() && object_field_string_or(args[0], "type", "") == "web")
    QX_TRY_VOID(require_web_file_access(vm, args[0], instruction));
  // Callback lookup needs a chunk by reference; callers that pass no program share this empty one,
  // made on the first call.
  static const Rc<Chunk> no_program = Chunk::create();
  const Chunk& prog = program ? *program : *no_program;
  std::optional<NetCallbacks> callbacks;
  std::string type;
  if (method == "listen" && !args.empty()) {
    if (std::optional<Value> t = object_get_field(args[0], "type")) type = t->to_string();
    callbacks = read_callbacks(prog, args[0], type);
  }
  // Callbacks exist here only for a tcp, udp or ws listen. The refusal comes before net_listen, so
  // no port is bound for a script whose callbacks could not be served.
  if (callbacks && vm.runs_only_when_called)
    return err(VmError::runtime(vm, instruction, vm.not_after_call_message("net.listen() of a " + type + " server")));
  Result<Value> out =
      method == "listen" ? net_listen(args, vm.current_script_dir(), vm.base_dir,
                                           {vm.capability_owner, vm.capability_mask, vm.trusted_root()})
                         : net_call_method(method, args);
  if (!out) return err(VmError::runtime(vm, instruction, std::move(out).error()));
  // Stored only after success, since the id comes with the handle. The accept loop may already be
  // running by now; its events wait in the queue for the script's event loop. An older entry under
  // the same id is replaced.
  if (callbacks && out->is(Kind::TcpServer) && type == "tcp")
    vm.tcp_server_callbacks.insert_or_assign(out->as_net_handle().id, std::move(*callbacks));
  else if (callbacks && out->is(Kind::UdpSocket) && type == "udp")
    vm.udp_socket_callbacks.insert_or_assign(out->as_net_handle().id, std::move(*callbacks));
  else if (callbacks && out->is(Kind::WsServer) && type == "ws")
    vm.ws_server_callbacks.insert_or_assign(out->as_net_handle().id, std::move(*callbacks));
  return std::move(out).value();
}

namespace {

Result<Value, VmError> net_method(const LibraryCall& call) {
  return net_call_entry(call.vm, call.program, call.name, call.args, call.instruction);
}

// The handle carries just an id, and the connection itself stays in the protocol's table, so the
// call goes on by id.
Result<Value, VmError> tcp_client_method(const LibraryCall& call) {
  return lift_library_result(call, tcp_client_call_method(call.receiver.as_net_handle().id, call.name, call.args));
}

Result<Value, VmError> udp_socket_method(const LibraryCall& call) {
  return lift_library_result(call, udp_socket_call_method(call.receiver.as_net_handle().id, call.name, call.args));
}

// The dispatcher has already refused every method but `close`.
Result<Value, VmError> tcp_server_method(const LibraryCall& call) {
  return lift_library_result(call, tcp_server_close(call.receiver.as_net_handle().id));
}

// Closes whatever `call.name` says, so it depends on the dispatcher's refusal of other methods
// just as tcp_server_method does.
Result<Value, VmError> ws_server_method(const LibraryCall& call) {
  return lift_library_result(call, ws_server_close(call.receiver.as_net_handle().id));
}

}  // namespace

void install_net_entry_points() {
  register_library_method(Kind::Net, &net_method);
  register_library_method(Kind::TcpClient, &tcp_client_method);
  register_library_method(Kind::TcpServer, &tcp_server_method);
  register_library_method(Kind::UdpSocket, &udp_socket_method);
  register_library_method(Kind::WsServer, &ws_server_method);
  // Needs no adapter here, as the function already has the signature the registry takes.
  register_library_method(Kind::WsSocket, &ws_socket_call_method);
}

}  // namespace qx
