#pragma once
// Shared helpers of the array and object method tests: value builders, one
// readable form of a result ("Kind:json"), and a stand-in for the VM's
// call_value, so the methods can be tested without a machine.
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "value/json.h"
#include "value/result.h"
#include "value/value.h"
#include "vm/methods_array.h"
#include "vm/methods_object.h"

namespace qx::test {

inline Value S(const char* s) { return Value::string(s); }
inline Value S(const std::string& s) { return Value::string(s); }
inline Value I(int64_t i) { return Value::integer(i); }
inline Value F(double f) { return Value::floating(f); }
inline Value B(bool b) { return Value::boolean(b); }
inline Value N() { return Value::null(); }
inline Value E() { return Value::empty(); }
inline Value A(std::vector<Value> items) { return Value::array(std::move(items)); }
// A value from JSON text (object members come out in ascending key order).
inline Value J(const char* json) {
  auto v = json_parse_value(json);
  EXPECT_TRUE(v.ok()) << json;
  return v.ok() ? std::move(*v) : Value::null();
}
// An object with members in the given order.
inline Value O(std::vector<std::pair<std::string, Value>> entries) {
  ObjectMap map;
  for (auto& [k, v] : entries) map.insert(k, std::move(v));
  return Value::object_from_map(std::move(map));
}

// "String:\"abc\"", "Int:3", "Array:[\"a\",null]", "Empty:null" ...
inline std::string show(const Value& v) { return std::string(v.type_name()) + ":" + v.to_json(); }
inline std::string show(const Result<Value>& r) { return r.ok() ? show(*r) : "error:" + r.error(); }
// Type names of the elements of an array, "Int,Empty,...".
inline std::string kinds(const Value& array) {
  std::string out;
  for (const Value& v : array.as_array().items) {
    if (!out.empty()) out += ',';
    out += v.type_name();
  }
  return out;
}

// Script functions for the tests: FunctionRef k runs fns[k]. Every call is
// logged as the display text of its argument list; a call with any value
// that is not one of these functions is a test failure (the methods must
// not hand non-callable callbacks to call_value).
class FakeVm {
 public:
  using Fn = std::function<Result<Value>(std::span<const Value>)>;

  Value fn(Fn f) {
    fns_.push_back(std::move(f));
    return Value::function_ref(fns_.size() - 1);
  }
  // A function that fails with "thrown: {message}" (a callback error).
  Value failing(std::string message) {
    return fn([message](std::span<const Value>) -> Result<Value> { return err("thrown: " + message); });
  }

  auto caller() {
    return [this](const Value& f, std::span<const Value> args) -> Result<Value> {
      if (!f.is(Kind::FunctionRef) || f.as_function_ref() >= fns_.size()) {
        ADD_FAILURE() << "call_value got " << f.type_name();
        return Value();
      }
      std::string line;
      for (size_t i = 0; i < args.size(); ++i) {
        if (i) line += ' ';
        line += args[i].is_empty() ? std::string("empty") : args[i].to_string();
      }
      log.push_back(line);
      return fns_[f.as_function_ref()](args);
    };
  }
  static std::string runtime_error(std::string message) { return "runtime: " + message; }

  Result<Value> array(const Value& receiver, std::string_view method, std::vector<Value> args) {
    return array_call_method(receiver, method, std::span<const Value>(args), caller(), &FakeVm::runtime_error);
  }
  Result<Value> object(const Value& receiver, std::string_view method, std::vector<Value> args) {
    return object_call_method(receiver, method, std::span<const Value>(args), caller(), &FakeVm::runtime_error);
  }

  std::vector<std::string> log;

 private:
  std::vector<Fn> fns_;
};

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += " | ";
    out += l;
  }
  return out;
}

}  // namespace qx::test
