/*
 * Pins how a node learns of a newer release and what it does about it, from reading version text
 * to exiting. A manifest is fetched over HTTP, parsed, compared with the running version and
 * turned into a status, which the startup gate, the periodic watcher and the shutdown path act on.
 * Tests that need a server use a loopback one and choose the outcome by path. Those that read the
 * log point QELN_LOG_DIR at a temporary directory before calling the code that logs. The running
 * version is expected to be 0.4.5 throughout, so a version change means new expectations here.
 */
#include "runtime/update.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "test_dir.h"
#include "test_http_server.h"

namespace qeln {
namespace {

TEST(UpdateTest, ReleaseVersionReading) {
  using V = ReleaseVersion;
  // Surrounding blanks and repeated lowercase v's are dropped, absent parts count as zero and a
  // fourth part is ignored, so "vv0.5" reads as 0.5.0. Each part is an unsigned 64-bit number:
  // 18446744073709551615 is the largest that fits, and one more gives no version instead of
  // wrapping to 0. An empty part, an inner blank, a minus sign or a suffix also gives none.
  const std::pair<const char*, std::optional<V>> cases[] = {
      {"0.4.5", V{0, 4, 5}},
      {"v1", V{1, 0, 0}},
      {"vv0.5", V{0, 5, 0}},
      {"  0.4.10\t", V{0, 4, 10}},
      {"1.2.3.4", V{1, 2, 3}},
      {"+1.+2.3", V{1, 2, 3}},
      {"18446744073709551615", V{18446744073709551615ull, 0, 0}},
      {"18446744073709551616", std::nullopt},
      {"V0.5.0", std::nullopt},
      {"0.5.0-beta", std::nullopt},
      {"0.-1", std::nullopt},
      {"0..1", std::nullopt},
      {"1.", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"0. 5", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_release_version(text), expected) << text;
}

TEST(UpdateTest, NewerOnlyWhenBothVersionsRead) {
  // Parts compare as numbers from the left: 0.4.10 beats 0.4.5 because 10 > 5, though as text it
  // would sort lower, while 0.3.99 loses at 3 < 4 whatever follows. "0.4" reads as 0.4.0 and is
  // older. Text that gives no version counts as no update, not as an error.
  const std::pair<const char*, bool> cases[] = {
      {"0.4.6", true}, {"0.5", true},     {"v1", true},          {" 0.4.10 ", true}, {"0.4.5", false},
      {"0.4.4", false}, {"0.4", false},   {"V0.5.0", false},     {"0.5.0-beta", false}, {"", false},
      {"0.3.99", false},
  };
  for (const auto& [latest, available] : cases) {
    const UpdateStatus status = evaluate_update_manifest({latest, "https://d/x", "n"});
    EXPECT_EQ(status.update_available, available) << latest;
    EXPECT_EQ(status.current_version, "0.4.5");
    // The status keeps the text as served, blanks included: " 0.4.10 " is trimmed for the
    // comparison only.
    EXPECT_EQ(status.latest_version, latest);
    EXPECT_EQ(status.download_url, "https://d/x");
    EXPECT_EQ(status.notes, "n");
  }
}

TEST(UpdateTest, ServerTextsAreShownWithControlCharactersEscaped) {
  // Each control byte becomes visible text, such as a line feed turning into the four characters
  // \x0A, so a served value can neither drive the terminal nor start a new log line. The bytes of
  // "ü" are not control characters and pass unchanged. The escape sequence also keeps "0.9" from
  // reading as a version, hence no update.
  const UpdateStatus status =
      evaluate_update_manifest({"0.9\x1b[2J", "https://d/x\r\n QELN OK", "line one\nline two: güncel"});
  EXPECT_FALSE(status.update_available);
  EXPECT_EQ(status.latest_version, "0.9\\x1B[2J");
  EXPECT_EQ(status.download_url, "https://d/x\\x0D\\x0A QELN OK");
  EXPECT_EQ(status.notes, "line one\\x0Aline two: güncel");
}

TEST(UpdateTest, ManifestReader) {
  struct Case {
    const char* text;
    bool ok;
    const char* detail;  // notes when ok, else a part of the error
  };
  // Both an object and a positional array are accepted. In an object, key order is free and
  // unknown keys are skipped. Notes may be absent and then read as empty, but an explicit null is
  // an error, as are a repeated key and anything after the closing bracket.
  const Case cases[] = {
      {R"({"latest_version":"1","download_url":"u"})", true, ""},
      {R"({"download_url":"u","x":[1,{}],"latest_version":"1","notes":"hi"})", true, "hi"},
      {R"(["1","u"])", true, ""},
      {R"(["1","u","n"])", true, "n"},
      {R"({"latest_version":"1","download_url":"u","notes":null})", false, "invalid type: null, expected a string"},
      {R"({"latest_version":"1"})", false, "missing field `download_url`"},
      {R"({"latest_version":"1","latest_version":"2","download_url":"u"})", false,
       "duplicate field `latest_version`"},
      {R"({"latest_version":1,"download_url":"u"})", false, "expected a string"},
      {R"(["1"])", false, "invalid length 1, expected struct UpdateManifest with 3 elements"},
      {R"(["1","u","n","extra"])", false, "trailing characters"},
      {R"("1")", false, "expected struct UpdateManifest"},
      {R"({"latest_version":"1","download_url":"u"} x)", false, "trailing characters"},
      {"", false, "EOF"},
  };
  for (const auto& c : cases) {
    auto manifest = parse_update_manifest(c.text);
    // Must be an ASSERT: the lines below read either the value or the error, and only the matching
    // one exists.
    ASSERT_EQ(manifest.has_value(), c.ok) << c.text << (manifest ? "" : " -> " + manifest.error());
    if (c.ok) {
      EXPECT_EQ(manifest->notes, c.detail) << c.text;
    } else {
      EXPECT_NE(manifest.error().find(c.detail), std::string::npos) << c.text << " -> " << manifest.error();
    }
  }
}

TEST(UpdateTest, FetchFromLoopbackServer) {
  TestHttpServer server;
  server.json("/update.json", R"({"latest_version":"0.4.6","download_url":"https://d","notes":"n"})");
  server.json("/bad.json", "{not json");
  // 70 * 1024 is 71680 bytes, above the 65536 limit. Leading blanks are valid JSON, so only the
  // size can make this manifest fail.
  server.json("/big.json", std::string(70 * 1024, ' ') + R"({"latest_version":"1","download_url":"u"})");
  // The target is the manifest that a direct fetch reads successfully, so a failure here comes
  // from the redirect itself.
  server.raw("/moved", "HTTP/1.1 302 Found\r\nLocation: " + server.url("/update.json") +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  auto manifest = fetch_update_manifest(server.url("/update.json"));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->latest_version, "0.4.6");

  struct Case {
    std::string url;
    std::string prefix;
  };
  // The prefix tells the failing stage: one wording for the request, another for a body that
  // arrived but did not parse.
  const Case failures[] = {
      {server.url("/missing.json"), "update manifest isteği başarısız: "},
      {server.url("/bad.json"), "update manifest JSON parse hatası: "},
      {server.url("/big.json"), "update manifest isteği başarısız: response body larger than 65536 bytes"},
      // Redirects must stay on https.
      {server.url("/moved"), "update manifest isteği başarısız: "},
      {"http://updates.qeln.invalid/update.json", "update manifest isteği başarısız: plain http is allowed only for loopback"},
      {"ftp://127.0.0.1/update.json", "update manifest isteği başarısız: unsupported URL scheme: ftp"},
      {"not a url", "update manifest isteği başarısız: "},
  };
  for (const auto& c : failures) {
    auto result = fetch_update_manifest(c.url);
    ASSERT_FALSE(result) << c.url;
    EXPECT_TRUE(result.error().starts_with(c.prefix)) << c.url << " -> " << result.error();
  }
  EXPECT_TRUE(check_for_update(server.url("/update.json"))->update_available);
  // A failed check gives no status at all, which differs from a status that says no update is
  // available.
  EXPECT_FALSE(check_for_update(server.url("/bad.json")));
}

TEST(UpdateTest, WatcherIntervalHasAFloorOfOneMinute) {
  // The floor replaces only smaller values: 59 becomes 60, 61 stays 61, and zero gives 60 too.
  const std::pair<std::uint64_t, std::int64_t> cases[] = {{0, 60}, {10, 60}, {59, 60}, {60, 60}, {61, 61}, {1800, 1800}};
  for (const auto& [configured, expected] : cases) {
    NodeConfig config = default_node_config();
    config.node.update_check_interval_seconds = configured;
    EXPECT_EQ(update_watcher_interval(config).count(), expected) << configured;
  }
}

TEST(UpdateTest, WatcherCheckReportsOnlyNewerReleases) {
  TestHttpServer server;
  server.json("/newer.json", R"({"latest_version":"0.5.0","download_url":"https://d"})");
  server.json("/same.json", R"({"latest_version":"0.4.5","download_url":"https://d"})");
  AsyncRuntime runtime(2, 2);
  // The coroutine reaches its captures through this closure, so the closure needs a name that
  // outlives block_on; a temporary would be gone at the first resumption.
  auto rounds = [&]() -> asio::awaitable<int> {
    int found = 0;
    for (const char* path : {"/newer.json", "/same.json", "/missing.json"}) {
      std::string url = server.url(path);
      auto status = co_await update_watcher_check(std::move(url));
      // An equal version and a failed fetch both come back empty, so only one of the three paths
      // counts.
      if (status) {
        // EXPECT, not ASSERT: the latter expands to a plain return, which a coroutine does not
        // allow.
        EXPECT_EQ(status->latest_version, "0.5.0");
        ++found;
      }
    }
    co_return found;
  };
  EXPECT_EQ(runtime.block_on(rounds()), 1);
}

TEST(UpdateTest, GateRefusesAnOutdatedNodeAndLogsIt) {
  TestHttpServer server;
  server.json("/update.json", R"({"latest_version":"v0.4.6","download_url":"https://d/get","notes":"fix"})");
  TestDir dir;
  ::setenv("QELN_LOG_DIR", dir.path().c_str(), 1);
  NodeConfig config = default_node_config();
  config.node.update_check_url = server.url("/update.json");

  testing::internal::CaptureStderr();
  EXPECT_FALSE(startup_update_gate(config));
  const std::string box = testing::internal::GetCapturedStderr();
  EXPECT_NE(box.find(" QELN GÜNCELLEME GEREKLİ\n"), std::string::npos) << box;
  EXPECT_NE(box.find(" Yeni sürüm   : v0.4.6\n"), std::string::npos) << box;
  EXPECT_NE(box.find(" Notlar       : fix\n"), std::string::npos) << box;

  // The URL still serves a newer release, so passing here is due to the switch alone.
  config.node.update_check_enabled = false;
  EXPECT_TRUE(startup_update_gate(config));
  config.node.update_check_enabled = true;
  // Checking is on again but the manifest cannot be had: the gate lets the node start, so an
  // update server outage does not keep nodes down.
  config.node.update_check_url = server.url("/missing.json");
  EXPECT_TRUE(startup_update_gate(config));
  ::unsetenv("QELN_LOG_DIR");

  const std::string log = read_text_file(dir.path() / "node.log");
  EXPECT_NE(log.find("] [node] update required at startup | current=0.4.5 latest=v0.4.6 download=https://d/get\n"),
            std::string::npos)
      << log;
}

TEST(UpdateTest, ACheckTheStartingProgramJustMadeIsNotMadeAgain) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const std::chrono::seconds period(1800);
  // With a period of 1800, an age of 1799 seconds (1799998201) is recent and 1800 (1799998200) is
  // not. A time up to 60 seconds ahead is accepted, 61 is not. The value must be digits only and
  // fit the number type.
  const struct {
    const char* value;
    bool recent;
  } cases[] = {
      {"1800000000", true},   {"1799998201", true},  {"1800000060", true},   // clock skew of a minute
      {"1799998200", false},  {"1800000061", false}, {"", false},           {"+1800000000", false},
      {"1800000000 ", false}, {"18e8", false},       {"99999999999999999999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update_checked_within(c.value, now, period), c.recent) << c.value;

  // The gate: a newer release is named, but the starting program has just
  // looked; without its word (or with an old one) the node asks and refuses.
  TestHttpServer server;
  server.json("/update.json", R"({"latest_version":"v0.4.6","download_url":"https://d/get"})");
  TestDir dir;
  ::setenv("QELN_LOG_DIR", dir.path().c_str(), 1);
  NodeConfig config = default_node_config();
  config.node.update_check_url = server.url("/update.json");
  // The gate takes no time argument, so the value has to come from the real clock, unlike the
  // fixed one above.
  const auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  ::setenv(kUpdateCheckedAtEnv.data(), std::to_string(unix_now).c_str(), 1);
  EXPECT_TRUE(startup_update_gate(config));
  // The empty request list proves the gate passed without asking, rather than asking and ignoring
  // the answer.
  EXPECT_TRUE(server.paths_seen().empty());
  ::setenv(kUpdateCheckedAtEnv.data(), std::to_string(unix_now - 7200).c_str(), 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(startup_update_gate(config));
  ::unsetenv(kUpdateCheckedAtEnv.data());
  EXPECT_FALSE(startup_update_gate(config));
  (void)testing::internal::GetCapturedStderr();
  // One request for the two-hour-old value and one for the unset variable; the skipped check added
  // none.
  EXPECT_EQ(server.paths_seen().size(), 2u);
  ::unsetenv("QELN_LOG_DIR");
  const std::string log = read_text_file(dir.path() / "node.log");
  EXPECT_NE(log.find(fmt::format("] [node] startup update check skipped | checked by the starting program at {}\n",
                                 unix_now)),
            std::string::npos)
      << log;
}

TEST(UpdateDeathTest, ShutdownForUpdateExitsWith75) {
  TestDir dir;
  const UpdateStatus status{"0.4.5", "0.4.6", "https://d", "", true};
  // The statement runs in a child process, so its environment change ends with it and needs no
  // undoing here. The text is matched against the child's stderr.
  EXPECT_EXIT(
      {
        ::setenv("QELN_LOG_DIR", dir.path().c_str(), 1);
        shut_down_for_update(status);
      },
      testing::ExitedWithCode(75), "QELN GÜNCELLEME YAYINLANDI — NODE KAPATILIYOR");
  // The child's log outlives it on disk, which shows the line was written before the exit.
  const std::string log = read_text_file(dir.path() / "node.log");
  EXPECT_NE(log.find("] [node] update detected while running, shutting down | current=0.4.5 latest=0.4.6\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace qeln
