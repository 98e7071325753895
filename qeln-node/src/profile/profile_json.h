#pragma once
// JSON forms of the profile file and of profile bundles (read by member name
// or as an array of the values in member order; written in member order).
// Include this where one of these records is read or written as JSON,
// e.g. a request record that carries a bundle.

#include "ledger/json_record.h"
#include "profile/bundle.h"
#include "profile/store.h"

namespace qeln {

// The recovery fields may be missing (read as ""); null is refused.
constexpr auto describe(json::Tag<ProfileRecord>) {
  using R = ProfileRecord;
  return json::record<R>(
      "ProfileRecord", json::field("username", &R::username),
      json::field("wallet_address", &R::wallet_address), json::field("public_key", &R::public_key),
      json::field("password_salt_hex", &R::password_salt_hex),
      json::field("password_hash_hex", &R::password_hash_hex),
      json::field("encryption_salt_hex", &R::encryption_salt_hex),
      json::field("encrypted_private_key_hex", &R::encrypted_private_key_hex),
      json::field("recovery_salt_hex", &R::recovery_salt_hex, json::defaulted),
      json::field("recovery_hash_hex", &R::recovery_hash_hex, json::defaulted),
      json::field("recovery_encryption_salt_hex", &R::recovery_encryption_salt_hex, json::defaulted),
      json::field("recovery_encrypted_private_key_hex", &R::recovery_encrypted_private_key_hex,
                  json::defaulted),
      json::field("recovery_phrase_encryption_salt_hex", &R::recovery_phrase_encryption_salt_hex,
                  json::defaulted),
      json::field("recovery_phrase_encrypted_hex", &R::recovery_phrase_encrypted_hex, json::defaulted));
}

constexpr auto describe(json::Tag<ProfileStore>) {
  return json::record<ProfileStore>("ProfileStore", json::field("profiles", &ProfileStore::profiles));
}

constexpr auto describe(json::Tag<ProfileBundleMetadata>) {
  using M = ProfileBundleMetadata;
  return json::record<M>("ProfileBundleMetadata", json::field("bundle_version", &M::bundle_version),
                         json::field("exported_at_unix", &M::exported_at_unix));
}

// Optional members may be missing or null; absent ones are left out when
// written. In the array form all fourteen values are required.
constexpr auto describe(json::Tag<EncryptedProfileBundle>) {
  using B = EncryptedProfileBundle;
  constexpr unsigned opt = json::omit_empty;
  return json::record<B>(
      "EncryptedProfileBundle", json::field("username", &B::username),
      json::field("wallet_address", &B::wallet_address), json::field("public_key", &B::public_key),
      json::field("password_salt_hex", &B::password_salt_hex),
      json::field("password_hash_hex", &B::password_hash_hex),
      json::field("encryption_salt_hex", &B::encryption_salt_hex),
      json::field("encrypted_private_key_hex", &B::encrypted_private_key_hex),
      json::field("recovery_salt_hex", &B::recovery_salt_hex, opt),
      json::field("recovery_hash_hex", &B::recovery_hash_hex, opt),
      json::field("recovery_encryption_salt_hex", &B::recovery_encryption_salt_hex, opt),
      json::field("recovery_encrypted_private_key_hex", &B::recovery_encrypted_private_key_hex, opt),
      json::field("recovery_phrase_encryption_salt_hex", &B::recovery_phrase_encryption_salt_hex, opt),
      json::field("recovery_phrase_encrypted_hex", &B::recovery_phrase_encrypted_hex, opt),
      json::field("metadata", &B::metadata));
}

}  // namespace qeln
