// manifest.json: the strict reader, each validation step with its exact text,
// and the shared validators.
#include <gtest/gtest.h>

#include "descriptor_fixture.h"
#include "extensions/manifest.h"

namespace qx {
namespace {

using test::JsonFields;
using test::manifest_text;

std::string failure(const std::string& text) {
  auto r = ExtensionManifest::parse(text);
  return r.ok() ? std::string("ok") : r.error();
}

TEST(ExtensionManifest, TemplateReadsWithItsDefaults) {
  auto m = ExtensionManifest::parse(manifest_text({{"author", "null"}}));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->name, "demo");
  EXPECT_EQ(m->kind, ExtensionKind::Qx);
  EXPECT_EQ(m->description, "demo extension");
  EXPECT_FALSE(m->author.has_value());  // null counts as absent
  EXPECT_EQ(m->limits.max_args_bytes, 16777216u);
  EXPECT_EQ(m->limits.max_result_bytes, 16777216u);
  EXPECT_EQ(m->runtime.mode, RuntimeMode::ThreadLocal);
  EXPECT_EQ(m->runtime.workers, 1u);
  EXPECT_EQ(m->runtime.queue_limit, 1024u);
  EXPECT_EQ(m->runtime.call_timeout_ms, 30000u);
  EXPECT_EQ(m->runtime.idle_ttl_ms, 300000u);
  EXPECT_EQ(m->runtime.max_objects, 65536u);
  EXPECT_EQ(m->runtime.max_worker_objects, 4096u);
  EXPECT_EQ(m->runtime.max_inflight_calls, 64u);
  EXPECT_FALSE(m->permissions.fs_read || m->permissions.net);

  auto full = ExtensionManifest::parse(manifest_text(
      {{"kind", R"("wasm")"}, {"abi", R"("qxs-wasi-1")"}, {"version", R"("1.0.0-alpha+build.5")"},
       {"qx_min_version", R"("1.1.3-rc.1")"}, {"permissions", R"(["net", "http"])"}, {"limits", "{}"},
       {"runtime", R"({"mode": "shared", "workers": 64, "max_objects": 4096, "call_timeout_ms": 300000})"}}));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->runtime.mode, RuntimeMode::Shared);
  EXPECT_EQ(full->runtime.workers, 64u);
  EXPECT_EQ(full->runtime.queue_limit, 1024u);
  EXPECT_TRUE(full->permissions.net && full->permissions.http && !full->permissions.env);
  EXPECT_EQ(full->version, "1.0.0-alpha+build.5");
}

struct Row {
  JsonFields changes;
  std::string message;
};

TEST(ExtensionManifest, EachStepRefusesWithItsText) {
  const std::string range = " must be in the range 1..=";
  const Row rows[] = {
      {{{"format", R"("QXS")"}}, "manifest.format must be `qxs`, got `QXS`"},
      {{{"format_version", "2"}}, "manifest.format_version only supports 1, got 2"},
      {{{"name", R"("")"}}, "manifest.name cannot be empty"},
      {{{"name", '"' + std::string(65, 'a') + '"'}}, "manifest.name length cannot exceed 64 characters"},
      {{{"name", R"("ab-c")"}},
       "manifest.name `ab-c` may contain only lowercase letters, digits, and underscores, and must start with a "
       "lowercase letter"},
      {{{"version", R"("1.0")"}}, "manifest.version `1.0` is not a three-part SemVer"},
      {{{"description", '"' + std::string(513, 'd') + '"'}}, "manifest.description length cannot exceed 512 characters"},
      {{{"author", '"' + std::string(513, 'x') + '"'}}, "manifest.author length cannot exceed 512 characters"},
      {{{"kind", R"("wasm")"}}, "manifest.kind=wasm must use ABI `qxs-wasi-1`, got `qxs-qx-1`"},
      {{{"qx_min_version", R"("1.1")"}}, "manifest.qx_min_version `1.1` is not a three-part SemVer"},
      {{{"qx_min_version", R"("1.2.0")"}}, "manifest.qx_min_version `1.2.0` is higher than the current QX version `1.1.3`"},
      {{{"qx_min_version", R"("1.1.4-rc.1")"}},
       "manifest.qx_min_version `1.1.4-rc.1` is higher than the current QX version `1.1.3`"},
      {{{"api_version", "0"}}, "manifest.api_version only supports 1, got 0"},
      {{{"entry", R"("./lib.qx")"}},
       "manifest.entry `./lib.qx` must be a safe relative path and cannot contain empty segments, `.`, `..`, "
       "backslashes, absolute paths, or drive letters"},
      {{{"entry", '"' + std::string(257, 'e') + '"'}}, "manifest.entry length cannot exceed 256 characters"},
      {{{"bindings", R"("C:/b.json")"}},
       "manifest.bindings `C:/b.json` must be a safe relative path and cannot contain empty segments, `.`, `..`, "
       "backslashes, absolute paths, or drive letters"},
      {{{"limits", R"({"max_args_bytes": 0})"}}, "manifest.limits.max_args_bytes" + range + "16777216"},
      {{{"limits", R"({"max_result_bytes": 16777217})"}}, "manifest.limits.max_result_bytes" + range + "16777216"},
      // Step 17 comes before the ranges, even when they are wrong too.
      {{{"runtime", R"({"mode": "shared", "workers": 0})"}},
       "manifest.runtime.mode=shared in v1 only supports kind=wasm, current kind=qx"},
      {{{"runtime", R"({"workers": 65})"}}, "manifest.runtime.workers" + range + "64"},
      {{{"runtime", R"({"queue_limit": 65537})"}}, "manifest.runtime.queue_limit" + range + "65536"},
      {{{"runtime", R"({"call_timeout_ms": 0})"}}, "manifest.runtime.call_timeout_ms" + range + "300000"},
      {{{"runtime", R"({"idle_ttl_ms": 3600001})"}}, "manifest.runtime.idle_ttl_ms" + range + "3600000"},
      {{{"runtime", R"({"max_objects": 65537})"}}, "manifest.runtime.max_objects" + range + "65536"},
      {{{"runtime", R"({"max_worker_objects": 4097})"}}, "manifest.runtime.max_worker_objects" + range + "4096"},
      {{{"runtime", R"({"max_inflight_calls": 0})"}}, "manifest.runtime.max_inflight_calls" + range + "4096"},
      {{{"runtime", R"({"max_objects": 100})"}},
       "manifest.runtime.max_worker_objects cannot exceed manifest.runtime.max_objects"},
  };
  for (const Row& row : rows) {
    const std::string text = manifest_text(row.changes);
    SCOPED_TRACE(text);
    EXPECT_EQ(failure(text), row.message);
  }
}

// Reader errors arrive inside "Failed to parse manifest.json: " and name the
// key (and what is allowed) with the position.
TEST(ExtensionManifest, ReaderRefusals) {
  struct ReaderRow {
    std::string text;
    std::vector<std::string> parts;
  };
  const std::string base = manifest_text();
  const ReaderRow rows[] = {
      {manifest_text({{"extra", "1"}}), {"unknown field `extra`", "`format`", "line 15 column 3"}},
      {manifest_text({{"limits", R"({"max_args_bytes": 1, "max_memory": 5})"}}),
       {"unknown field `max_memory`", "`max_result_bytes`"}},
      {manifest_text({{"runtime", R"({"mode": "thread_local", "threads": 5})"}}), {"unknown field `threads`"}},
      {base.substr(0, base.size() - 2) + ",\n  \"name\": \"other\"\n}", {"duplicate field `name`"}},
      {manifest_text({{"format_version", "1.0"}}), {"floating point `1.0`", "u32"}},
      {manifest_text({{"api_version", "-1"}}), {"integer `-1`"}},
      {manifest_text({{"api_version", R"("1")"}}), {"string \"1\""}},
      {manifest_text({{"limits", R"({"max_args_bytes": 18446744073709551616})"}}), {"u64"}},
      {manifest_text({{"kind", R"("native")"}}), {"unknown variant `native`", "`qx`, `wasm`"}},
      {manifest_text({{"kind", R"({"qx": null})"}}), {"invalid type: map"}},
      {manifest_text({{"runtime", R"(["shared"])"}}), {"invalid type: sequence", "struct ExtensionRuntime"}},
      {manifest_text({{"entry", ""}}), {"missing field `entry`"}},
      {manifest_text({{"permissions", R"(["fs_read", "fs_read"])"}}),
       {"manifest.permissions declares `fs_read` more than once at line"}},
      {manifest_text({{"permissions", R"(["fs_read", "camera"])"}}),
       {"manifest.permissions contains unknown permission `camera` at line"}},
      {manifest_text({{"permissions", R"("net")"}}), {"invalid type: string \"net\""}},
      {R"(["qxs", 1, "demo"])", {"invalid type: sequence", "struct ExtensionManifest"}},
      {base + " {}", {"line"}},
  };
  for (const ReaderRow& row : rows) {
    SCOPED_TRACE(row.text);
    const std::string got = failure(row.text);
    EXPECT_EQ(got.rfind("Failed to parse manifest.json: ", 0), 0u) << got;
    for (const std::string& part : row.parts) EXPECT_NE(got.find(part), std::string::npos) << got;
  }
}

TEST(ExtensionManifest, PermissionsKeepTheirOwnFlags) {
  auto m = ExtensionManifest::parse(manifest_text({{"permissions", R"(["net", "fs_read"])"}}));
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_TRUE(m->permissions.net && m->permissions.fs_read);
  EXPECT_FALSE(m->permissions.fs_write || m->permissions.http || m->permissions.process || m->permissions.env);
}

TEST(ExtensionValidators, SnakeCase) {
  for (const char* ok : {"a", "a_b1", "demo", "x9_y_z"}) EXPECT_TRUE(is_snake_case(ok)) << ok;
  for (const char* bad : {"", "_a", "a_", "a__b", "1a", "Ab", "ab-c", "aé"}) EXPECT_FALSE(is_snake_case(bad)) << bad;
}

TEST(ExtensionValidators, SafeRelativePath) {
  for (const char* ok : {"src/lib.qx", "a", "a/b/c.json", "..a", "a.."}) EXPECT_TRUE(is_safe_relative_path(ok)) << ok;
  for (const char* bad : {"", "/abs", "\\x", "a//b", "a/", "./a", "a/../b", "C:/x", "a\\b", "c:x.qx", ".."})
    EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
}

TEST(ExtensionValidators, Semver) {
  struct Case {
    const char* text;
    const char* error;  // null: parses
  };
  const Case cases[] = {
      {"1.0.0-alpha+build.5", nullptr},
      {"0.0.0", nullptr},
      {"18446744073709551615.1.2", nullptr},
      {"1.0", "`1.0` is not a three-part SemVer"},
      {"1.0.0.0", "`1.0.0.0` is not a three-part SemVer"},
      {"01.0.0", "`01.0.0` is not a three-part SemVer"},
      {"1..0", "`1..0` is not a three-part SemVer"},
      {"1.0.x", "`1.0.x` is not a three-part SemVer"},
      {"+1.0.0", "`+1.0.0` is not a three-part SemVer"},
      {"18446744073709551616.0.0", "`18446744073709551616.0.0` is not a valid SemVer number"},
      {"1.x.18446744073709551616", "`1.x.18446744073709551616` is not a three-part SemVer"},
  };
  for (const Case& c : cases) {
    auto r = parse_semver(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto v = parse_semver("3.20.100-x");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 3u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 100u);
}

TEST(ExtensionValidators, LengthsCountCharactersNotBytes) {
  std::string five_hundred_twelve;
  for (int i = 0; i < 512; ++i) five_hundred_twelve += "é";  // 1024 bytes
  EXPECT_TRUE(check_max_length("d", five_hundred_twelve).ok());
  EXPECT_FALSE(check_max_length("d", five_hundred_twelve + "x").ok());
  EXPECT_EQ(check_range_1_to_max("w", 0, 64).error(), "w must be in the range 1..=64");
  EXPECT_TRUE(check_range_1_to_max_u64("w", 64, 64).ok());
}

}  // namespace
}  // namespace qx
