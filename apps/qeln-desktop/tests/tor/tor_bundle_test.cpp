// The Tor bundle: downloaded from a local HTTPS server with a certificate
// of the test's own, checked against the pinned digest, unpacked safely and
// checked again before use.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/core.h>

#include "desktop_fixture.h"
#include "ledger/hex.h"
#include "ledger/sha256.h"
#include "ledger/text.h"
#include "tor/test_archive.h"
#include "tor/tls_test_server.h"
#include "tor/tor_bundle.h"
#include "tor/tor_manager.h"

namespace qeln::desktop {
namespace {

using test::TarEntry;
using Kind = TarEntry::Kind;

std::string digest_of(std::string_view bytes) { return to_hex(sha256(bytes)); }

// Sorted paths relative to folder, subfolders included, such as bundle/tor/tor. A folder that does
// not exist sets ec and gives an empty list, so an empty result means either no folder or nothing
// in it.
std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(std::filesystem::relative(it->path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The modes 04755 and 0666 are wider than an installed file may keep, so the install test can see
// them cut down. data/ has no entry of its own, so unpacking must create that folder for
// data/geoip.
const std::vector<TarEntry> kGoodBundle = {
    {"tor/", "", Kind::folder, 0755},
    {"tor/tor", "#!/bin/sh\necho fake tor\n", Kind::file, 04755},
    {"tor/libevent.so", "library bytes", Kind::file, 0666},
    {"data/geoip", "geoip data", Kind::file, 0644},
};

// Member order matters: dir comes first because the server writes its certificate there, and it is
// destroyed last, after the server has stopped. The certificate lies outside base, so listings of
// base do not show it.
struct BundleHome {
  test::TempDir dir;
  test::TlsTestServer server{dir.path()};
  std::filesystem::path base = dir.path() / "root" / "tor";
  std::string archive = test::make_tar_gz(kGoodBundle);
  TorSettings settings;

  // The server and the digest each hold what archive was at this point. A test that changes
  // archive must serve it again and set the digest again, or the old values stay in force.
  BundleHome() {
    server.serve("/bundle.tar.gz", archive);
    settings.program_dirs = std::vector<std::filesystem::path>{};  // no system tor
    settings.bundle_url = server.url("/bundle.tar.gz");
    settings.bundle_sha256 = digest_of(archive);
    settings.ca_file = server.ca_file().string();
  }
};

// Follows one bundle through its life: install, check, reuse, a change on disk, a second download
// and a new pin. The request counts show which steps went to the network.
TEST(TorBundle, AGoodDownloadIsInstalledRecordedAndCheckedBeforeUse) {
  BundleHome home;
  // Any case of the pinned digest, and blanks around it, will do.
  home.settings.bundle_sha256 = " " + to_ascii_lower(home.settings.bundle_sha256) + "\n";
  for (char& c : home.settings.bundle_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto program = install_tor_bundle(home.base, home.settings);
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ(*program, bundle_dir(home.base) / "tor" / "tor");
  EXPECT_EQ(test::read_file(*program), "#!/bin/sh\necho fake tor\n");
  // An exact listing, so a leftover download or temporary folder in base would fail it too.
  // bundle.sha256 lies beside the bundle, not in it.
  EXPECT_EQ(folder_entries(home.base),
            (std::vector<std::string>{"bundle", "bundle.sha256", "bundle/data", "bundle/data/geoip", "bundle/tor",
                                      "bundle/tor/libevent.so", "bundle/tor/tor"}));
  // Set-id bits and write bits for others are dropped; the program stays runnable.
  struct stat st {};
  ASSERT_EQ(::stat(program->c_str(), &st), 0);
  // The mask 07777 keeps the set-id bits in the comparison: 04755 must have become 0755, and below
  // 0666 must have become 0644.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((bundle_dir(home.base) / "tor" / "libevent.so").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(home.base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto verified = verified_bundle_program(home.base, home.settings);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(*verified, *program);

  // Installed and unchanged: no second download.
  const TorPaths paths = tor_paths(home.dir.path() / "root");
  // Takes the root folder's paths and not base, so the equal program path below also shows that
  // both lead to the same place.
  auto found = ensure_tor_installed(paths, home.settings);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->path, *program);
  EXPECT_FALSE(found->system);
  // The one request is the direct install above; finding the bundle again added none.
  EXPECT_EQ(home.server.requests(), 1);

  // A program changed on disk is not run: the bundle is fetched again.
  test::write_file(*program, "#!/bin/sh\necho tampered\n");
  // The check only reports the change. Replacing the program is left to ensure_tor_installed,
  // which brings the count to 2.
  auto changed = verified_bundle_program(home.base, home.settings);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().starts_with("the installed Tor program changed since it was installed")) << changed.error();
  found = ensure_tor_installed(paths, home.settings);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(test::read_file(found->path), "#!/bin/sh\necho fake tor\n");
  EXPECT_EQ(home.server.requests(), 2);

  // A new pin does not trust the bundle installed under the old one.
  home.settings.bundle_sha256 = std::string(64, 'a');
  EXPECT_EQ(verified_bundle_program(home.base, home.settings).error(), "the installed Tor bundle is not the pinned one");
}

// One home goes through several failing downloads. Each step puts right what the step before had
// broken, so that a single cause is left, and base must be empty after each.
TEST(TorBundle, AChangedByteOrAnUntrustedServerLeavesNothingOnDisk) {
  BundleHome home;
  std::string altered = home.archive;
  // Flips one bit and keeps the length, while the pinned digest still belongs to the unaltered
  // archive.
  altered[altered.size() / 2] = static_cast<char>(altered[altered.size() / 2] ^ 0x01);
  home.server.serve("/bundle.tar.gz", altered);
  auto result = install_tor_bundle(home.base, home.settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), fmt::format("checksum mismatch: expected {}, got {} — refusing to use this download",
                                        home.settings.bundle_sha256, digest_of(altered)));
  EXPECT_TRUE(folder_entries(home.base).empty());

  // Without the test's certificate the server is not trusted.
  home.server.serve("/bundle.tar.gz", home.archive);
  // The good archive is served again, so the missing certificate is the only thing left to fail
  // on.
  home.settings.ca_file.clear();
  result = install_tor_bundle(home.base, home.settings);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("download failed: ")) << result.error();
  EXPECT_TRUE(folder_entries(home.base).empty());

  // Restored first, so the next failure comes from the unknown path and not from the certificate.
  home.settings.ca_file = home.server.ca_file().string();
  home.settings.bundle_url = home.server.url("/missing.tar.gz");
  result = install_tor_bundle(home.base, home.settings);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("download failed: ")) << result.error();

  // A redirect to plain http is refused: the download failed.
  home.server.raw("/moved.tar.gz", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/bundle.tar.gz\r\n"
                                   "Content-Length: 0\r\nConnection: close\r\n\r\n");
  home.settings.bundle_url = home.server.url("/moved.tar.gz");
  result = install_tor_bundle(home.base, home.settings);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("download failed: ")) << result.error();
  EXPECT_TRUE(folder_entries(home.base).empty());

  home.settings.bundle_url = home.server.url("/bundle.tar.gz");
  // One byte under the real size, with address, certificate and digest all correct, so only the
  // limit can refuse it.
  home.settings.bundle_max_bytes = home.archive.size() - 1;
  result = install_tor_bundle(home.base, home.settings);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("download")) << result.error();
  EXPECT_NE(result.error().find("larger than"), std::string::npos) << result.error();
  EXPECT_TRUE(folder_entries(home.base).empty());
}

// Each case adds one bad entry to the good bundle and expects the error to name that entry.
TEST(TorBundle, UnsafeEntriesRefuseTheWholeArchive) {
  // Entries given only a path and a body take the defaults of TarEntry: a regular file with mode
  // 0644.
  struct Case {
    const char* what;
    TarEntry entry;
    const char* error;
  };
  const Case cases[] = {
      {"parent step", {"tor/../../escape", "x"}, "extraction failed: entry tor/../../escape leaves the folder (..)"},
      {"leading parent step", {"../escape", "x"}, "extraction failed: entry ../escape leaves the folder (..)"},
      {"absolute path", {"/tmp/qeln-escape", "x"}, "extraction failed: entry /tmp/qeln-escape has an absolute path"},
      {"symbolic link", {"tor/link", "/etc/passwd", Kind::symlink}, "extraction failed: entry tor/link is a link"},
      {"hard link", {"tor/hard", "tor/tor", Kind::hardlink}, "extraction failed: entry tor/hard is a link"},
  };
  for (const Case& c : cases) {
    BundleHome home;
    std::vector<TarEntry> entries = kGoodBundle;
    // Placed last, so the good entries come before it in the archive and would show up in base if
    // they were kept.
    entries.push_back(c.entry);
    home.archive = test::make_tar_gz(entries);
    home.server.serve("/bundle.tar.gz", home.archive);
    // The digest matches the altered archive; otherwise the checksum would refuse it before
    // unpacking was reached.
    home.settings.bundle_sha256 = digest_of(home.archive);
    auto result = install_tor_bundle(home.base, home.settings);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
    // Not even the safe entries before it stay behind.
    EXPECT_TRUE(folder_entries(home.base).empty()) << c.what;
    // The listing sees only what is inside base. These two look outside it: one level up in root,
    // and at the absolute path.
    EXPECT_FALSE(std::filesystem::exists(home.dir.path() / "root" / "escape")) << c.what;
    EXPECT_FALSE(std::filesystem::exists("/tmp/qeln-escape")) << c.what;
  }
}

TEST(TorBundle, AnArchiveWithoutTheProgramOrNotAnArchiveFails) {
  BundleHome home;
  // A readable archive with a matching digest that merely lacks tor/tor, so the failure comes
  // after unpacking.
  home.archive = test::make_tar_gz({{"other/file", "x"}});
  home.server.serve("/bundle.tar.gz", home.archive);
  home.settings.bundle_sha256 = digest_of(home.archive);
  auto result = install_tor_bundle(home.base, home.settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "tor/tor not found after extraction");
  EXPECT_TRUE(folder_entries(home.base).empty());

  // The digest is again that of the served bytes, so the checksum passes and the unpacking itself
  // must fail.
  home.archive = "this is not a gzip archive";
  home.server.serve("/bundle.tar.gz", home.archive);
  home.settings.bundle_sha256 = digest_of(home.archive);
  result = install_tor_bundle(home.base, home.settings);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("extraction failed: ")) << result.error();
  EXPECT_TRUE(folder_entries(home.base).empty());

  // The served body would still fail to unpack, yet the error is about the digest, so its format
  // is checked before that.
  home.settings.bundle_sha256 = "not a digest";
  EXPECT_EQ(install_tor_bundle(home.base, home.settings).error(),
            "the Tor bundle's pinned SHA-256 (tor.bundle_sha256) is not 64 hexadecimal characters");
}

// Uses no server: the first half has neither a program nor a bundle address, the second has both.
TEST(TorBundle, SystemTorComesFirstAndWithoutAnyTorTheErrorSaysWhere) {
  test::TempDir dir;
  const TorPaths paths = tor_paths(dir.path() / "root");
  TorSettings settings;
  // The bin folder does not exist yet; that must count as nothing found, with the folder named in
  // the error.
  settings.program_dirs = std::vector<std::filesystem::path>{dir.path() / "bin"};
  auto none = ensure_tor_installed(paths, settings);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), fmt::format("no Tor program found (looked for `tor` in {}) and no Tor bundle is configured "
                                      "(tor.bundle_url)",
                                      (dir.path() / "bin").string()));
  test::write_file(dir.path() / "bin" / "tor", "#!/bin/sh\n");
  // Gives the owner the execute bit, which a plainly written file lacks.
  std::filesystem::permissions(dir.path() / "bin" / "tor", std::filesystem::perms::owner_all);
  // A bundle address that does not answer is never asked.
  settings.bundle_url = "https://127.0.0.1:1/never.tar.gz";
  // Trying the bundle would end in a download error, so success shows that the program folders
  // were searched first.
  auto found = ensure_tor_installed(paths, settings);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->path, dir.path() / "bin" / "tor");
  EXPECT_TRUE(found->system);
  // With a system program found, not even the bundle's base folder is created.
  EXPECT_FALSE(std::filesystem::exists(paths.base));
}

}  // namespace
}  // namespace qeln::desktop
