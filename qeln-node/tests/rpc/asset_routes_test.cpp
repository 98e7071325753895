// Dashboard files: where each request finds its file (source folder, data
// directory, built-in copy), the content type by kind, and the 404s.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "rpc/asset_routes.h"

namespace qeln {
namespace {

namespace fs = std::filesystem;

// Plants copies of dashboard files in temporary folders and checks which of them
// serve_ui_asset_from answers with. The source folder is passed as an argument, while the data
// directory is the working directory of the process, so the fixture has to change that and put it
// back. What builtin_ui_asset returns is the expected body where the disk holds no usable copy.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string content_type(const RpcResponse& r) { return std::string(r[http::field::content_type]); }

// Runs each case in a fresh working directory (the data directory) with a
// separate source folder, and goes back afterwards.
class AssetServing : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // The process id and test name keep test programs running at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() / fs::path("qeln-assets-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left.
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "source");
    fs::current_path(root_ / "data");
  }
  void TearDown() override {
    // Leaves the folder before deleting it, so the process is not left with a working directory
    // that no longer exists.
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }
  std::string source() const { return (root_ / "source").string(); }
  fs::path root_;
  fs::path old_cwd_;
};

TEST(AssetBuiltins, EveryRoutedFileIsBuiltInAndNothingElse) {
  for (const char* rel : {"ui/templates/index.html", "ui/static/style.css", "ui/static/app.js",
                          "ui/static/qeln-explorer-core.js"}) {
    const auto text = builtin_ui_asset(rel);
    ASSERT_TRUE(text) << rel;
    // The size limit rules out an empty or stub entry without pinning the content.
    EXPECT_GT(text->size(), 100u) << rel;
  }
  // The lookup key is the full path from "ui/"; a shorter one finds nothing.
  EXPECT_TRUE(builtin_ui_asset("templates/index.html") == std::nullopt);
  EXPECT_NE(builtin_ui_asset("ui/templates/index.html")->find("<title>QELN Node Dashboard</title>"), std::string::npos);
}

TEST_F(AssetServing, SourceFolderThenDataDirectoryThenBuiltIn) {
  const std::string rel = "ui/static/app.js";
  const std::string builtin(*builtin_ui_asset(rel));
  struct Case {
    const char* name;
    // An empty optional means that no file is written, while an empty string means a file of zero
    // bytes.
    std::optional<std::string> in_source;
    std::optional<std::string> in_data;
    bool with_source_dir;
    std::string expected;
  };
  // A copy that is not UTF-8 is passed over as if absent: with "\xff\xfe" in the source folder,
  // the data directory's "data();" is served. A zero-byte copy is valid and does stop the search.
  const Case cases[] = {
      {"nothing on disk", {}, {}, true, builtin},
      {"data directory copy", {}, "data();", true, "data();"},
      {"source copy wins", "source();", "data();", true, "source();"},
      {"no source folder configured", "source();", "data();", false, "data();"},
      {"source copy not UTF-8", std::string("\xff\xfe", 2), "data();", true, "data();"},
      {"both not UTF-8", std::string("\xc3", 1), std::string("\x80", 1), true, builtin},
      {"empty data copy is served", {}, "", true, ""},
  };
  for (const Case& c : cases) {
    // Both trees go first, or a copy planted for the previous case would answer this one.
    fs::remove_all(root_ / "source" / "ui");
    fs::remove_all(root_ / "data" / "ui");
    if (c.in_source) write(root_ / "source" / rel, *c.in_source);
    if (c.in_data) write(root_ / "data" / rel, *c.in_data);
    // An empty source argument turns that lookup off, even though the case has a file in the
    // folder.
    const RpcResponse r = serve_ui_asset_from(c.with_source_dir ? source() : "", rel, "js");
    EXPECT_EQ(r.result(), http::status::ok) << c.name;
    EXPECT_EQ(r.body(), c.expected) << c.name;
    EXPECT_EQ(content_type(r), "application/javascript; charset=utf-8") << c.name;
  }
}

TEST_F(AssetServing, KindsAndUnknownPaths) {
  struct Case {
    const char* rel;
    const char* kind;
    http::status status;
    const char* type;
  };
  // The path and the kind must both be known: style.css as "png" is a 404 although the file
  // exists. The 404 carries JSON, not the type asked for.
  const Case cases[] = {
      {"ui/templates/index.html", "html", http::status::ok, "text/html; charset=utf-8"},
      {"ui/static/style.css", "css", http::status::ok, "text/css; charset=utf-8"},
      {"ui/static/qeln-explorer-core.js", "js", http::status::ok, "application/javascript; charset=utf-8"},
      // An empty kind takes the file's own; an explicit one is used as given.
      {"ui/static/style.css", "", http::status::ok, "text/css; charset=utf-8"},
      {"ui/static/style.css", "js", http::status::ok, "application/javascript; charset=utf-8"},
      {"ui/static/style.css", "png", http::status::not_found, "application/json"},
      {"ui/static/other.js", "js", http::status::not_found, "application/json"},
      {"../ui/static/app.js", "js", http::status::not_found, "application/json"},
  };
  for (const Case& c : cases) {
    // Neither folder holds a file in this test, so the 200 replies come from the built-in copies.
    const RpcResponse r = serve_ui_asset_from("", c.rel, c.kind);
    EXPECT_EQ(r.result(), c.status) << c.rel << " " << c.kind;
    EXPECT_EQ(content_type(r), c.type) << c.rel << " " << c.kind;
    // The builders set no header but the type (the length comes later).
    EXPECT_EQ(std::distance(r.begin(), r.end()), 1) << c.rel;
  }
}

}  // namespace
}  // namespace qeln
