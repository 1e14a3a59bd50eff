// Walks over value graphs: deep copy, the cycle check and the size estimate.
// All three use explicit stacks: nesting depth costs heap, never native stack.
#include <limits>
#include <unordered_set>

#include "value/value.h"
#include "value/walk_path.h"

namespace qx {

// ---- deep copy ------------------------------------------------------------------

namespace {

// Copies depth first with one Frame per open container. The new cell is attached to its parent
// while still empty, and later turns of the loop fill it through the raw dst pointer. That works
// because the parent, or out for the root, keeps the cell alive at a fixed address.
class DeepCloner {
 public:
  Value run(const Value& root) {
    Value out = open(root);
    while (!stack_.empty()) {
      // This reference is good only until open() is called, since that can push onto stack_ and
      // move the frames. So next is advanced first, and each case reads f.src and f.dst before it
      // opens the child.
      Frame& f = stack_.back();
      if (f.next >= f.count) {
        // The path is popped before the frame because f.src lives in the frame. From here on the
        // same source container may be met again as a sibling and is copied anew.
        path_.pop(f.src);
        stack_.pop_back();
        continue;
      }
      const size_t i = f.next++;
      switch (f.kind) {
        case Kind::Array: {
          auto* dst = static_cast<ArrayCell*>(f.dst);
          const Value& child = static_cast<const ArrayCell*>(f.src)->items[i];
          Value c = open(child);  // may grow stack_
          dst->items.push_back(std::move(c));
          break;
        }
        case Kind::Object: {
          auto* dst = static_cast<ObjectCell*>(f.dst);
          // Entries are visited by position and inserted in that order, so the copy keeps the
          // source's entry order.
          const auto& e = static_cast<const ObjectCell*>(f.src)->map.entry_at(i);
          Value c = open(e.value);
          dst->map.insert(e.key, std::move(c));
          break;
        }
        case Kind::Instance: {
          auto* dst = static_cast<InstanceCell*>(f.dst);
          const auto& e = static_cast<const InstanceCell*>(f.src)->fields.entry_at(i);
          // The visibility flag is read alongside the value so that the copied member stays public
          // or non-public as in the source.
          const bool pub = e.value.is_public;
          Value c = open(e.value.value);
          dst->fields.insert(e.key, Member{std::move(c), pub});
          break;
        }
        default: {  // Iterator over pairs: entry 2k is pair k's key, 2k+1 its value
          IteratorState& dst_state = static_cast<IteratorCell*>(f.dst)->state;
          if (const auto* values = std::get_if<IterValues>(&static_cast<const IteratorCell*>(f.src)->state)) {
            // Values are appended one at a time in index order, so position i in the copy matches
            // position i in the source.
            Value c = open(values->at(i));
            std::get<IterValues>(dst_state).push_own(std::move(c));
            break;
          }
          auto& dst = std::get<IterPairs>(dst_state);
          const auto& src = std::get<IterPairs>(static_cast<const IteratorCell*>(f.src)->state);
          // With 3 pairs the count is 6: i = 4 gives the key of pair 2 and i = 5 its value.
          const auto& pair = src.items[i / 2];
          Value c = open(i % 2 == 0 ? pair.first : pair.second);
          // The key step appends the pair with a placeholder value, and the next step on this
          // frame overwrites it through back(). If the key is a container, its whole subtree is
          // filled in between, but nothing else appends to this list, so back() is still the same
          // pair.
          if (i % 2 == 0) dst.items.emplace_back(std::move(c), Value());
          else dst.items.back().second = std::move(c);
          break;
        }
      }
    }
    return out;
  }

 private:
  // src and dst are untyped, and kind alone decides what they are cast back to, so the three must
  // be set together. next is the entry to copy next, and the frame is finished once it reaches
  // count.
  struct Frame {
    Kind kind;
    const void* src;
    void* dst;
    size_t next;
    size_t count;
  };

  // A scalar or shared payload is copied; a container gets a fresh empty cell
  // whose contents the loop fills.
  Value open(const Value& v) {
    switch (v.kind()) {
      case Kind::Array: {
        // Only containers still being copied are on the path, so this cuts back references and not
        // mere sharing. An array that contains itself is copied as [null], while [b, b] yields two
        // separate copies of b.
        if (path_.contains(v.identity())) return Value::null();
        const auto& src = v.as_array();
        auto cell = make_rc<ArrayCell>();
        cell->items.reserve(src.items.size());
        enter(Kind::Array, &src, cell.get(), src.items.size());
        return Value::array(std::move(cell));
      }
      case Kind::Object: {
        if (path_.contains(v.identity())) return Value::null();
        const auto& src = v.as_object_cell();
        auto cell = make_rc<ObjectCell>();
        cell->map.reserve(src.map.size());
        enter(Kind::Object, &src, cell.get(), src.map.size());
        return Value::object(std::move(cell));
      }
      case Kind::Instance: {
        if (path_.contains(v.identity())) return Value::null();
        const auto& src = v.as_instance();
        auto cell = make_rc<InstanceCell>();
        cell->class_name = src.class_name;
        cell->fields.reserve(src.fields.size());
        enter(Kind::Instance, &src, cell.get(), src.fields.size());
        return Value::instance(std::move(cell));
      }
      case Kind::Iterator: {
        if (path_.contains(v.identity())) return Value::null();
        const auto& src = v.as_iterator();
        if (const auto* pairs = std::get_if<IterPairs>(&src.state)) {
          IterPairs fresh;
          // The read position is carried over and all items are copied, including those before it,
          // so the clone resumes where the source stands.
          fresh.next = pairs->next;
          fresh.items.reserve(pairs->items.size());
          auto cell = make_rc<IteratorCell>(IteratorState(std::move(fresh)));
          enter(Kind::Iterator, &src, cell.get(), pairs->items.size() * 2);
          return Value::iterator(std::move(cell));
        }
        if (const auto* values = std::get_if<IterValues>(&src.state)) {
          auto cell = make_rc<IteratorCell>(std::in_place_type<IterValues>);
          auto& fresh = std::get<IterValues>(cell->state);
          fresh.next = values->next;
          fresh.reserve_own(values->size());
          enter(Kind::Iterator, &src, cell.get(), values->size());
          return Value::iterator(std::move(cell));
        }
        // Counts and ranges are copied as they are; a byte buffer stays shared.
        return Value::iterator(make_rc<IteratorCell>(src.state));
      }
      // Kinds not listed above are not descended into: a class or closure nested in the graph is
      // handed on as it is, and its members or captures are not cloned.
      default: return v;
    }
  }

  // Pushes the frame and the path entry as a pair, which run() undoes as a pair. src has to be the
  // same address that identity() reports for the value, or the cycle test in open() would miss it.
  // An empty container is entered too, and its frame is dropped on the next turn.
  void enter(Kind k, const void* src, void* dst, size_t count) {
    stack_.push_back(Frame{k, src, dst, 0, count});
    path_.push(src);
  }

  std::vector<Frame> stack_;
  WalkPath path_;
};

}  // namespace

Value Value::deep_clone() const {
  // These are the kinds that open() gives a fresh cell. A kind added there must be listed here as
  // well, or a root of that kind would be returned uncloned.
  switch (kind_) {
    case Kind::Array:
    case Kind::Object:
    case Kind::Instance:
    case Kind::Iterator: return DeepCloner().run(*this);
    default: return *this;
  }
}

// ---- cycle check ------------------------------------------------------------------

bool Value::reaches_walk(const Value& container) const {
  switch (container.kind_) {
    case Kind::Array:
    case Kind::Object:
    case Kind::Instance:
    case Kind::Class:
    case Kind::Iterator: break;
    default: return false;
  }
  // Every container write runs this check: values that cannot hold a cell
  // answer without allocating a walk.
  switch (kind_) {
    case Kind::Array:
    case Kind::Object:
    case Kind::Instance:
    case Kind::Class:
    case Kind::Closure:
    case Kind::Iterator:
    case Kind::BoundNativeMethod: break;
    default: return false;
  }
  // The comparison is by cell address, not by content, and it includes the starting value: asking
  // whether an array reaches itself gives true at once.
  const void* target = container.identity();
  // Cell addresses are distinct across kinds, so one set serves every kind.
  std::unordered_set<const void*> visited;
  // Holds pointers into the live cells rather than copies, so nothing may modify the graph while
  // the walk runs.
  std::vector<const Value*> todo{this};
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    while (v->kind_ == Kind::BoundNativeMethod) v = &v->as_bound_method().receiver;
    switch (v->kind_) {
      case Kind::Array:
        if (v->identity() == target) return true;
        if (visited.insert(v->identity()).second)
          for (const Value& e : v->as_array().items) todo.push_back(&e);
        break;
      case Kind::Object:
        if (v->identity() == target) return true;
        if (visited.insert(v->identity()).second)
          for (const auto& e : v->as_object()) todo.push_back(&e.value);
        break;
      case Kind::Instance:
        if (v->identity() == target) return true;
        if (visited.insert(v->identity()).second)
          for (const auto& e : v->as_instance().fields) todo.push_back(&e.value.value);
        break;
      case Kind::Class:
        if (v->identity() == target) return true;
        if (visited.insert(v->identity()).second)
          for (const auto& e : v->as_class().members) todo.push_back(&e.value.value);
        break;
      case Kind::Closure:
        // The closure itself is never compared with the target, as a closure is not accepted as a
        // container above. Its variable cells are marked instead, so a variable captured by
        // several closures is followed once. Null cells and variables without a value are passed
        // over.
        for (const auto& cell : v->as_closure().captures)
          if (cell && visited.insert(cell.get()).second && cell->value) todo.push_back(&*cell->value);
        break;
      case Kind::Iterator:
        if (v->identity() == target) return true;
        if (!visited.insert(v->identity()).second) break;
        // The remaining iterator states hold no values to follow, so they add nothing to the walk.
        if (const auto* pairs = std::get_if<IterPairs>(&v->as_iterator().state)) {
          for (const auto& p : pairs->items) {
            todo.push_back(&p.first);
            todo.push_back(&p.second);
          }
        } else if (const auto* values = std::get_if<IterValues>(&v->as_iterator().state)) {
          for (size_t i = 0; i < values->size(); ++i) todo.push_back(&values->at(i));
        }
        break;
      default: break;
    }
  }
  return false;
}

// ---- size estimate -------------------------------------------------------------------

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// Tests against kMax - b, which cannot wrap, before adding: kMax - 1 plus 5 gives kMax rather than
// 3. A total that has reached the ceiling stays there.
inline uint64_t sat_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
// The zero test also guards the division; a zero factor falls through to the plain product, 0.
inline uint64_t sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }
uint64_t chunk_size(const RcObject* chunk) {
  // The size comes from an installable hook; with no hook set, or a null chunk, the chunk counts
  // as 0.
  auto hook = value_hooks().chunk_estimated_size;
  return hook && chunk ? hook(*chunk) : 0;
}
}  // namespace

// The visited sets belong to the caller, so passing the same sets to several calls counts a shared
// container once across all of them. The order of the walk does not affect the sum, since each
// container is charged once and saturating addition gives the same result in any order.
uint64_t Value::estimated_size_rec(VisitedSets& visited) const {
  uint64_t total = 0;
  std::vector<const Value*> todo{this};
  while (!todo.empty()) {
    const Value* v = todo.back();
    todo.pop_back();
    switch (v->kind_) {
      // Strings are not tracked in visited, so each reference adds the full length: an array
      // holding one 10-byte string twice gets 20 for it.
      case Kind::String: total = sat_add(total, v->as_string().size()); break;
      case Kind::Bytes: total = sat_add(total, v->as_bytes().size()); break;
      case Kind::Array: {
        const auto& cell = v->as_array();
        if (!visited.arrays.insert(&cell).second) break;
        // Charged by capacity, not by length: an empty array with room for 4 items still adds
        // 1152. Whatever the elements hold is added when they are popped.
        total = sat_add(total, sat_mul(288, cell.items.capacity()));
        for (const Value& e : cell.items) todo.push_back(&e);
        break;
      }
      case Kind::Object: {
        const auto& map = v->as_object();
        if (!visited.objects.insert(v->identity()).second) break;
        // The smaller of the two capacities is the slot count: 8 and 7 give 7 * 312 = 2184. Key
        // bytes come on top, entry by entry.
        total = sat_add(total, sat_mul(312, std::min(map.capacity(), map.index_capacity())));
        for (const auto& e : map) {
          total = sat_add(total, e.key.size());
          todo.push_back(&e.value);
        }
        break;
      }
      case Kind::Instance: {
        const auto& cell = v->as_instance();
        if (!visited.instances.insert(&cell).second) break;
        total = sat_add(total, cell.class_name.size());
        total = sat_add(total, sat_mul(320, std::min(cell.fields.capacity(), cell.fields.index_capacity())));
        for (const auto& e : cell.fields) {
          total = sat_add(total, e.key.size());
          todo.push_back(&e.value.value);
        }
        break;
      }
      case Kind::ProgramFunction: total = sat_add(total, chunk_size(v->program())); break;
      case Kind::Closure: {
        const auto& cell = v->as_closure();
        if (!visited.captures.insert(&cell).second) break;
        // The chunk is charged per closure cell, so two closures over one program both add it.
        total = sat_add(total, chunk_size(cell.program.get()));
        for (const auto& var : cell.captures) {
          // Tracked apart from the closures, so a variable shared by two of them adds its 288 and
          // its value once.
          if (!var || !visited.var_cells.insert(var.get()).second) continue;
          total = sat_add(total, 288);
          if (var->value) todo.push_back(&*var->value);
        }
        break;
      }
      case Kind::NativeFunction: total = sat_add(total, v->as_string().size()); break;
      case Kind::ExtensionFunction: total = sat_add(total, v->as_extension_function().name.size()); break;
      case Kind::ExtObject: total = sat_add(total, v->as_ext_object().type_name.size()); break;
      case Kind::Class: {
        const auto& def = v->as_class();
        if (!visited.classes.insert(&def).second) break;
        total = sat_add(total, def.name.size());
        total = sat_add(total, sat_mul(320, std::min(def.members.capacity(), def.members.index_capacity())));
        for (const auto& e : def.members) {
          total = sat_add(total, e.key.size());
          todo.push_back(&e.value.value);
        }
        break;
      }
      case Kind::Regex: total = sat_add(total, v->as_regex().pattern.size() + v->as_regex().flags.size()); break;
      case Kind::Iterator: {
        const auto& cell = v->as_iterator();
        if (!visited.iterators.insert(&cell).second) break;
        if (const auto* pairs = std::get_if<IterPairs>(&cell.state)) {
          total = sat_add(total, sat_mul(576, pairs->items.capacity()));
          for (const auto& p : pairs->items) {
            todo.push_back(&p.first);
            todo.push_back(&p.second);
          }
        } else if (const auto* values = std::get_if<IterValues>(&cell.state)) {
          // Estimated as the pairs it stands for, so limits hold as before.
          total = sat_add(total, sat_mul(576, values->size()));
          for (size_t i = 0; i < values->size(); ++i) todo.push_back(&values->at(i));
        } else if (const auto* bytes = std::get_if<IterBytes>(&cell.state)) {
          // The buffer is charged for each distinct iterator cell, even when several share it.
          // Iterators over counts and ranges match no branch and add nothing.
          if (bytes->bytes) total = sat_add(total, bytes->bytes->data.size());
        }
        break;
      }
      case Kind::BoundNativeMethod:
        total = sat_add(total, v->as_bound_method().name.size());
        // The name is charged on every reference, whereas a container receiver is charged only if
        // it has not been visited yet.
        todo.push_back(&v->as_bound_method().receiver);
        break;
      default: break;
    }
  }
  return total;
}

}  // namespace qx
