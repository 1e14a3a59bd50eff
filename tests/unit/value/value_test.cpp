// Kinds, type names, truth, display text, from_number, sharing on copy.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "value/value.h"

namespace qx {
namespace {

// Members go in as listed, and that order is the one the display shows. A container passed in is
// shared with the new object, not duplicated.
Value obj(std::initializer_list<std::pair<const char*, Value>> members) {
  ObjectMap m;
  for (const auto& [k, v] : members) m.insert(k, v);
  return Value::object_from_map(std::move(m));
}

// The bool of each tuple becomes the field's public flag. A private field counts for truth but
// stays out of the text, so an instance with one private field prints {} and is still truthy.
Value inst(const char* cls, std::initializer_list<std::tuple<const char*, Value, bool>> fields) {
  auto cell = make_rc<InstanceCell>();
  cell->class_name = cls;
  for (const auto& [k, v, pub] : fields) cell->fields.insert(k, Member{v, pub});
  return Value::instance(cell);
}

// Pins the size and a sample of the kind numbers, so putting a new kind before one of these fails
// here. Null has number 0, yet a default-constructed Value is Empty, not Null.
TEST(ValueLayout, SixteenBytesAndKindNumbers) {
  EXPECT_EQ(sizeof(Value), 16u);
  EXPECT_EQ(static_cast<int>(Kind::Null), 0);
  EXPECT_EQ(static_cast<int>(Kind::Instance), 9);
  EXPECT_EQ(static_cast<int>(Kind::Class), 17);
  EXPECT_EQ(static_cast<int>(Kind::QX), 26);
  EXPECT_EQ(static_cast<int>(Kind::Net), 32);
  EXPECT_EQ(static_cast<int>(Kind::Device), 41);
  EXPECT_EQ(static_cast<int>(Kind::BoundNativeMethod), 45);
  EXPECT_TRUE(Value().is_empty());
}

// type_name is a view and owns nothing, so a row needs a literal or other text that outlives the
// table.
struct NamedValue {
  Value v;
  std::string_view type_name;
  std::string display;
  bool truthy;
};

// Builds new values on each call. Extra rows for one kind cover its edge cases, but each kind
// needs at least one row, because EveryKindIsCovered looks at this table alone.
std::vector<NamedValue> kind_table() {
  auto lib = make_rc<FfiLibraryState>();
  auto ptr = make_rc<FfiPointerState>();
  auto buf = make_rc<FfiBufferState>();
  auto def = make_rc<ClassDef>();
  def->name = "Point";
  auto closure = make_rc<ClosureCell>();
  auto program = make_rc<RcObject>();
  std::vector<NamedValue> t;
  t.push_back({Value::null(), "Null", "null", false});
  t.push_back({Value::empty(), "Empty", "", false});
  t.push_back({Value::integer(0), "Int", "0", false});
  // Computed because 9223372036854775808 without its minus sign does not fit int64_t, and C++
  // reads the number before the sign.
  t.push_back({Value::integer(-9223372036854775807 - 1), "Int", "-9223372036854775808", true});
  t.push_back({Value::floating(0.0), "Float", "0", false});
  t.push_back({Value::floating(-0.0), "Float", "-0", false});
  t.push_back({Value::floating(std::nan("")), "Float", "NaN", true});
  t.push_back({Value::boolean(true), "Bool", "true", true});
  t.push_back({Value::boolean(false), "Bool", "false", false});
  t.push_back({Value::string(""), "String", "", false});
  t.push_back({Value::string("a b"), "String", "a b", true});
  t.push_back({Value::bytes({0x00, 0xAB}), "Bytes", "00ab", true});
  t.push_back({Value::bytes({}), "Bytes", "", false});
  t.push_back({Value::array({}), "Array", "[]", false});
  t.push_back({Value::array({Value::integer(1), Value::string("x")}), "Array", "[1,\"x\"]", true});
  t.push_back({obj({}), "Object", "{}", false});
  t.push_back({obj({{"b", Value::integer(1)}, {"a", Value::null()}}), "Object", "{\"b\":1,\"a\":null}", true});
  t.push_back({inst("P", {{"secret", Value::integer(1), false}}), "Object", "{}", true});
  t.push_back({inst("P", {}), "Object", "{}", false});
  t.push_back({Value::function_ref(3), "Fn", "fn", true});
  t.push_back({Value::program_function(program, 2), "Fn", "fn", true});
  t.push_back({Value::closure(closure), "Fn", "fn", true});
  t.push_back({Value::native_function("len"), "Fn", "native:len", true});
  t.push_back({Value::extension_function("ext_add", 1, 2), "Fn", "extension:ext_add", true});
  t.push_back({Value::ext_object({"Counter", 1, 7, 3}), "Counter", "ext_object:Counter", true});
  t.push_back({Value::ffi_module(), "Ffi", "ffi", true});
  t.push_back({Value::ffi_library(lib), "FfiLibrary", "ffi_library", true});
  t.push_back({Value::ffi_pointer(ptr), "FfiPointer", "ffi_pointer", true});
  t.push_back({Value::ffi_buffer(buf), "FfiBuffer", "ffi_buffer", true});
  t.push_back({Value::class_value(def), "Class", "class Point", true});
  t.push_back({Value::regex("a+b", "gi", nullptr), "Regex", "/a+b/gi", true});
  // One day plus 3661 seconds is 01:01:01 on 2 January. The next row shifts time 0 by its third
  // argument, 3600 seconds, to 01:00:00. The row after it checks that -1 steps back into 1969.
  t.push_back({Value::date(86400 + 3661, 0, 0), "Date", "1970-01-02 01:01:01", true});
  t.push_back({Value::date(0, 0, 3600), "Date", "1970-01-01 01:00:00", true});
  t.push_back({Value::date(-1, 0, 0), "Date", "1969-12-31 23:59:59", true});
  t.push_back({Value::base64("aGk="), "Base64", "base64", true});
  t.push_back({Value::fs("C:\\dir\\file"), "Fs", "C:/dir/file", true});
  t.push_back({Value::html("<b>"), "Html", "<b>", true});
  t.push_back({Value::crypto("k"), "Crypto", "crypto", true});
  t.push_back({Value::url("http://x/"), "Url", "http://x/", true});
  t.push_back({Value::path("/a/b"), "Path", "/a/b", true});
  t.push_back({Value::module(Kind::QX), "QX", "QX", true});
  t.push_back({Value::module(Kind::Math), "Math", "Math", true});
  t.push_back({Value::md5(make_rc<Md5State>()), "Md5", "d41d8cd98f00b204e9800998ecf8427e", true});
  t.push_back({Value::module(Kind::Modbus), "Modbus", "modbus", true});
  t.push_back({Value::mysql(make_rc<MysqlBuilder>()), "Mysql", "mysql", true});
  t.push_back({Value::mysql_transaction(make_rc<MysqlTransactionPayload>()), "MysqlTransaction", "mysql transaction", true});
  t.push_back({Value::module(Kind::Net), "Net", "net", true});
  // nets and net_names are matched by position and the loop runs to a fixed 6, so a further entry
  // must go into both at the same index and raise that limit.
  const std::pair<Kind, const char*> nets[] = {{Kind::WebServer, "web server"}, {Kind::TcpServer, "tcp server"},
                                               {Kind::TcpClient, "tcp client"}, {Kind::UdpSocket, "udp socket"},
                                               {Kind::WsServer, "ws server"},   {Kind::WsSocket, "ws socket"}};
  const std::string_view net_names[] = {"WebServer", "TcpServer", "TcpClient", "UdpSocket", "WsServer", "WsSocket"};
  for (int i = 0; i < 6; ++i) t.push_back({Value::net_handle(nets[i].first, "0.0.0.0:80", 1), net_names[i], nets[i].second, true});
  t.push_back({Value::process(make_rc<ProcessPayload>()), "Process", "process", true});
  t.push_back({Value::reqwest(make_rc<ReqwestBuilder>()), "Reqwest", "reqwest", true});
  t.push_back({Value::device(nullptr), "Device", "device", true});
  t.push_back({Value::task(make_rc<ArcObject>()), "Task", "task", true});
  t.push_back({Value::timer(make_rc<TimerState>(5)), "Timer", "timer", true});
  t.push_back({Value::iterator(make_rc<IteratorCell>()), "Iterator", "iterator", true});
  t.push_back({Value::bound_method("push", Value::array({}), 0), "Fn", "native:push", true});
  return t;
}

TEST(ValueKinds, TypeNameDisplayAndTruthPerKind) {
  for (const auto& row : kind_table()) {
    SCOPED_TRACE(std::string(row.type_name) + " / " + row.display);
    EXPECT_EQ(row.v.type_name(), row.type_name);
    EXPECT_EQ(row.v.to_string(), row.display);
    EXPECT_EQ(row.v.is_truthy(), row.truthy);
  }
}

// Goes by kind() because type names are not unique: plain objects and instances both say Object,
// and several function kinds say Fn. A kind without a row in kind_table keeps its flag false and
// fails with its number.
TEST(ValueKinds, EveryKindIsCovered) {
  std::vector<bool> seen(kKindCount);
  for (const auto& row : kind_table()) seen[static_cast<size_t>(row.v.kind())] = true;
  for (int k = 0; k < kKindCount; ++k) EXPECT_TRUE(seen[k]) << "kind " << k;
}

TEST(ValueDisplay, EmptyOrEmptyText) {
  EXPECT_EQ(Value().to_display_or_empty(), "empty");
  EXPECT_EQ(Value::null().to_display_or_empty(), "null");
  EXPECT_EQ(Value::string("").to_display_or_empty(), "");
}

// The text never uses an exponent, yet must read back as the same double. 2^63 shows how: its
// exact value ends in 775808, but 16 significant digits followed by zeros are enough for strtod to
// return the same number.
TEST(ValueDisplay, FloatTable) {
  const struct {
    double x;
    const char* text;
  } cases[] = {
      {100.0, "100"},
      {2.0, "2"},
      {-0.0, "-0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9223372036854775808.0, "9223372036854776000"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {1e23, "100000000000000000000000"},
      {1.5, "1.5"},
      {-2.5e-3, "-0.0025"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value::floating(c.x).to_string(), c.text);
    // NaN is unequal even to itself, so it cannot pass a read-back check. The sign of -0.0 is
    // covered by the text comparison alone, since -0.0 == 0.0.
    if (std::isfinite(c.x)) {
      EXPECT_EQ(std::strtod(c.text, nullptr), c.x) << c.text;
    }
  }
  // The two extremes of length: the largest double takes 17 digits and 292 zeros, 309 in all, and
  // the smallest positive one has its 5 at the 324th decimal place.
  EXPECT_EQ(Value::floating(1.7976931348623157e308).to_string(), "17976931348623157" + std::string(292, '0'));
  EXPECT_EQ(Value::floating(5e-324).to_string(), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(Value::floating(-1.25e-10).to_string(), "-0.000000000125");
}

// A number becomes Int if it is whole and fits int64_t, and Float otherwise. The range is
// lopsided: -2^63 is the smallest int64_t and fits, while 2^63 is one past the largest and must
// stay Float.
TEST(ValueFromNumber, Edges) {
  const struct {
    double x;
    Kind kind;
  } cases[] = {
      {3.0, Kind::Int},
      {-0.0, Kind::Int},
      {9007199254740992.0, Kind::Int},
      {0.5, Kind::Float},
      {9223372036854775808.0, Kind::Float},
      {-9223372036854775808.0, Kind::Int},
      {std::nan(""), Kind::Float},
      {std::numeric_limits<double>::infinity(), Kind::Float},
      {-std::numeric_limits<double>::infinity(), Kind::Float},
      {-1e300, Kind::Float},
  };
  for (const auto& c : cases) EXPECT_EQ(Value::from_number(c.x).kind(), c.kind) << c.x;
  EXPECT_EQ(Value::from_number(9007199254740992.0).as_int(), 9007199254740992);
  EXPECT_EQ(Value::from_number(-9223372036854775808.0).as_int(), std::numeric_limits<int64_t>::min());
  // Negative zero is whole, so it turns into Int 0 and loses the sign that Value::floating(-0.0)
  // keeps.
  EXPECT_EQ(Value::from_number(-0.0).as_int(), 0);
}

TEST(ValueSharing, ContainersAreSharedTextsAreNot) {
  Value a = Value::array({Value::integer(1)});
  Value b = a.clone();
  b.as_array().items[0] = Value::integer(9);
  EXPECT_EQ(a.to_string(), "[9]");

  Value o = obj({{"k", Value::integer(1)}});
  Value o2 = o;
  o2.as_object().insert("k", Value::integer(2));
  EXPECT_EQ(o.to_string(), "{\"k\":2}");

  Value i = inst("P", {{"x", Value::integer(1), true}});
  Value i2 = i;
  i2.as_instance().fields.find("x")->value = Value::integer(5);
  EXPECT_EQ(i.to_string(), "{\"x\":5}");

  Value s = Value::string("abc");
  Value s2 = s;
  s2 = Value::string("xyz");  // texts are immutable: a "change" is a new value
  EXPECT_EQ(s.as_string(), "abc");
}

// The position lives in the shared IteratorCell and not in the handle, so stepping next from 0 to
// 1 through copy is seen through it as well.
TEST(ValueSharing, IteratorCopiesAdvanceTogether) {
  IterPairs pairs;
  pairs.items.emplace_back(Value::integer(0), Value::string("a"));
  pairs.items.emplace_back(Value::integer(1), Value::string("b"));
  Value it = Value::iterator(make_rc<IteratorCell>(IteratorState(std::move(pairs))));
  Value copy = it;
  std::get<IterPairs>(copy.as_iterator().state).next++;
  EXPECT_EQ(std::get<IterPairs>(it.as_iterator().state).next, 1u);
}

// Unlike containers, a shared Md5 state is split on write: lib_payload_mut gives b a state of its
// own first, so setting byte_count to 10 there leaves a at 0.
TEST(ValueSharing, Md5CopiesContinueOnTheirOwn) {
  Value a = Value::md5(make_rc<Md5State>());
  Value b = a;
  auto& sb = static_cast<Md5State&>(b.lib_payload_mut());
  sb.byte_count = 10;
  EXPECT_EQ(a.lib_payload_as<Md5State>().byte_count, 0u);
  EXPECT_EQ(b.lib_payload_as<Md5State>().byte_count, 10u);
  // A sole holder is changed in place.
  Md5State* before = &b.lib_payload_as<Md5State>();
  EXPECT_EQ(&b.lib_payload_mut(), before);
}

TEST(Md5, DigestsAndDisplay) {
  const struct {
    std::string data;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
  };
  for (const auto& c : cases) {
    // MD5 works on 64-byte blocks, and nine pieces of 7 make 63 bytes, so in the 1000-byte case
    // the tenth piece straddles a block boundary. For the empty text the loop does not run and the
    // digest is that of an untouched state.
    auto st = make_rc<Md5State>();
    // Fed in uneven pieces to cross block boundaries.
    for (size_t i = 0; i < c.data.size(); i += 7) st->update(std::string_view(c.data).substr(i, 7));
    EXPECT_EQ(st->hex_digest(), c.hex) << c.data.size();
    // MD5 ends with padding and a length; adding them to the live state would make this second
    // digest differ from the first.
    EXPECT_EQ(st->hex_digest(), c.hex) << "digest leaves the state as it was";
    EXPECT_EQ(Value::md5(st).to_string(), c.hex);
  }
}

// Assignment must secure the source before it releases the old value. v is the array's sole owner,
// so releasing first would free the very element being read.
TEST(ValueAssign, SourceInsideTheReleasedContainer) {
  Value v = Value::array({Value::string("inner"), Value::integer(2)});
  v = v.as_array().items[0];  // the array dies while its element is the source
  EXPECT_EQ(v.to_string(), "inner");
  Value w = Value::array({Value::array({Value::integer(7)})});
  w = std::move(w.as_array().items[0]);
  EXPECT_EQ(w.to_string(), "[7]");
  Value self = Value::string("me");
  Value& alias = self;
  // A move that cleared its source after storing the value would leave self Empty here.
  self = std::move(alias);
  EXPECT_EQ(self.to_string(), "me");
}

// assign_from must leave every count where `=` leaves it, for every pairing
// of old and new value: scalar, the same cell, another cell, the same cell
// under another kind or function number, and the atomic-count kinds.
TEST(ValueAssign, AssignFromCountsAndCopiesLikeCopyAssignment) {
  auto a = make_rc<ArrayCell>();
  auto b = make_rc<ArrayCell>();
  auto s = StrCell::make("text");
  auto t = make_rc<TimerState>(3);
  auto prog = make_rc<ArrayCell>();  // stands in for a program: any counted object
  const auto counts = [&] {
    return std::array<uint32_t, 5>{a.use_count(), b.use_count(), s.use_count(), t.use_count(), prog.use_count()};
  };
  struct Case {
    const char* what;
    Value dst, src;
  };
  {
    // The cases hold references of their own, so they sit in a block that ends before the counts
    // are expected to be back at 1.
    Case cases[] = {
        {"scalar over scalar", Value::integer(1), Value::floating(2.5)},
        {"cell over scalar", Value::null(), Value::array(a)},
        {"scalar over cell", Value::array(a), Value::boolean(true)},
        {"same cell", Value::array(a), Value::array(a)},
        {"other cell", Value::array(a), Value::array(b)},
        {"same text cell, other kind", Value::text(Kind::Url, s), Value::string(s)},
        {"same program, other function", Value::program_function(prog, 1), Value::program_function(prog, 2)},
        {"timer over scalar", Value::integer(0), Value::timer(t)},
        {"same timer", Value::timer(t), Value::timer(t)},
        {"cell over timer", Value::timer(t), Value::array(b)},
        {"module over cell", Value::array(b), Value::module(Kind::Math)},
    };
    for (Case& c : cases) {
      SCOPED_TRACE(c.what);
      Value by_copy = c.dst;
      Value by_assign = c.dst;
      // Takes the wanted counts while by_copy holds the new value and by_assign still the old one.
      // The two then swap roles, by_assign through assign_from, so the same mix of references must
      // come out. For "other cell", one of them is on a and one on b both times.
      by_copy = c.src;
      const auto want = counts();
      by_copy = c.dst;
      by_assign.assign_from(c.src);
      EXPECT_EQ(counts(), want);
      EXPECT_EQ(by_assign.kind(), c.src.kind());
      // Compares the payload itself, so a new cell with equal contents would fail. The function
      // number gets its own check because both functions of that case belong to one program.
      EXPECT_EQ(by_assign.raw_bits(), c.src.raw_bits());
      if (c.src.is_script_function()) {
        EXPECT_EQ(by_assign.function_index(), c.src.function_index());
      }
    }
  }
  EXPECT_EQ(counts(), (std::array<uint32_t, 5>{1, 1, 1, 1, 1}));
  // b and self are the two owners; releasing the cell without taking it again would drop the count
  // to 1.
  Value self = Value::array(b);
  self.assign_from(self);
  EXPECT_EQ(b.use_count(), 2u);
  // The source may live inside the container the old value frees.
  Value v = Value::array({Value::string("inner")});
  v.assign_from(v.as_array().items[0]);
  EXPECT_EQ(v.to_string(), "inner");
}

TEST(ValueText, ConcatAndTextKinds) {
  EXPECT_EQ(Value::string_concat("ab", "cd").as_string(), "abcd");
  EXPECT_EQ(Value::string_concat("", "").as_string(), "");
  // The length is given because a std::string made from the literal alone would stop at the zero
  // byte after a. The cell also keeps a closing zero at index 3, which size() does not count.
  Value s = Value::string(std::string("a\0b", 3));
  EXPECT_EQ(s.as_string().size(), 3u);
  EXPECT_EQ(s.string_cell()->data()[3], '\0');
  EXPECT_TRUE(Value::url("u").is_text_kind());
  EXPECT_FALSE(Value::bytes({}).is_text_kind());
}

// The variable cell is an owner too, so each count is one more than the number of Values. A copy
// adds one, a move passes the reference on and leaves the source Empty, and overwriting with a
// scalar gives it back.
TEST(ValueSharing, ReferenceCountsFollowCopiesAndMoves) {
  auto cell = make_rc<ArrayCell>();
  {
    Value a = Value::array(cell);
    EXPECT_EQ(cell.use_count(), 2u);
    Value b = a;
    EXPECT_EQ(cell.use_count(), 3u);
    Value c = std::move(b);
    EXPECT_TRUE(b.is_empty());
    EXPECT_EQ(cell.use_count(), 3u);
    a = Value::integer(1);
    EXPECT_EQ(cell.use_count(), 2u);
    c = c;  // self-assignment keeps the reference
    EXPECT_EQ(cell.use_count(), 2u);
  }
  EXPECT_EQ(cell.use_count(), 1u);
  auto timer = make_rc<TimerState>(7);
  {
    Value t = Value::timer(timer);
    Value t2 = t;
    EXPECT_EQ(timer.use_count(), 3u);
    EXPECT_EQ(t2.timer_number(), 7u);
  }
  EXPECT_EQ(timer.use_count(), 1u);
}

TEST(ValueDestruction, DeepNestingIsFreedWithoutRecursion) {
  // Arrays, objects, instances and bound methods nested 200000 deep.
  Value v = Value::integer(0);
  // Each turn wraps the last value once more, 50000 times per kind, so freeing has to cross from
  // one kind into the next. v is assigned over each time, so no level keeps a second owner and
  // dropping v frees the whole chain.
  for (int i = 0; i < 200000; ++i) {
    switch (i % 4) {
      case 0: v = Value::array({std::move(v)}); break;
      case 1: v = obj({{"k", v}}); break;
      case 2: v = inst("C", {{"f", v, false}}); break;
      default: v = Value::bound_method("m", std::move(v), 0); break;
    }
  }
  v = Value::null();  // would overflow the native stack if freeing recursed
  SUCCEED();
}

std::string key(int i) { return std::string("k").append(std::to_string(i)); }

TEST(ObjectMapTest, InsertionOrderReplaceAndRemoveShift) {
  ObjectMap m;
  for (int i = 0; i < 40; ++i) m.insert(key(i), Value::integer(i));
  EXPECT_EQ(m.size(), 40u);
  // insert returns false when the key was already there and its value was replaced.
  EXPECT_FALSE(m.insert("k5", Value::integer(500)));  // existing key keeps its place
  EXPECT_EQ(m.entry_at(5).key, "k5");
  EXPECT_EQ(m.entry_at(5).value.as_int(), 500);
  auto removed = m.remove("k3");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->as_int(), 3);
  EXPECT_FALSE(m.remove("k3").has_value());
  EXPECT_EQ(m.size(), 39u);
  EXPECT_EQ(m.entry_at(3).key, "k4");  // later entries moved up
  // With k3 gone, the entries behind it sit one place lower, so whatever the map uses for lookup
  // must have followed. Looking up each remaining key would reveal a stale position.
  for (int i = 0; i < 40; ++i) {
    const Value* v = m.find(key(i));
    if (i == 3) EXPECT_EQ(v, nullptr);
    else ASSERT_NE(v, nullptr) << i;
  }
  EXPECT_EQ(m.find("k39")->as_int(), 39);
  // Shrinking back below the linear threshold keeps lookups right.
  for (int i = 0; i < 36; ++i) (void)m.remove(key(i));
  // k3 was already gone, so the loop removed 35 entries, and 39 - 35 leaves k36 to k39 in their
  // old order.
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m.entry_at(0).key, "k36");
  EXPECT_EQ(m.find("k38")->as_int(), 38);
  EXPECT_FALSE(m.contains("k2"));
  m.get_or_insert("new") = Value::boolean(true);
  EXPECT_EQ(m.entry_at(4).key, "new");
}

TEST(ObjectMapTest, KeysWithSharedPrefixesAndEmptyKey) {
  ObjectMap m;
  // Keys that begin alike, around 8 to 10 bytes long, plus an empty one: a comparison of only the
  // first bytes, or one that ignores length, would mix them up. Each value is the key's index, so
  // abcdefghi must give 5.
  const char* keys[] = {"", "a", "ab", "abc", "abcdefgh", "abcdefghi", "abcdefghij", "b", "ba", "\x01"};
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < std::size(keys); ++i) m.insert(keys[i], Value::integer(static_cast<int64_t>(i)));
  // These 99 keys differ only in length and bring the map to 109 entries. The value tells which
  // one was found: 50 letters must give 1050.
  for (int i = 1; i < 100; ++i) m.insert(std::string(static_cast<size_t>(i), 'z'), Value::integer(1000 + i));
  EXPECT_EQ(m.find("")->as_int(), 0);
  EXPECT_EQ(m.find("abcdefghi")->as_int(), 5);
  EXPECT_EQ(m.find(std::string(50, 'z'))->as_int(), 1050);
  EXPECT_EQ(m.index_of("nope"), ObjectMap::npos);
}

TEST(ArrayWatch, FirstWriteSavesTheElementsForEveryWaitingWatch) {
  const Value a = Value::array({Value::integer(1), Value::string("two"), Value::array({})});
  ArrayCell& cell = a.as_array();
  cell.before_write();  // no watch: nothing to do

  ArrayCell::Watch outer, inner;
  cell.add_watch(outer);
  cell.add_watch(inner);
  EXPECT_FALSE(outer.has_saved);
  // Must run before the change: it copies the elements into the waiting watches while they are
  // still whole. One call covers both writes below, as the watches already have their copy by
  // then.
  cell.before_write();
  cell.items[0] = Value::integer(7);
  cell.items.pop_back();
  for (const ArrayCell::Watch* w : {&outer, &inner}) {
    ASSERT_TRUE(w->has_saved);
    EXPECT_EQ(Value::array(w->saved).to_json(), R"([1,"two",[]])");
  }
  // Both are unlinked once served: a later write copies nothing again.
  outer.saved.clear();
  cell.before_write();
  EXPECT_TRUE(outer.saved.empty());
  cell.remove_watch(outer);  // already gone: harmless
  cell.remove_watch(inner);
  EXPECT_EQ(a.to_json(), R"([7,"two"])");
}

TEST(ArrayWatch, RemovedWatchGetsNothingAndCopiesCarryNone) {
  const Value a = Value::array({Value::integer(1), Value::integer(2)});
  ArrayCell& cell = a.as_array();
  ArrayCell::Watch first, second, third;
  cell.add_watch(first);
  cell.add_watch(second);
  cell.add_watch(third);
  cell.remove_watch(second);  // from the middle of the list
  // Copying a cell takes its elements but not its list of watches. Otherwise the copy's write
  // would serve first and third although their own array had not changed.
  ArrayCell copy(cell);
  copy.before_write();  // the copy's writes are not the original's
  EXPECT_FALSE(first.has_saved);
  EXPECT_FALSE(third.has_saved);
  cell.before_write();
  EXPECT_TRUE(first.has_saved);
  EXPECT_FALSE(second.has_saved);
  EXPECT_TRUE(third.has_saved);
  EXPECT_EQ(third.saved.size(), 2u);
}

// A loop over an array reads it where it is: an element's count does not
// move until a write, which leaves every iterator the elements as they were.
TEST(ArraySnapshotIterator, ReadsInPlaceUntilTheFirstWrite) {
  const Value text = Value::string("shared");
  const Value a = Value::array({Value::integer(1), text});
  ArrayCell& cell = a.as_array();
  // The baseline, held by text and the array's slot, so 2. After the write and the clear below it
  // becomes 2 - 1 + 3 = 4.
  const uint32_t holders = text.text_cell().ref_count();
  IterValues it(a.array_cell());
  EXPECT_EQ(text.text_cell().ref_count(), holders);
  ASSERT_EQ(it.size(), 2u);
  // Equal addresses show that at() hands out the array's own slot, not a copy.
  EXPECT_EQ(&it.at(1), &cell.items[1]);

  IterValues copy(it);  // watches on its own
  IterValues from(a.array_cell());
  // The array's list has to know the watch at its new address. If it still pointed at from, the
  // write would save the elements there and moved would miss them.
  IterValues moved(std::move(from));  // relinked at its new place
  cell.before_write();
  cell.items.clear();
  cell.items.push_back(Value::integer(9));
  for (const IterValues* v : {&it, &copy, &moved}) {
    ASSERT_EQ(v->size(), 2u);
    EXPECT_EQ(v->at(0).as_int(), 1);
    EXPECT_EQ(v->at(1).identity(), text.identity());
  }
  EXPECT_EQ(text.text_cell().ref_count(), holders - 1 + 3);  // the array let go, three copies hold it
}

TEST(ArraySnapshotIterator, FinishedOrDestroyedIteratorLeavesTheArrayUnwatched) {
  const Value a = Value::array({Value::integer(1), Value::integer(2)});
  ArrayCell& cell = a.as_array();
  ArrayCell::Watch probe;
  {
    IterValues gone(a.array_cell());
    IterValues done(a.array_cell());
    done.finish();
    EXPECT_EQ(done.size(), 0u);
    // gone is destroyed after the probe has joined the list, so its unlinking must leave the probe
    // in place. A link left behind would make before_write store into a dead local.
    cell.add_watch(probe);
  }
  // Only the probe is left in the list; the iterators' watches were unlinked.
  cell.before_write();
  EXPECT_TRUE(probe.has_saved);
  cell.items.push_back(Value::integer(3));
  // Starts after the third element was added and so sees all three. Removing the already served
  // probe must not disturb this iterator's own watch.
  IterValues late(a.array_cell());
  cell.remove_watch(probe);
  EXPECT_EQ(late.size(), 3u);
  EXPECT_EQ(late.at(2).as_int(), 3);
}

}  // namespace
}  // namespace qx
