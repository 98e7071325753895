// libFuzzer target for the profile bundle import: arbitrary bytes as the
// body of the import route (the bundle as an object or as a text, and the
// password), run through the route's handler against an empty profile file.
// An import that succeeds stored exactly the bundle's texts and opened a
// session; every other outcome is an error reply and leaves no file.
//
// Key stretching is bounded per input: a bundle that states an iteration
// count above a small cap is skipped unless the importer itself refuses it
// (above its own limit), so the run is spent reading, not in PBKDF2.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "../qeln-node/tests/ledger/chain_fixture.h"
#include "fuzz_support.h"
#include "ledger/hex.h"
#include "ledger/json.h"
#include "ledger/sha256.h"
#include "profile/bundle.h"
#include "profile/custody.h"
#include "rpc/guards.h"
#include "rpc/profile_bodies.h"
#include "rpc/profile_routes.h"
#include "rpc/sessions.h"

namespace {

using qeln::fuzz::require;

constexpr std::uint32_t kIterationCap = 64;

std::string_view text_of(const std::optional<std::string>& member) {
  return member ? std::string_view(*member) : std::string_view();
}

// The texts the importer checks before it stretches anything.
bool stretching_is_bounded(const qeln::EncryptedProfileBundle& b) {
  const std::string_view stretched[] = {b.password_hash_hex, b.encrypted_private_key_hex, text_of(b.recovery_hash_hex),
                                        text_of(b.recovery_encrypted_private_key_hex),
                                        text_of(b.recovery_phrase_encrypted_hex)};
  bool refused_by_importer = false;
  bool above_cap = false;
  for (std::string_view text : stretched) {
    if (!qeln::check_iteration_limit(text)) refused_by_importer = true;
    if (!qeln::check_iteration_limit(text, kIterationCap)) above_cap = true;
  }
  return refused_by_importer || !above_cap;
}

// The bundle the handler will import, when the body gets that far.
std::optional<qeln::EncryptedProfileBundle> bundle_of(std::string_view body) {
  auto request = qeln::read_request_body<qeln::ProfileImportRequest>(body);
  if (!request) return std::nullopt;
  if (request->bundle) return request->bundle;
  if (!request->bundle_json) return std::nullopt;
  auto parsed = qeln::parse_profile_bundle(*request->bundle_json);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> string_member(const qeln::json::Value& object, std::string_view key) {
  const qeln::json::Value* member = object.find(key);
  const std::string* text = member == nullptr ? nullptr : member->get_if<std::string>();
  if (text == nullptr) return std::nullopt;
  return *text;
}

// The seeds: bundles that import (stretched once, so the fuzzer keeps the
// password and changes everything else), in the current and the older forms,
// as an object and as a text.
constexpr std::string_view kPassword = "fuzz password";

std::string import_body(const qeln::EncryptedProfileBundle& bundle, bool as_text) {
  std::string body = "{\"password\":";
  qeln::json::append_string(body, kPassword);
  if (as_text) {
    body += ",\"bundle_json\":";
    qeln::json::append_string(body, qeln::profile_bundle_to_json_text(bundle));
  } else {
    body += ",\"bundle\":" + qeln::json::to_json(bundle);
  }
  return body + "}";
}

// The older forms: a salted SHA-256 hash and a SHA-256 keystream.
std::string legacy_hash(std::string_view salt, std::string_view secret) {
  return qeln::to_hex(qeln::sha256(std::string(salt) + std::string(secret)));
}
std::string legacy_payload(std::string_view plain, std::string_view secret, std::string_view salt) {
  std::string out(plain);
  for (std::size_t offset = 0, block = 0; offset < out.size(); offset += 32, ++block) {
    std::string input = std::string(secret) + std::string(salt);
    for (std::size_t k = 0; k < 8; ++k) input.push_back(static_cast<char>(block >> (8 * k)));
    const qeln::Hash32 stream = qeln::sha256(input);
    for (std::size_t k = 0; k < 32 && offset + k < out.size(); ++k) out[offset + k] ^= static_cast<char>(stream[k]);
  }
  return qeln::to_hex(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
}

qeln::fuzz::NamedSeeds make_seeds() {
  const qeln::testing::TestWallet wallet = qeln::testing::test_wallet("fuzz-bundle");
  const qeln::Salt salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  qeln::EncryptedProfileBundle b;
  b.username = "fuzz-user";
  b.wallet_address = wallet.address;
  b.public_key = wallet.public_key;
  b.password_salt_hex = qeln::to_hex(salt);
  b.password_hash_hex = qeln::hash_password_pbkdf2(kPassword, salt, 1);
  b.encryption_salt_hex = qeln::to_hex(salt);
  b.encrypted_private_key_hex = qeln::encrypt_profile_secret(wallet.private_key, kPassword, salt, 1);
  b.metadata.exported_at_unix = 1'700'000'000;
  qeln::EncryptedProfileBundle recovery = b;
  recovery.recovery_salt_hex = qeln::to_hex(salt);
  recovery.recovery_hash_hex = qeln::hash_password_pbkdf2("phrase", salt, 2);
  recovery.recovery_encryption_salt_hex = qeln::to_hex(salt);
  recovery.recovery_encrypted_private_key_hex = qeln::encrypt_profile_secret(wallet.private_key, "phrase", salt, 2);
  recovery.recovery_phrase_encryption_salt_hex = qeln::to_hex(salt);
  recovery.recovery_phrase_encrypted_hex = qeln::encrypt_profile_secret("phrase", kPassword, salt, 2);
  qeln::EncryptedProfileBundle legacy = b;
  legacy.password_salt_hex = "00ff";
  legacy.password_hash_hex = legacy_hash("\x00\xff", kPassword);
  legacy.encryption_salt_hex = "abcd";
  legacy.encrypted_private_key_hex = legacy_payload(wallet.private_key, kPassword, "\xab\xcd");
  qeln::EncryptedProfileBundle refused = b;
  refused.encrypted_private_key_hex = "chacha20poly1305-v1$10000001$00$00";
  return {{"current.json", import_body(b, false)},
          {"current_text.json", import_body(b, true)},
          {"recovery.json", import_body(recovery, false)},
          {"legacy.json", import_body(legacy, false)},
          {"refused_count.json", import_body(refused, true)}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qeln::fuzz::write_seeds_if_asked(make_seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = (qeln::fuzz::scratch_dir() / "profile.json").string();
  static const qeln::ProfileOptions options{.kdf_iterations = 1, .report = [](std::string_view) {}};
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto bundle = bundle_of(body);
  if (bundle && !stretching_is_bounded(*bundle)) return 0;

  std::error_code ec;
  std::filesystem::remove(path, ec);
  const std::string reply = qeln::handle_profile_import(path, body, options);
  auto value = qeln::json::parse<qeln::json::Value>(reply);
  require(value && value->kind() == qeln::json::Value::Kind::object);
  if (qeln::json_has_error_key(reply)) {
    require(!std::filesystem::exists(path));
    return 0;
  }
  // Imported: a session was opened for the bundle's profile, whose texts
  // are stored as they came.
  require(bundle.has_value());
  const auto token = string_member(*value, "session_token");
  require(token.has_value());
  require(qeln::lookup_session(*token).has_value());
  qeln::remove_session(*token);
  auto store = qeln::load_profile_store(path);
  require(store && store->profiles.size() == 1);
  const qeln::ProfileRecord& stored = store->profiles.front();
  require(stored.wallet_address == bundle->wallet_address && stored.public_key == bundle->public_key);
  require(stored.password_hash_hex == bundle->password_hash_hex);
  require(stored.encrypted_private_key_hex == bundle->encrypted_private_key_hex);
  require(stored.recovery_phrase_encrypted_hex == bundle->recovery_phrase_encrypted_hex.value_or(""));
  return 0;
}
