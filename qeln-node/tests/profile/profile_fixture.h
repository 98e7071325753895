#pragma once
// Shared set-up of the profile tests: a fresh data folder per test, cheap
// key stretching, and the lines the operations report.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ledger/secret.h"
#include "profile/profile_json.h"
#include "profile/store.h"

namespace qeln::testing {

// A test's own copy of a secret's text, to compare and pass on.
inline std::string plain(const Secret& secret) { return std::string(secret.view()); }

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qeln-profile-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ / "profile.json";
    options_.kdf_iterations = 1;
    options_.report = [this](std::string_view line) {
      std::lock_guard lock(reported_mutex_);
      reported_.emplace_back(line);
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file_text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write_text(const std::string& text) const {
    std::ofstream(path_, std::ios::binary) << text;
  }
  ProfileStore stored() const {
    auto store = load_profile_store(path_);
    EXPECT_TRUE(store) << store.error();
    return store ? *store : ProfileStore{};
  }
  void store_records(const ProfileStore& store) const {
    auto saved = save_profile_store(path_, store);
    ASSERT_TRUE(saved) << saved.error();
  }
  // Makes the atomic writer fail: its temporary file name is taken by a folder.
  void block_saves() const { std::filesystem::create_directory(dir_ / ".profile.json.tmp"); }
  std::vector<std::string> reported() {
    std::lock_guard lock(reported_mutex_);
    return reported_;
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
  ProfileOptions options_;
  std::mutex reported_mutex_;
  std::vector<std::string> reported_;
};

}  // namespace qeln::testing
