/*
 * Runs a script's machine on one thread of its own and serves calls to its functions through a
 * bounded queue. start_app_vm hands the script and the channel ends to the worker, then blocks
 * until the worker reports whether the top level ran. After that the worker alternates between due
 * timers, finished tasks and queued calls, and answers each call through the reply sender it
 * carries. Shutdown drops the queue's sender first and joins after, because the closed queue is
 * what ends the worker's loop. The SmallForm functions pack short calls and replies into fixed
 * slots, so both directions must agree on the byte order.
 */
#include "app/app_vm.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "compiler/compiler.h"
#include "source/source.h"
#include "task/settings.h"
#include "value/os_error.h"
#include "value/utf8.h"
#include "vm/vm.h"

namespace qx {

namespace {

constexpr size_t kWorkerStack = 8u << 20;
// The deepest nesting accepted when a result's JSON text is read back in serve_call.
constexpr size_t kReplyJsonDepth = 128;
constexpr size_t kKeptArgs = 16;  // at most this many argument slots go back with a call's leftovers

using InitResult = Result<void, std::string>;

// The small forms' bytes: a JSON scalar is a tag, then 8 bytes of number
// or a length byte and the text.
enum SmallTag : uint8_t { kNull, kFalse, kTrue, kInt, kUInt, kFloat, kString };
// This shares a byte with the argument count, so a packed array must hold fewer than 128 items.
constexpr uint8_t kOneValue = 0x80;  // the arguments are one value, not an array

// Appends to a buffer of kSmallFormBytes. Once a put fails, the bytes already written are a
// useless beginning, and the caller has to give up the small form.
class SmallWriter {
 public:
  explicit SmallWriter(std::byte* to) : at_(to) {}
  bool put(const void* data, size_t n) {
    // Written as a subtraction because used_ never exceeds the limit, whereas used_ + n could wrap
    // for a huge n.
    if (n > kSmallFormBytes - used_) return false;
    std::memcpy(at_ + used_, data, n);
    used_ += n;
    return true;
  }
  bool put_byte(uint8_t b) { return put(&b, 1); }
  // False for an array, an object or a text that does not fit.
  bool put_scalar(const JsonValue& v) {
    switch (v.type()) {
      case JsonValue::Type::Null: return put_byte(kNull);
      case JsonValue::Type::Bool: return put_byte(v.as_bool() ? kTrue : kFalse);
      case JsonValue::Type::Int: return put_number(kInt, v.as_int());
      case JsonValue::Type::UInt: return put_number(kUInt, v.as_uint());
      case JsonValue::Type::Float: return put_number(kFloat, v.as_float());
      case JsonValue::Type::String: {
        const std::string& text = v.as_string();
        // The length has to fit one byte, so 255 bytes is the longest text, and less if the slot
        // is nearly full. The size is tested first, before the cast could cut it down.
        return text.size() < 256 && put_byte(kString) && put_byte(static_cast<uint8_t>(text.size())) &&
               put(text.data(), text.size());
      }
      default: return false;
    }
  }

 private:
  template <class N>
  bool put_number(uint8_t tag, N n) {
    return put_byte(tag) && put(&n, sizeof n);
  }
  std::byte* at_;
  size_t used_ = 0;
};

// Reads what a SmallWriter wrote, in the same order.
class SmallReader {
 public:
  explicit SmallReader(const std::byte* from) : at_(from) {}
  // No bounds are checked: the reader relies on a complete, successful write. Copying bytes also
  // lets numbers sit at unaligned places.
  void get(void* data, size_t n) {
    std::memcpy(data, at_, n);
    at_ += n;
  }
  uint8_t get_byte() {
    uint8_t b;
    get(&b, 1);
    return b;
  }
  template <class N>
  N get_number() {
    N n;
    get(&n, sizeof n);
    return n;
  }
  JsonValue get_scalar() {
    switch (get_byte()) {
      case kFalse: return JsonValue::make_bool(false);
      case kTrue: return JsonValue::make_bool(true);
      case kInt: return JsonValue::make_int(get_number<int64_t>());
      case kUInt: return JsonValue::make_uint(get_number<uint64_t>());
      case kFloat: return JsonValue::make_float(get_number<double>());
      case kString: {
        // The length byte is consumed while the string is built, which leaves the reader at the
        // first byte of the text.
        std::string text(get_byte(), '\0');
        get(text.data(), text.size());
        return JsonValue::make_string(std::move(text));
      }
      default: return JsonValue();
    }
  }

 private:
  const std::byte* at_;
};

// All that the new thread needs, moved into it as one block. Destroying it drops both channel
// ends, which the other side can notice.
struct WorkerStart {
  AppVmScript script;
  OneShot<InitResult>::Sender init;
  VmCallQueue::Receiver calls;
};

// Takes the script through its directive check, compilation and extension setup before the top
// level runs, so functions defined there exist before the first call. The first failing step's
// text becomes the startup error.
Result<Vm, std::string> start_machine(const AppVmScript& script) {
  auto directive = parse_source_directive(script.display_path, script.source);
  if (!directive.ok()) return err(std::move(directive).error());
  if (directive->is_template)
    return err("`" + script.display_path + "` is not a regular QX script and cannot be run as app.main");
  auto chunk = compile_source_text(script.display_path, script.script_dir, script.source);
  if (!chunk.ok()) return err(std::move(chunk).error());
  Vm vm = Vm::with_base_dir_str(script.root_dir);
  if (auto installed = vm.install_extensions(); !installed.ok()) return err(std::move(installed).error());
  auto ran = vm.run_top_level(*chunk);
  if (!ran.ok()) return err(ran.error().fmt());
  // The worker prints nothing: what the top level wrote is dropped.
  vm.output.clear();
  return vm;
}

// A function or class anywhere in a result has no JSON form: the writer
// would put its name text in its place. Each container is looked at once,
// so cycles end.
std::optional<std::string> first_without_json_form(const Value& root) {
  // An explicit stack replaces recursion, so a deeply nested result cannot exhaust the thread's
  // stack. The pointers refer into the result, which must stay unchanged during the walk.
  std::vector<const Value*> todo{&root};
  std::unordered_set<const void*> seen;
  while (!todo.empty()) {
    const Value& v = *todo.back();
    todo.pop_back();
    switch (v.kind()) {
      case Kind::FunctionRef:
      case Kind::ProgramFunction:
      case Kind::Closure:
      case Kind::NativeFunction:
      case Kind::ExtensionFunction:
      case Kind::Class: return "a value of type " + std::string(v.type_name()) + " has no JSON form";
      case Kind::Array:
        // This break leaves only the switch; the walk goes on with the next pending value.
        if (!seen.insert(v.identity()).second) break;
        for (const Value& item : v.as_array().items) todo.push_back(&item);
        break;
      case Kind::Object: {
        if (!seen.insert(v.identity()).second) break;
        const auto& map = v.as_object_cell().map;
        for (size_t i = 0; i < map.size(); ++i) todo.push_back(&map.entry_at(i).value);
        break;
      }
      case Kind::Instance: {
        if (!seen.insert(v.identity()).second) break;
        // Only public fields are followed, so a closure kept in a private field does not make the
        // result fail.
        const auto& fields = v.as_instance().fields;
        for (size_t i = 0; i < fields.size(); ++i)
          if (fields.entry_at(i).value.is_public) todo.push_back(&fields.entry_at(i).value.value);
        break;
      }
      default: break;
    }
  }
  return std::nullopt;
}

// Uses up the call's arguments by moving them out, but leaves the reply sender to the caller. Each
// failure comes back as an error value, so the worker can carry on with the next call.
VmReply serve_call(Vm& vm, VmCall& call) {
  const std::string_view name = trim_unicode_space(call.name);
  if (name.empty()) return err(std::string("qx.call() function name cannot be empty"));
  std::vector<Value> args;
  if (call.args.is_array()) {
    args.reserve(call.args.size());
    for (JsonValue& item : call.args.items()) args.push_back(json_value_to_value(std::move(item)));
  } else {
    // Anything but an array is passed as a single argument, null included; a call without
    // arguments needs an empty array.
    args.push_back(json_value_to_value(std::move(call.args)));
  }
  auto result = vm.call_function_by_name(name, args);
  // Cleared before the result is examined, so a failed call leaves no output behind for the next
  // one either.
  vm.output.clear();
  if (!result.ok()) return err(result.error().fmt());
  if (auto bad = first_without_json_form(*result)) return err("QX return value cannot be converted to JSON: " + *bad);
  // The value reaches JSON by way of its text, and the reader's depth limit turns an overly nested
  // result into an error.
  auto json = json_parse(result->to_json(), JsonReadOptions{kReplyJsonDepth});
  if (!json.ok()) return err("QX return value cannot be converted to JSON: " + json.error());
  return std::move(json).value();
}

void app_vm_worker(WorkerStart start) {
  auto machine = start_machine(start.script);
  if (!machine.ok()) {
    start.init.send(err(std::move(machine).error()));
    return;
  }
  Vm vm = std::move(machine).value();
  // The starter is blocked until this is sent, so it comes only after the machine is ready, and
  // before the first wait for a call.
  start.init.send(InitResult{});
  // Kept across calls: a receive hands the last call's leftovers back to the
  // queue, to be released on the thread that made them.
  VmCall call;
  for (;;) {
    // Timers and completions run between calls on this same thread, so script code never runs at
    // the same time as a call, and a long call delays them.
    vm.pump_timer_events();
    vm.pump_task_completions();
    const std::optional<TimerClock::duration> wait = vm.next_timer_wait();
    std::optional<TimerInstant> deadline;
    if (wait) {
      const TimerInstant now = TimerClock::now();
      // Adding a very long wait to now would overflow the clock's range. Such a wait gets no
      // deadline, and the worker simply waits for a call.
      if (*wait < TimerInstant::max() - now) deadline = now + *wait;
    }
    const QueueRecv got = deadline ? start.calls.recv_until(call, *deadline) : start.calls.recv(call);
    if (got == QueueRecv::Closed) break;
    // No call has arrived, so call must not be served; going round again runs the timer that is
    // now due.
    if (got == QueueRecv::TimedOut) continue;
    call.reply.send(serve_call(vm, call));
    // Held until its slot is filled again, 128 calls on: a large one goes now.
    if (call.args.items().capacity() > kKeptArgs) call.args = JsonValue();
  }
}

void* worker_main(void* arg) {
  // Takes over the block allocated in start_app_vm, so it is freed however the worker ends.
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  set_current_thread_name("qx-app-vm");
  app_vm_worker(std::move(*start));
  return nullptr;
}

}  // namespace

NativeThread::~NativeThread() {
  // A thread that was never joined is let go here, so destruction does not block and its resources
  // are reclaimed when it ends.
  if (joinable_) ::pthread_detach(id_);
}

void NativeThread::join() {
  if (!joinable_) return;
  // Cleared first, so that a second join does nothing and the destructor does not detach an id
  // that is already joined.
  joinable_ = false;
  ::pthread_join(id_, nullptr);
}

AppVm::AppVm(NativeThread worker_thread, VmCallQueue::Sender sender)
    : worker(std::optional<NativeThread>(std::move(worker_thread))),
      calls(std::optional<VmCallQueue::Sender>(std::move(sender))) {}

void AppVm::shutdown() {
  auto sender_guard = calls.lock();
  if (!sender_guard) return;  // the queue cannot be closed: joining would wait for ever
  {
    // A moved-from optional still counts as filled, hence the reset after it. The sender itself is
    // destroyed at the end of this block, before the join.
    std::optional<VmCallQueue::Sender> sender = std::move(**sender_guard);
    (**sender_guard).reset();
  }
  // The sender's lock is given up before the join, so other users of calls are not held up while
  // the worker finishes its current work.
  sender_guard.reset();
  if (auto guard = worker.lock()) {
    std::optional<NativeThread> thread = std::move(**guard);
    (**guard).reset();
    // A repeated shutdown finds the optional empty and joins nothing.
    if (thread) thread->join();
  }
}

AppResult<std::shared_ptr<AppVm>> start_app_vm(AppVmScript script) {
  auto [init_sender, init_receiver] = OneShot<InitResult>::make();
  auto [call_sender, call_receiver] = VmCallQueue::make(kVmCallQueueCapacity);
  // A raw pointer, because pthread_create passes only a void*. Ownership moves to the worker if
  // the thread starts, and not otherwise.
  auto* start = new WorkerStart{std::move(script), std::move(init_sender), std::move(call_receiver)};
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, kWorkerStack);
  pthread_t id;
  const int rc = ::pthread_create(&id, &attr, &worker_main, start);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The thread never ran, so worker_main will not free the block.
    delete start;
    return err(AppError::runtime("Failed to create QX VM worker: " + os_error_text(rc)));
  }
  NativeThread thread(id);
  // Waits for the whole top level of the script. An empty result means that the sender went away
  // without sending.
  std::optional<InitResult> init = init_receiver.wait();
  if (!init || !init->ok()) {
    // The worker returns right after reporting a failure, so this join is short; without it the
    // destructor would detach the thread.
    thread.join();
    if (!init) return err(AppError::runtime("QX VM worker did not return an initialization result after startup"));
    return err(AppError::runtime(std::move(*init).error()));
  }
  return std::make_shared<AppVm>(std::move(thread), std::move(call_sender));
}

Value json_value_to_value(JsonValue json) { return json_to_value(std::move(json)); }

// Packs successful scalar replies only; false tells the caller that the reply does not fit this
// form. The offset goes first since put_scalar does not write it. With a 64-bit size_t, an integer
// reply takes 8 + 1 + 8 = 17 bytes.
bool SmallForm<VmReply>::pack(VmReply& reply, std::byte* to) {
  if (!reply.ok()) return false;
  SmallWriter out(to);
  const size_t offset = reply.value().offset();
  return out.put(&offset, sizeof offset) && out.put_scalar(reply.value());
}

void SmallForm<VmReply>::unpack(const std::byte* from, std::optional<VmReply>& out) {
  SmallReader in(from);
  const auto offset = in.get_number<size_t>();
  // The value is built in place as a success and then given its offset back.
  JsonValue& value = out.emplace(in.get_scalar()).value();
  value.set_offset(offset);
}

// The layout is the reply pointer, the name's length and bytes, a count or kOneValue, then the
// scalars. With 64-bit pointers, "add" called with [1, 2] takes 8 + 1 + 3 + 1 + 2 * 9 = 31 bytes.
bool SmallForm<VmCall>::pack(VmCall& call, std::byte* to) {
  SmallWriter out(to);
  // The reply's word comes first but is taken last, once all else fits.
  void* const no_reply = nullptr;
  if (!out.put(&no_reply, sizeof no_reply) || call.name.size() >= 256 ||
      !out.put_byte(static_cast<uint8_t>(call.name.size())) || !out.put(call.name.data(), call.name.size()))
    return false;
  if (call.args.is_array()) {
    const std::vector<JsonValue>& items = call.args.items();
    // A count of 128 would read back as kOneValue, so 127 items is the limit even where the bytes
    // would fit.
    if (items.size() >= kOneValue || !out.put_byte(static_cast<uint8_t>(items.size()))) return false;
    for (const JsonValue& item : items)
      if (!out.put_scalar(item)) return false;
  } else if (!out.put_byte(kOneValue) || !out.put_scalar(call.args)) {
    return false;
  }
  // From here the slot owns the reply, so nothing after this may fail. Each earlier return leaves
  // the call whole for another way of sending.
  void* const reply = std::move(call.reply).release_raw();
  std::memcpy(to, &reply, sizeof reply);
  return true;
}

void SmallForm<VmCall>::unpack_into(const std::byte* from, VmCall& out) {
  SmallReader in(from);
  // Takes back the ownership given up in pack, so a slot may be unpacked only once.
  out.reply = OneShot<VmReply>::Sender::adopt_raw(in.get_number<void*>());
  out.name.resize(in.get_byte());
  in.get(out.name.data(), out.name.size());
  const uint8_t count = in.get_byte();
  if (count == kOneValue) {
    out.args = in.get_scalar();
    return;
  }
  // The last call's array is refilled, so a steady stream allocates nothing.
  if (!out.args.is_array()) out.args = JsonValue::make_array();
  std::vector<JsonValue>& items = out.args.items();
  // Clearing keeps the vector's capacity, which is what the refill depends on.
  items.clear();
  for (uint8_t i = 0; i < count; ++i) items.push_back(in.get_scalar());
}

}  // namespace qx
