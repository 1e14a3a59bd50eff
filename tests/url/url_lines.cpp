// One side of the differential test: reads one JSON string per line (a URL
// text) and prints one JSON line per input with what the Url methods give for
// it: {"parse": <parse object>, "query": <query object>} or {"failure": text}.
#include <cstdio>
#include <iostream>
#include <string>

#include "url/url_values.h"
#include "value/json.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto input = qx::json_parse_value(line);
    if (!input.ok() || !input->is_string()) {
      std::fprintf(stderr, "url_lines: not a JSON string: %s\n", line.c_str());
      return 2;
    }
    const std::string_view text = input->as_string();
    auto parsed = qx::url_parse_object(text);
    qx::ObjectMap out;
    if (!parsed.ok()) {
      out.insert("failure", qx::Value::string(parsed.error()));
    } else {
      out.insert("parse", std::move(parsed).value());
      auto query = qx::url_query_object(text);
      out.insert("query", query.ok() ? std::move(query).value() : qx::Value::string("query failed: " + query.error()));
    }
    std::cout << qx::Value::object_from_map(std::move(out)).to_json() << '\n';
  }
  return 0;
}
