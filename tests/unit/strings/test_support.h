#pragma once
// Shared helpers of the string and regex tests: argument builders and one
// readable form of a result ("Kind:json"), so tables can name expected values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "value/result.h"
#include "value/value.h"
#include "vm/regex.h"

namespace qx::test {

inline Value S(const char* s) { return Value::string(s); }
inline Value S(const std::string& s) { return Value::string(s); }
inline Value I(int64_t i) { return Value::integer(i); }
inline Value F(double f) { return Value::floating(f); }
inline Value B(bool b) { return Value::boolean(b); }
inline Value N() { return Value::null(); }
inline Value E() { return Value::empty(); }
inline Value R(const char* pattern, const char* flags = "") {
  auto v = make_regex_value(pattern, flags);
  EXPECT_TRUE(v.ok()) << pattern;
  return v.ok() ? std::move(*v) : Value::null();
}

// "String:\"abc\"", "Int:3", "Array:[\"a\",null]", "Empty:null" ...
inline std::string show(const Value& v) {
  return std::string(v.type_name()) + ":" + v.to_json();
}
inline std::string show(const Result<Value>& r) {
  return r.ok() ? show(*r) : "error:" + r.error();
}

}  // namespace qx::test
