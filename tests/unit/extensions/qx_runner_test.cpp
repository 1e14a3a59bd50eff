// Loading an extension written in QX: the top-level walk (source -> message),
// the bindings against the source, syntax and compile errors, the maps.
#include <gtest/gtest.h>

#include "descriptor_fixture.h"
#include "extensions/qx_runner.h"

namespace qx {
namespace {

// These counts are what the sources below are measured against: `add` takes two parameters and
// `Counter.value` takes none.
const char* kBindings = R"({"api_version": 1,
  "functions": [{"name": "add", "id": 7, "params": [{"name": "a", "type": "int"}, {"name": "b", "type": "int"}],
                 "returns": "int"}],
  "objects": [{"name": "Counter", "type_id": 3, "methods": [{"name": "value", "id": 8, "returns": "int"}]}]})";

// Holds the kinds of declaration the walk must let through: constants with nested lists, maps,
// null and a regex, a field with a literal default, and a method that is neither public nor bound.
const char* kLibrary = R"(
MAX = 10
NAMES = ["a", "b"]
LIMITS = {low: 1, high: [2, 3.5, null, /x+/]}
class Counter {
  count: 1
  pub new() { return this }
  pub value() { return this.count }
  hidden() { return 0 }
}
fn add(a, b) { return a + b }
)";

ExtensionPackage geo(std::string source, std::string bindings = kBindings) {
  ExtensionPackage p;
  // The `/./` is there on purpose: the loaded runner must report the path without it.
  p.path = "/proj/./extensions/geo.qxs";
  auto m = ExtensionManifest::parse(test::manifest_text({{"name", R"("geo")"}}));
  EXPECT_TRUE(m.ok()) << m.error();
  // The manifest has to be in place before the bindings are parsed, since that parse takes it as
  // an argument.
  p.manifest = std::move(m).value();
  auto b = ExtensionBindings::parse(bindings, p.manifest);
  EXPECT_TRUE(b.ok()) << b.error();
  p.bindings = std::move(b).value();
  p.entry_source = std::move(source);
  return p;
}

// Loads with module index 2 and turns the result into "ok" or the message, so that rows can be
// compared as strings.
std::string failure(std::string source, std::string bindings = kBindings) {
  auto r = QxRunner::load(2, "/proj", geo(std::move(source), std::move(bindings)));
  return r.ok() ? std::string("ok") : r.error();
}

TEST(QxRunnerLoad, PureLibraryLoads) {
  auto r = QxRunner::load(2, "/proj", geo(kLibrary));
  ASSERT_TRUE(r.ok()) << r.error();
  // Source positions name the package and the entry inside it, joined by an exclamation mark; the
  // key keeps the two apart.
  EXPECT_EQ(r->source_path, "/proj/extensions/geo.qxs!src/lib.qx");
  EXPECT_EQ(r->key.package_path, "/proj/extensions/geo.qxs");
  EXPECT_EQ(r->key.entry_path, "src/lib.qx");
  EXPECT_EQ(r->key.module_index, 2u);
  EXPECT_EQ(r->module_id, 2u);
  // Functions are looked up by call ID and yield the name to call in the source, so 7 leads to
  // `add`.
  EXPECT_EQ(r->functions.at(7), "add");
  EXPECT_EQ(r->objects.at("Counter").type_id, 3u);
  // The source hash follows the text.
  auto other = QxRunner::load(2, "/proj", geo(std::string(kLibrary) + "\n"));
  // The added newline changes no declaration, so the text alone accounts for the different hash.
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->key.source_hash, r->key.source_hash);
}

TEST(QxRunnerLoad, TopLevelWalk) {
  // Satisfies all of the bindings, so a statement put in front of it is the only thing to refuse.
  // The leading newline ends that statement.
  const std::string lib = "\nclass Counter { pub value() { return 1 } }\nfn add(a, b) { return a + b }\n";
  // The kind is that of the parsed statement, not a word in the source: `add(1, 2)` is reported as
  // `expr` and `MAX = 1 + 1` as `assign`.
  auto forbids = [](const char* kind) {
    return "extension `geo` pure QX entry forbids top-level `" + std::string(kind) +
           "`; only fn, class, or uppercase constant literals may be declared";
  };
  struct Row {
    std::string source;
    std::string message;
  };
  // An assignment needs both an uppercase name and a literal value: `x = 1` fails on the first,
  // `MAX = 1 + 1` on the second. Nested values count too, so a variable inside a map or a template
  // inside a list is refused. In the last two rows the same two functions swap places, and the
  // parameter count of the later one decides.
  const Row rows[] = {
      {"let x = 1" + lib, forbids("let")},
      {"print 1" + lib, forbids("print")},
      {"println 1" + lib, forbids("println")},
      {"add(1, 2)" + lib, forbids("expr")},
      {"x = 1" + lib, forbids("assign")},
      {"MAX = 1 + 1" + lib, forbids("assign")},
      {"MAX = {a: y}" + lib, forbids("assign")},
      {"MAX = [1, `t`]" + lib, forbids("assign")},
      {"if true { }" + lib, forbids("if")},
      {"while false { }" + lib, forbids("while")},
      {"class Counter { size: add(1, 2)\n pub value() { return 1 } }\nfn add(a, b) { return 1 }",
       "extension `geo` class `Counter` member `size` must be a literal field or method, but is `expr`"},
      {"class Counter { value() { return 1 } }\nfn add(a, b) { return 1 }",
       "extension `geo` object `Counter` method `value` has no matching public method in the QX source"},
      {"class Counter { pub value(x) { return 1 } }\nfn add(a, b) { return 1 }",
       "extension `geo` method `Counter.value` parameter count differs from bindings: source has 1, bindings have 0"},
      {"class Other { }\nfn add(a, b) { return 1 }",
       "extension `geo` binding object `Counter` has no matching class in the QX source"},
      {"class Counter { pub value() { return 1 } }\nfn sum(a, b) { return 1 }",
       "extension `geo` binding entry `add` has no matching fn in the QX source"},
      {"class Counter { pub value() { return 1 } }\nfn add(a, b, c) { return 1 }",
       "extension `geo` entry `add` parameter count differs from bindings: source has 3, bindings have 2"},
      // A later function of the same name replaces the earlier one.
      {"fn add(a) { }\n" + lib, "ok"},
      {lib + "fn add(a) { }\n", "extension `geo` entry `add` parameter count differs from bindings: source has 1, bindings have 2"},
  };
  for (const Row& row : rows) EXPECT_EQ(failure(row.source), row.message) << row.source;
}

// (The compiler gives this error no position.)
TEST(QxRunnerLoad, SyntaxAndCompileErrorsNameThePackageEntry) {
  const std::string syntax = failure("fn add(a, b) { return (a + }\n");
  EXPECT_EQ(syntax.rfind("/proj/extensions/geo.qxs!src/lib.qx:1:", 0), 0u) << syntax;
  EXPECT_NE(syntax.find("Syntax error"), std::string::npos) << syntax;
  // A `break` outside a loop gets through the parser and fails in the compiler, which makes it a
  // source for the second kind of error.
  const std::string compile =
      failure("class Counter { pub value() { break } }\nfn add(a, b) { return 1 }\n");
  EXPECT_NE(compile.find("Compilation error"), std::string::npos) << compile;
}

TEST(QxRunnerLoad, MissingSource) {
  ExtensionPackage p = geo(kLibrary);
  // The source is optional, and resetting it means there is none at all, which is not the same as
  // an empty text.
  p.entry_source.reset();
  EXPECT_EQ(QxRunner::load(0, "/proj", p).error(),
            "extension `geo` uses the pure QX backend but is missing entry source `src/lib.qx`");
}

}  // namespace
}  // namespace qx
