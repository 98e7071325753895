// desktop_settings.json: the lenient reader, the exact writer, the sealed
// token and where its key is kept (the machine-bound key file here; the
// keyring in keyring_test.cpp), and a broken file kept aside.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include <algorithm>
#include <vector>

#include "desktop_fixture.h"
#include "settings/desktop_settings.h"
#include "settings/token_seal.h"

namespace qeln::desktop {
namespace {

// Fills the aggregate by position, so the arguments follow the field order of DesktopSettings:
// seed_node_mode, duckdns_subdomain, duckdns_token, first_run_completed, autostart_enabled,
// participate_in_testnet. The last three are all bools, so a swapped pair still compiles.
DesktopSettings make(bool seed, std::string sub, std::string token, bool first, bool autostart, bool participate) {
  return DesktopSettings{seed, std::move(sub), std::move(token), first, autostart, participate};
}

// The home's key places without the keyring (whatever session bus the test
// runs in), with a machine id of the test's own.
struct FileKeys {
  // Held by reference, so the DesktopHome must outlive this object. It is declared first because
  // the initializers of the two members below read it, and members are initialized in declaration
  // order.
  test::DesktopHome& home;
  std::filesystem::path machine_id_file = home.dir.path() / "machine-id";
  // Built before the constructor body writes the machine id file, so at this point only the path
  // is recorded. A test can therefore rewrite or remove that file later without rebuilding the
  // places.
  TokenKeyPlaces places = [this] {
    TokenKeyPlaces p = token_key_places(*home.app.paths);
    p.use_keyring = false;
    p.machine_id_files = {machine_id_file};
    return p;
  }();
  // The default id ends in a newline. Another test rewrites the same id without one and expects
  // the token to open still, so the line ending must not count as part of the id.
  explicit FileKeys(test::DesktopHome& h, const std::string& machine_id = "0123456789abcdef0123456789abcdef\n")
      : home(h) {
    test::write_file(machine_id_file, machine_id);
  }
  std::filesystem::path key_file() const { return home.config_home / "org.qeln.desktop" / "token-seal.key"; }
};

// Sorted because directory_iterator gives no fixed order. Subfolders and leftover files are listed
// too, so comparing the result with a single name proves that nothing else lies in the folder.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Whether first_run_completed is present decides how an object is read. With it, missing fields
// become false or empty, and a value of the wrong type gives the plain defaults. Without it the
// text counts as an older form: a bad field no longer spoils the first-run answer, and autostart
// follows the seed mode, so seed true with autostart false is expected to come out with autostart
// true.
TEST(DesktopSettings, ReadsLeniently) {
  const DesktopSettings defaults;
  // What an older file yields when it says nothing usable: first run already done and testnet
  // participation on. Someone who has used the app before is thus not treated as new.
  const DesktopSettings legacy_defaults = make(false, "", "", true, false, true);
  // Arrays are read by position, so [true,"name"] gives seed mode and subdomain and takes the rest
  // from the older form, while seven elements are too many and give legacy_defaults. A repeated
  // key takes its last value: seed_node_mode true and then false ends as false. A byte order mark
  // or text after the closing brace makes the whole input unreadable.
  const struct {
    // An empty optional means that there is no file, as distinct from a file with no text in it.
    // Both lead to the same defaults.
    std::optional<std::string> text;
    DesktopSettings expected;
  } cases[] = {
      {std::nullopt, defaults},
      {"", defaults},
      {"   \n", defaults},
      {"{\"seed_node_mode\": tr", defaults},
      {"\xEF\xBB\xBF{\"first_run_completed\":true}", defaults},
      {"{}", legacy_defaults},
      {R"({"seed_node_mode":true,"autostart_enabled":false})", make(true, "", "", true, true, true)},
      {R"({"first_run_completed":true,"seed_node_mode":"yes"})", defaults},
      {R"({"seed_node_mode":"yes"})", legacy_defaults},
      {R"({"first_run_completed":null})", defaults},
      {R"({"first_run_completed":true,"extra":[1,{}],"seed_node_mode":true,"seed_node_mode":false})",
       make(false, "", "", true, false, false)},
      {R"([true,"name"])", make(true, "name", "", true, true, true)},
      {R"([false,"a","b",false,true,false,true])", legacy_defaults},
      {R"("text")", legacy_defaults},
      {R"({"duckdns_subdomain":"me","duckdns_token":"plain-token","first_run_completed":false})",
       make(false, "me", "plain-token", false, false, false)},
      {R"({"first_run_completed":true} x)", defaults},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_from_text(c.text), c.expected) << c.text.value_or("<no file>");
  }
}

TEST(DesktopSettings, WritesExactBytesPrivatelyAndSealsTheToken) {
  test::DesktopHome home;
  FileKeys keys(home);
  const DesktopSettings settings = make(true, "my-node", "s3cret-token", true, false, true);
  ASSERT_TRUE(save_desktop_settings(*home.app.paths, settings, keys.places));
  const auto path = home.data_root / "desktop_settings.json";
  const std::string text = test::read_file(path);
  // Finds the key together with the start of its value, so the match also proves which sealed form
  // was written. The position is that of the quote before the key, after the two spaces of
  // indentation.
  const auto token_at = text.find("\"duckdns_token\": \"qeln-sealed-v2-machine:");
  ASSERT_NE(token_at, std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret-token"), std::string::npos);
  // Searches from token_at, because the subdomain line ends in the same three characters and would
  // be found first from the start of the text.
  const auto token_end = text.find("\",\n", token_at);
  // Cuts the sealed token out and compares all the other bytes. The indentation before the key and
  // the closing quote, comma and newline after the value stay behind, which is why the expected
  // text has a line of just two spaces, a quote and a comma. The file ends at the brace, without a
  // newline.
  EXPECT_EQ(text.substr(0, token_at) + text.substr(token_end),
            "{\n  \"seed_node_mode\": true,\n  \"duckdns_subdomain\": \"my-node\",\n  \",\n"
            "  \"first_run_completed\": true,\n  \"autostart_enabled\": false,\n"
            "  \"participate_in_testnet\": true\n}");
  using std::filesystem::perms;
  // The mask leaves the nine permission bits, so this asks for exactly 0600.
  EXPECT_EQ(std::filesystem::status(path).permissions() & perms::all, perms::owner_read | perms::owner_write);
  // The key is outside the data folder, private.
  EXPECT_EQ(names_in(home.data_root), std::vector<std::string>{"desktop_settings.json"});
  EXPECT_EQ(std::filesystem::status(keys.key_file()).permissions() & perms::all,
            perms::owner_read | perms::owner_write);
  EXPECT_EQ(std::filesystem::status(keys.key_file().parent_path()).permissions() & perms::all, perms::owner_all);
  EXPECT_EQ(load_desktop_settings(*home.app.paths, keys.places), settings);
}

TEST(DesktopSettings, TheTokenOpensOnlyForTheSameUserOnTheSameMachine) {
  test::DesktopHome home;
  FileKeys keys(home);
  ASSERT_TRUE(save_desktop_settings(*home.app.paths, make(false, "me", "tok-1", true, false, false), keys.places));
  const std::string sealed = test::read_file(home.data_root / "desktop_settings.json");

  // The data folder copied into another home, with or without that home's
  // own key file, and this home's key file read on another machine or by
  // another user.
  test::DesktopHome other;
  FileKeys other_keys(other);
  // This save is made to give the second home a key file of its own. Its settings file is
  // overwritten with the copied one on the next line.
  ASSERT_TRUE(save_desktop_settings(*other.app.paths, make(false, "", "theirs", true, false, false),
                                    other_keys.places));
  test::write_file(other.data_root / "desktop_settings.json", sealed);
  // A token that cannot be opened reads as empty, and the load itself still returns settings
  // instead of failing.
  EXPECT_EQ(load_desktop_settings(*other.app.paths, other_keys.places).duckdns_token, "");
  std::filesystem::remove(other_keys.key_file());
  EXPECT_EQ(load_desktop_settings(*other.app.paths, other_keys.places).duckdns_token, "");

  // The first row is the control: it changes nothing and must open the token, so the empty results
  // in the other rows come from the changed id or uid and not from a damaged file.
  const struct {
    const char* what;
    std::optional<std::string> machine_id;  // none: no machine id file
    uid_t uid;
    const char* token;
  } cases[] = {
      {"this user, this machine", "0123456789abcdef0123456789abcdef", keys.places.uid, "tok-1"},
      {"another machine", "fedcba9876543210fedcba9876543210", keys.places.uid, ""},
      {"another user", "0123456789abcdef0123456789abcdef", keys.places.uid + 1, ""},
      {"no machine id", std::nullopt, keys.places.uid, ""},
  };
  for (const auto& c : cases) {
    // A copy, so a changed uid does not carry over into the next row. The key file and the
    // settings file stay the same throughout.
    TokenKeyPlaces places = keys.places;
    places.uid = c.uid;
    // Removed first so that the row without an id really has no file, instead of the one left by
    // the row before.
    std::filesystem::remove(keys.machine_id_file);
    if (c.machine_id) test::write_file(keys.machine_id_file, *c.machine_id);
    EXPECT_EQ(load_desktop_settings(*home.app.paths, places).duckdns_token, c.token) << c.what;
  }

  // Both files copied together to the same user on the same machine: the
  // key is bound to machine and user, not to the folder.
  test::write_file(other_keys.key_file(), test::read_file(keys.key_file()));
  // The last row above left the first home without a machine id file. This still opens because the
  // second home has its own file holding the same default id, and both homes use the uid of the
  // running test.
  EXPECT_EQ(load_desktop_settings(*other.app.paths, other_keys.places).duckdns_token, "tok-1");
}

TEST(DesktopSettings, WithoutAMachineIdATokenCannotBeSealed) {
  test::DesktopHome home;
  FileKeys keys(home);
  std::filesystem::remove(keys.machine_id_file);
  const auto saved = save_desktop_settings(*home.app.paths, make(false, "", "tok", true, false, false), keys.places);
  ASSERT_FALSE(saved);
  // The key error is passed on behind the prefix of the save error and names the file that was
  // looked for, so both parts of the text are fixed here.
  EXPECT_EQ(saved.error(),
            "settings serialize edilemedi: token key: no machine id in " + keys.machine_id_file.string());
  // An empty token needs no sealing and so no key, which lets the other settings be saved on a
  // machine without an id.
  EXPECT_TRUE(save_desktop_settings(*home.app.paths, make(false, "", "", true, false, false), keys.places));
}

TEST(DesktopSettings, APlainTokenIsReadAndSealedOnTheNextSave) {
  test::DesktopHome home;
  FileKeys keys(home);
  const auto path = home.data_root / "desktop_settings.json";
  test::write_file(path, R"({"duckdns_token":"old-plain","first_run_completed":true})");
  DesktopSettings loaded = load_desktop_settings(*home.app.paths, keys.places);
  EXPECT_EQ(loaded.duckdns_token, "old-plain");
  ASSERT_TRUE(save_desktop_settings(*home.app.paths, loaded, keys.places));
  EXPECT_EQ(test::read_file(path).find("old-plain"), std::string::npos);
  EXPECT_EQ(load_desktop_settings(*home.app.paths, keys.places).duckdns_token, "old-plain");
  // settings_from_text returns the token as stored, without opening it, so the sealed prefix can
  // be seen here. The load on the line above goes on to unseal it.
  EXPECT_TRUE(settings_from_text(test::read_file(path)).duckdns_token.starts_with(kMachineSealedPrefix));
}

// A file of the version that kept its key beside the settings: the token is
// read once with that key, sealed anew by the next save, and the old key is
// then removed from the data folder.
TEST(DesktopSettings, ATokenSealedBesideItsKeyIsReadAndSealedAnew) {
  const std::string legacy_key = "0123456789abcdef0123456789ABCDEF";
  const std::string legacy_token = "qeln-sealed-v1:r+VU1cniT5NgZ869iNILPNAjAfz/ySi7CV5ZKEtuNvOXR7+PfX4SiqahueU=";
  test::DesktopHome home;
  FileKeys keys(home);
  const auto path = home.data_root / "desktop_settings.json";
  const auto legacy_key_file = home.data_root / "desktop_settings.key";
  test::write_file(path, R"({"duckdns_token":")" + legacy_token + R"(","first_run_completed":true})");

  // The reversed key has the same length and characters as the right one, so this tests a
  // well-formed key that does not fit, not a malformed file.
  test::write_file(legacy_key_file, std::string(legacy_key.rbegin(), legacy_key.rend()));
  EXPECT_EQ(load_desktop_settings(*home.app.paths, keys.places).duckdns_token, "") << "another key";
  test::write_file(legacy_key_file, legacy_key);
  DesktopSettings loaded = load_desktop_settings(*home.app.paths, keys.places);
  EXPECT_EQ(loaded.duckdns_token, "old-sealed-token");

  ASSERT_TRUE(save_desktop_settings(*home.app.paths, loaded, keys.places));
  EXPECT_TRUE(settings_from_text(test::read_file(path)).duckdns_token.starts_with(kMachineSealedPrefix));
  // The listing shows that the old key file is gone once the token has been sealed under the new
  // key.
  EXPECT_EQ(names_in(home.data_root), std::vector<std::string>{"desktop_settings.json"});
  EXPECT_EQ(load_desktop_settings(*home.app.paths, keys.places).duckdns_token, "old-sealed-token");

  // Sealed forms this version cannot open read as empty, never as the token.
  for (const std::string& stored : {legacy_token, std::string("qeln-sealed-v9:AAAA"),
                                   std::string(kMachineSealedPrefix) + "not base64!"}) {
    test::write_file(path, R"({"duckdns_token":")" + stored + R"(","first_run_completed":true})");
    EXPECT_EQ(load_desktop_settings(*home.app.paths, keys.places).duckdns_token, "") << stored;
  }
}

TEST(DesktopSettings, AFileThatCannotBeReadIsMovedAsideBeforeTheSave) {
  test::DesktopHome home;
  const auto path = home.data_root / "desktop_settings.json";
  // Cut off after a colon, so it does not parse, yet it still holds a token that the user may want
  // back. That is why the save must keep these bytes.
  const std::string broken = R"({"duckdns_token":"keep me","seed_node_mode":)";
  test::write_file(path, broken);
  DesktopRuntime& runtime = *home.app.runtime;
  // Held to the end of the test, since the save takes the locked state by reference and also adds
  // to its log.
  RuntimeLock state = runtime.lock();
  state->data_root = home.data_root;
  state->first_run_completed = true;
  ASSERT_TRUE(save_runtime_settings(*home.app.paths, *state, kFirstRunCompletedField));
  std::optional<std::filesystem::path> aside;
  // The name carries a suffix after the prefix, so the file has to be searched for. The directory
  // also holds the newly written settings by now.
  for (const auto& entry : std::filesystem::directory_iterator(home.data_root)) {
    if (entry.path().filename().string().starts_with("desktop_settings.json.corrupt-")) aside = entry.path();
  }
  ASSERT_TRUE(aside);
  EXPECT_EQ(test::read_file(*aside), broken);
  EXPECT_TRUE(state->log_lines.back().ends_with("settings file could not be read; kept it as " + aside->string()));
  EXPECT_TRUE(settings_from_text(test::read_file(path)).first_run_completed);

  // A good file is simply replaced.
  ASSERT_TRUE(save_runtime_settings(*home.app.paths, *state, kFirstRunCompletedField));
  int asides = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home.data_root)) {
    asides += entry.path().filename().string().find(".corrupt-") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(asides, 1);
}

// Only a regular file under the cap is read: a FIFO is not waited on, a
// folder or a huge file not read; each reads as damaged (the defaults, so the
// welcome screen) and is set aside by the next save.
TEST(DesktopSettings, AFifoAFolderOrAnOversizedFileReadsAsDamaged) {
  const std::string good = R"({"first_run_completed": true, "seed_node_mode": true})";
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      {"fifo", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directories(p / "inside"); }},
      {"oversized", [&](const std::filesystem::path& p) {
         // The padding brings the size to the cap plus one: good.size() + (cap - good.size() + 1).
         // Trailing spaces are valid JSON whitespace, so the size is the sole reason for the file
         // to be refused.
         test::write_file(p, good + std::string(kSettingsFileCap - good.size() + 1, ' '));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DesktopHome home;
    const auto path = home.data_root / "desktop_settings.json";
    // mkfifo does not create parent folders, so the data folder must exist before the case runs.
    std::filesystem::create_directories(home.data_root);
    c.make(path);
    EXPECT_EQ(load_desktop_settings(*home.app.paths), DesktopSettings{});
    // Without a token no key is needed, so the calls in this test can leave out the key places and
    // still not depend on a keyring.
    const DesktopSettings chosen = make(false, "", "", true, true, true);
    ASSERT_TRUE(save_desktop_settings(*home.app.paths, chosen));
    // symlink_status does not follow links, so the path itself must now be a regular file, not a
    // link to one.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_EQ(load_desktop_settings(*home.app.paths), chosen);
    int asides = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home.data_root)) {
      asides += entry.path().filename().string().starts_with("desktop_settings.json.corrupt-") ? 1 : 0;
    }
    EXPECT_EQ(asides, 1);
  }
  // At the cap itself the file is still read.
  test::DesktopHome home;
  test::write_file(home.data_root / "desktop_settings.json", good + std::string(kSettingsFileCap - good.size(), ' '));
  EXPECT_TRUE(load_desktop_settings(*home.app.paths).seed_node_mode);
}

TEST(DesktopSettings, SaveErrors) {
  test::DesktopHome home;
  AppPaths nowhere;
  nowhere.workspace_start = home.dir.path();
  EXPECT_EQ(save_desktop_settings(nowhere, {}).error(), "Desktop data klasoru belirlenemedi.");
  // A file takes the place of the data folder, so creating the folder fails whatever rights the
  // test runs with.
  test::write_file(home.data_home / "org.qeln.desktop", "a file where the folder should be");
  const auto saved = save_desktop_settings(*home.app.paths, {});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("settings dizini olusturulamadi: ")) << saved.error();
}

}  // namespace
}  // namespace qeln::desktop
