// `qx_app pack` and `qx_app build` on projects made in a temporary
// directory, run through a copy of the executable named qx_app; the
// archives are read back by python3's zipfile and unzip.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "bundle/pack.h"
#include "bundle/qxr.h"
#include "zip_fixture.h"

namespace qx {
namespace {

// Runs the real `pack` and `build` commands on small projects written to disk, then compares exit
// status, output and the files in `dist`. The suite shares one executable copy of the runner,
// while each test gets its own temporary directory and project root. A test normally writes files
// with `put`, runs a command with `qx_app` and looks at the result with `dist` or by reading the
// archive. Two tests also call the packing functions directly, for limits and path rules that are
// easier to see without a process.
class Pack : public ::testing::Test {
 public:
  // Runs once before the first test of the suite, so the runner is read and copied a single time.
  static void SetUpTestSuite() {
    tools_ = new test::TempDir();
    runner_ = test::read_file(QX_BINARY);
    test::write_file(tools_->file("qx_app"), runner_);
    ASSERT_EQ(::chmod(tools_->file("qx_app").c_str(), 0755), 0);
  }
  static void TearDownTestSuite() {
    delete tools_;
    tools_ = nullptr;
  }
  // Only picks the path. The directory appears with the first `put` or `qx_app`, so a test may
  // still change `root_` before that.
  void SetUp() override { root_ = dir_.file("proj"); }

  // Writes a project file, making its directories.
  void put(const std::string& rel, std::string_view content = ".") {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + rel).parent_path());
    test::write_file(root_ + "/" + rel, content);
  }
  // `args` goes to the shell unquoted, so "pack extra words" arrives as three arguments. The root
  // is created first because `cd` would fail in a test that wrote no files.
  test::Ran qx_app(const std::string& args) {
    std::filesystem::create_directories(root_);
    return test::run_shell("cd " + test::shell_quote(root_) + " && " + test::shell_quote(tools_->file("qx_app")) + " " +
                           args);
  }
  // Sorted because directory iteration has no fixed order. Hidden names are included, so leftover
  // temporaries show up; a missing `dist` throws.
  std::vector<std::string> dist() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/dist")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Static because the suite hooks are static, and a pointer so that those hooks decide when the
  // directory is created and destroyed.
  static test::TempDir* tools_;
  // The runner's bytes, kept so that a built executable can be compared with them.
  static std::string runner_;
  test::TempDir dir_;
  // Project directory and working directory of the commands; a plain path that names no existing
  // directory until something is written.
  std::string root_;
};
test::TempDir* Pack::tools_ = nullptr;
std::string Pack::runner_;

TEST_F(Pack, PacksTwiceTheSameAndReadsBack) {
  // Six files are expected: app.json, index.html (packed without being listed), a.png, b.js,
  // .hidden and docs/qxr.json. `main.qx` is listed but not written, which passes here with `main`
  // false, and an exclude that matches nothing is no error.
  put("app.json", R"({"app":{"name":"demo","main":false},"resources":["assets/**","main.qx","docs/**"],"exclude":["assets/big.bin","missing.txt"]})");
  put("index.html", "<h1>demo</h1>");
  put("assets/a.png", std::string(3000, 'p'));
  put("assets/deep/er/b.js", "let b = 1");
  put("assets/big.bin", "excluded");
  put("assets/.hidden", "dot files too");
  // The name qxr.json is reserved only at the project root, so this one is an ordinary resource.
  put("docs/qxr.json", "{}");
  put("dist/old.txt", "never packed");
  auto ran = qx_app("pack extra words");
  ASSERT_EQ(ran.status, 0) << ran.err;
  const std::string archive = root_ + "/dist/demo.qxr";
  const std::string bytes = test::read_file(archive);
  EXPECT_EQ(ran.out, "QX desktop app QXR packaging complete\nApplication name: demo\nApplication ID: org.qxvane.demo\n"
                     "Output file: " + archive + "\nQXR file count: 6\nQXR size: " + std::to_string(bytes.size()) +
                         " bytes\n");
  // Identical bytes mean that neither the clock nor a process id may reach the archive.
  ASSERT_EQ(qx_app("pack").status, 0);
  EXPECT_EQ(test::read_file(archive), bytes) << "a second pack is byte-identical";
  // The exact list also proves that no temporary file stays behind and that unrelated files in
  // `dist` are kept.
  EXPECT_EQ(dist(), (std::vector<std::string>{"demo.qxr", "old.txt"}));
  auto info = qx_app("info dist/demo.qxr");
  EXPECT_NE(info.out.find("File count: 6\n"), std::string::npos) << info.out << info.err;
  // The archive as other tools see it: qxr.json first and exact, then byte order,
  // every entry deflated, 1980-01-01 00:00, mode 0o100644.
  test::write_file(dir_.file("check.py"),
                   "import zipfile,sys\n"
                   "z=zipfile.ZipFile(sys.argv[1])\n"
                   "for i in z.infolist():\n"
                   "  print(i.filename, i.compress_type, i.date_time, oct(i.external_attr>>16), len(z.read(i)))\n"
                   "print(z.read('qxr.json').decode())\n");
  // An independent reader checks the archive, so a mistake shared by the project's own writer and
  // reader would still show. The last column is the unpacked size: 98 for qxr.json, whose text
  // ends at `}`; the newline after it comes from Python's print.
  auto py = test::run_shell("python3 " + test::shell_quote(dir_.file("check.py")) + " " + test::shell_quote(archive));
  EXPECT_EQ(py.out,
            "qxr.json 8 (1980, 1, 1, 0, 0, 0) 0o100644 98\n"
            "app.json 8 (1980, 1, 1, 0, 0, 0) 0o100644 125\n"
            "assets/.hidden 8 (1980, 1, 1, 0, 0, 0) 0o100644 13\n"
            "assets/a.png 8 (1980, 1, 1, 0, 0, 0) 0o100644 3000\n"
            "assets/deep/er/b.js 8 (1980, 1, 1, 0, 0, 0) 0o100644 9\n"
            "docs/qxr.json 8 (1980, 1, 1, 0, 0, 0) 0o100644 2\n"
            "index.html 8 (1980, 1, 1, 0, 0, 0) 0o100644 13\n"
            "{\n  \"format\": \"qxr\",\n  \"format_version\": 1,\n  \"qx_version\": \"1.1.3\",\n  \"qx_min_version\": \"1.1.3\"\n}\n")
      << py.err;
  EXPECT_EQ(test::run_shell("unzip -tq " + test::shell_quote(archive)).status, 0);
}

TEST_F(Pack, BuildAppendsTheArchiveToTheRunner) {
  put("app.json", R"({"app":{"name":"demo"}})");
  put("index.html", "<p>x</p>");
  auto ran = qx_app("build");
  ASSERT_EQ(ran.status, 0) << ran.err;
  // Run after the build to get the archive on its own. It must equal the embedded one byte for
  // byte, or the comparison with `demo.exe` below fails.
  ASSERT_EQ(qx_app("pack").status, 0);
  const std::string qxr = test::read_file(root_ + "/dist/demo.qxr");
  const std::string exe = test::read_file(root_ + "/dist/demo.exe");
  EXPECT_EQ(ran.out, "QX desktop app packaging complete\nApplication name: demo\nOutput file: " + root_ +
                         "/dist/demo.exe\nQXR file count: 2\nQXR size: " + std::to_string(qxr.size()) + " bytes\n");
  // The whole file: runner, archive, 8-byte archive length, magic. This is the trailer that the
  // runner looks for at its own end when it starts.
  EXPECT_EQ(exe, runner_ + qxr + test::le(qxr.size(), 8) + "QX_APP_BUNDLE_V1");
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/dist/demo.exe").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  ASSERT_EQ(qx_app("build").status, 0);
  // Building over an existing result replaces it and does not append a second archive.
  EXPECT_EQ(test::read_file(root_ + "/dist/demo.exe"), exe);
  EXPECT_EQ(dist(), (std::vector<std::string>{"demo.exe", "demo.qxr"}));
}

TEST_F(Pack, StaleTemporariesOfGoneRunsAreRemoved) {
  put("app.json", R"({"app":{"name":"demo"}})");
  put("index.html");
  // A pid that ran and is gone, and one that runs (this test's).
  const std::string gone = test::run_shell("sh -c 'echo $$'").out;
  // The last character dropped is the newline from `echo`.
  const std::string dead = ".demo.qx-build-" + gone.substr(0, gone.size() - 1) + "-1.tmp.qxr";
  const std::string alive = ".demo.qx-build-" + std::to_string(::getpid()) + "-1.tmp.qxr";
  put("dist/" + dead, "left by a failed read-back");
  put("dist/" + alive, "still being written");
  put("dist/.other.qx-build-1-1.tmp.qxr", "another app's");
  ASSERT_EQ(qx_app("pack").status, 0);
  // Only the file whose process is gone is removed. One with a running process may still be in
  // use, and one with another app's name is left alone.
  EXPECT_EQ(dist(), (std::vector<std::string>{".demo.qx-build-" + std::to_string(::getpid()) + "-1.tmp.qxr",
                                              ".other.qx-build-1-1.tmp.qxr", "demo.qxr"}));
}

TEST_F(Pack, IndexHtmlAloneMakesTheDefaultProject) {
  put("index.html", "<p>only</p>");
  auto ran = qx_app("pack");
  ASSERT_EQ(ran.status, 0) << ran.err;
  // The default ID is derived from the name: QX-APP becomes qx_app, in lower case and with `-`
  // turned into `_`.
  EXPECT_NE(ran.out.find("Application name: QX-APP\nApplication ID: org.qxvane.qx_app\n"), std::string::npos) << ran.out;
  // Three files: index.html and the app.json and main.qx that the command creates in the project.
  EXPECT_NE(ran.out.find("QXR file count: 3\n"), std::string::npos) << ran.out;
  EXPECT_EQ(test::read_file(root_ + "/main.qx"), "");
  EXPECT_EQ(test::read_file(root_ + "/app.json"), default_app_json_text());
  // Again: both files exist now and are kept.
  put("main.qx", "println 1");
  ASSERT_EQ(qx_app("pack").status, 0);
  EXPECT_EQ(test::read_file(root_ + "/main.qx"), "println 1");
}

TEST_F(Pack, ProjectUnderAPatternLikeName) {
  // Read as a pattern, `[1]` would match the single character `1`, so the search would look for a
  // directory `p_site1` and find nothing. Set before any `put`, so everything lands under this
  // root.
  root_ = dir_.file("p_site[1]");
  put("app.json", R"({"app":{"name":"site"},"resources":["assets/**","img/*.png"]})");
  put("index.html");
  put("assets/x/y.css");
  put("img/a.png");
  put("img/b.gif");
  auto ran = qx_app("pack");
  ASSERT_EQ(ran.status, 0) << ran.err;
  auto b = read_qxr_file(root_ + "/dist/site.qxr");
  ASSERT_TRUE(b.ok());
  // `qxr.json` is in the archive but not among the resources, and `b.gif` is left out because the
  // pattern asks for `*.png`.
  EXPECT_EQ((*b)->list_resources(),
            (std::vector<std::string>{"app.json", "assets/x/y.css", "img/a.png", "index.html"}));
}

TEST_F(Pack, Refusals) {
  struct Case {
    const char* what;
    // Fills the empty project for this case; it gets the fixture so that it can use `put` and
    // `root_`.
    std::function<void(Pack&)> make;
    std::string command;
    std::string err;  // the whole stderr, or its start when it ends in "…"
  };
  // The inner lambda copies `json`, since it is stored in the table and runs long after this call
  // has returned.
  auto app = [](const std::string& json) { return [json](Pack& p) { p.put("app.json", json); p.put("index.html"); }; };
  const std::vector<Case> cases = {
      {"link outside",
       [](Pack& p) {
         p.put("app.json", R"({"app":{"name":"x"},"resources":["assets/**"]})");
         p.put("index.html");
         p.put("assets/a.txt");
         // The link lies inside the project but its target does not; the message names the
         // resolved target.
         ASSERT_EQ(::symlink("/etc/hosts", (p.root_ + "/assets/hosts").c_str()), 0);
       },
       "pack", "Bundle error: Cannot bundle a file outside the project directory: /etc/hosts\n"},
      {"missing resource", app(R"({"app":{"name":"x"},"resources":["missing.txt"]})"), "pack",
       "Bundle error: Resource file does not exist: missing.txt\n"},
      {"qxr.json at the root",
       [](Pack& p) {
         p.put("app.json", R"({"app":{"name":"x"},"resources":["qxr.json"]})");
         p.put("index.html");
         p.put("qxr.json", "{}");
       },
       "pack", "Bundle error: qxr.json is reserved for QXR internals and cannot be used as a project resource\n"},
      {"icon 16 MiB + 1",
       [](Pack& p) {
         p.put("app.json", R"({"app":{"name":"x","icon":"icon.ico"}})");
         p.put("index.html");
         p.put("icon.ico");
         // `truncate` sets the size without writing the data, so the file is one byte over 16 *
         // 1024 * 1024 at almost no cost.
         ASSERT_EQ(::truncate((p.root_ + "/icon.ico").c_str(), 16777217), 0);
       },
       "pack", "Bundle error: QXR app.icon `icon.ico` exceeds 16777216 bytes\n"},
      {"4096 files",
       [](Pack& p) {
         p.put("app.json", R"({"app":{"name":"x"},"resources":["f/**"]})");
         p.put("index.html");
         // 4094 files plus app.json and index.html make 4096, and the generated qxr.json is entry
         // 4097, one over the limit.
         for (int i = 0; i < 4094; ++i) p.put("f/" + std::to_string(i));
       },
       "pack", "Bundle error: QXR file entry count exceeds 4096\n"},
      {"device name at read-back",
       [](Pack& p) {
         // An ordinary name on Linux, so packing gets as far as reading the new archive back,
         // where the Windows name rules apply.
         p.put("app.json", R"({"app":{"name":"x"},"resources":["con.txt"]})");
         p.put("index.html");
         p.put("con.txt");
       },
       "pack", "Bundle error: QXR resource path uses reserved Windows device name `con.txt`: con.txt\n"},
      {"case twins at read-back",
       [](Pack& p) {
         p.put("app.json", R"({"app":{"name":"x"},"resources":["File.txt","file.txt"]})");
         p.put("index.html");
         // Needs a file system that tells upper and lower case apart, otherwise the second `put`
         // overwrites the first.
         p.put("File.txt");
         p.put("file.txt");
       },
       "pack", "Bundle error: QXR contains duplicate resources equivalent under Windows case rules: file.txt\n"},
      {"parent in resources", app(R"({"app":{"name":"x"},"resources":["../x"]})"), "pack",
       "Configuration error: resources cannot contain a .. path: ../x\n"},
      {"nothing to pack", [](Pack&) {}, "pack", "Configuration error: The current directory contains neither app.json nor index.html: …"},
      {"build without its icon", app(R"({"app":{"name":"x","icon":"icon.ico"}})"), "build",
       "Configuration error: The configured app.icon file does not exist: icon.ico\n"},
      {"bad glob", app(R"({"app":{"name":"x"},"resources":["assets/["]})"), "pack", "Bundle error: Pattern syntax error…"},
      {"name with a path", app(R"({"app":{"name":"a/b"}})"), "pack",
       "Configuration error: app.name must be a filename and cannot contain a path: a/b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one root, so the files and `dist` of the previous case must go first.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    c.make(*this);
    const std::string& expected = c.err;
    auto ran = qx_app(c.command);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    // The mark takes more than one byte in UTF-8, so it is compared and cut off by its byte
    // length.
    const std::string ellipsis = "…";
    if (expected.size() > ellipsis.size() && expected.compare(expected.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
      const std::string head = expected.substr(0, expected.size() - ellipsis.size());
      EXPECT_EQ(ran.err.substr(0, head.size()), head) << ran.err;
    } else {
      EXPECT_EQ(ran.err, expected);
    }
    // Some refusals come only after an archive has been written, at read-back. Even then no file
    // may appear under a final name.
    const bool has_final = std::filesystem::exists(root_ + "/dist/x.qxr") || std::filesystem::exists(root_ + "/dist/x.exe");
    EXPECT_FALSE(has_final);
  }
}

TEST_F(Pack, LimitsThatPass) {
  put("app.json", R"({"app":{"name":"x","icon":"icon.ico"},"resources":["f/**"]})");
  put("index.html");
  put("icon.ico");
  // Exactly 16 * 1024 * 1024 bytes, the largest icon accepted.
  ASSERT_EQ(::truncate((root_ + "/icon.ico").c_str(), 16777216), 0);
  // 4092 files plus app.json, index.html and icon.ico make the 4095 checked below; with qxr.json
  // the archive holds exactly 4096 entries.
  for (int i = 0; i < 4092; ++i) put("f/" + std::to_string(i));
  AppJson config = *load_app_json(root_ + "/app.json");
  auto packed = pack_qxr(root_, config);
  ASSERT_TRUE(packed.ok()) << packed.error().display();
  EXPECT_EQ(packed->files.size(), 4095u);
  // The reader must accept the same limits as the writer.
  EXPECT_TRUE(QxrBundle::from_bytes(packed->bytes, "x.qxr").ok());
}

TEST(PackHelpers, BundlePaths) {
  // Here `.` and empty components are removed, unlike names in the older payload, which are kept
  // as written. `./.` has nothing left and is refused, and the invalid byte is shown as U+FFFD in
  // the message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/./b//c", "a/b/c"},
      {"/abs", "Bundle error: Bundle path must be relative: /abs"},
      {"a/../b", "Bundle error: Bundle path cannot contain ..: a/../b"},
      {"./.", "Bundle error: Bundle path cannot be empty"},
      {"a/\xff", "Bundle error: Resource path is not valid UTF-8: a/\xef\xbf\xbd"},
  };
  for (const auto& [in, out] : cases) {
    auto r = to_bundle_path(in);
    EXPECT_EQ(r.ok() ? *r : r.error().display(), out) << in;
  }
  std::vector<std::string> list{"a"};
  // A new path goes to the end and a known one is ignored, so the first order is kept.
  push_unique_path(list, "b");
  push_unique_path(list, "a");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace qx
