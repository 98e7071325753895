#include "settings/keyring.h"

#include <libsecret/secret.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace qeln::desktop {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kKeyTextBytes = 44;  // base64 of 32 bytes
constexpr const char* kPurpose = "duckdns_token seal key";
constexpr const char* kLabel = "QELN desktop: dynamic DNS token key";

// Set once the keyring has failed to answer: later calls fall back at once
// instead of waiting again on the UI thread.
std::atomic<bool> g_keyring_gave_no_answer{false};

const SecretSchema* token_key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.qeln.desktop.TokenKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "purpose";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

struct Attributes {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  Attributes() { g_hash_table_insert(table, const_cast<char*>("purpose"), const_cast<char*>(kPurpose)); }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

std::string error_text(GError* error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return text;
}

// A service of our own (not libsecret's shared one), so each call's
// connection state lives on the thread that runs it.
SecretService* open_service(GCancellable* cancel, std::string& why) {
  GError* error = nullptr;
  SecretService* service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancel, &error);
  if (service == nullptr) why = error_text(error, "no Secret Service");
  return service;
}

// Runs job on a thread of its own for at most `limit`; then cancels it and
// answers none. The job's result, if it comes later, is dropped (and wiped).
template <class T>
std::optional<T> run_bounded(std::chrono::milliseconds limit, std::function<T(GCancellable*)> job) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> result;
    GCancellable* cancel = g_cancellable_new();
    ~Shared() { g_object_unref(cancel); }
  };
  auto shared = std::make_shared<Shared>();
  std::thread worker;
  try {
    worker = std::thread([shared, job = std::move(job)] {
      std::optional<T> result;
      try {
        result.emplace(job(shared->cancel));
      } catch (...) {
        // Leaves no result: the caller sees no answer.
      }
      std::lock_guard lock(shared->mutex);
      if (result) shared->result = std::move(result);
      shared->done.notify_all();
    });
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread to be had: as if no answer
  }
  std::unique_lock lock(shared->mutex);
  const bool answered = shared->done.wait_for(lock, limit, [&] { return shared->result.has_value(); });
  if (answered) {
    lock.unlock();
    worker.join();
    return std::move(shared->result);
  }
  g_cancellable_cancel(shared->cancel);
  // A cancelled call returns promptly; one that does not is left to end on
  // its own rather than hold the caller.
  const bool ended = shared->done.wait_for(lock, std::chrono::milliseconds(500),
                                           [&] { return shared->result.has_value(); });
  lock.unlock();
  if (ended) {
    worker.join();
  } else {
    worker.detach();
  }
  return std::nullopt;
}

std::optional<Secret> decode_key(const char* text, std::size_t size) {
  if (size != kKeyTextBytes) return std::nullopt;
  Secret decoded = Secret::zeros(kKeyTextBytes / 4 * 3);
  const int n = EVP_DecodeBlock(decoded.bytes().data(), reinterpret_cast<const unsigned char*>(text),
                                static_cast<int>(size));
  if (n != static_cast<int>(decoded.size()) || text[size - 1] != '=' || text[size - 2] == '=') return std::nullopt;
  Secret key = Secret::zeros(kKeyBytes);
  std::memcpy(key.bytes().data(), decoded.bytes().data(), kKeyBytes);
  return key;
}

Secret encode_key(const Secret& key) {
  Secret text = Secret::zeros(kKeyTextBytes + 1);
  EVP_EncodeBlock(text.bytes().data(), key.bytes().data(), static_cast<int>(key.size()));
  Secret out(text.view().substr(0, kKeyTextBytes));
  return out;
}

// Whether any collection of the service is locked (its items, ours among
// them perhaps, are then out of sight); none when that cannot be told.
std::optional<bool> any_collection_locked(SecretService* service, GCancellable* cancel, std::string& why) {
  GError* error = nullptr;
  if (!secret_service_load_collections_sync(service, cancel, &error)) {
    why = error_text(error, "collections could not be listed");
    return std::nullopt;
  }
  GList* collections = secret_service_get_collections(service);
  bool locked = false;
  for (GList* at = collections; at != nullptr; at = at->next) {
    locked |= secret_collection_get_locked(SECRET_COLLECTION(at->data)) != FALSE;
  }
  g_list_free_full(collections, g_object_unref);
  return locked;
}

// Looks without unlocking anything: an unlock would raise a prompt that the
// time limit then takes away again. A key in a locked item, or none seen
// while a collection is locked, is undecided (`locked`); only an unlocked
// keyring without the key answers `absent`.
KeyringKey lookup_now(GCancellable* cancel) {
  KeyringKey out;
  SecretService* service = open_service(cancel, out.why);
  if (service == nullptr) return out;
  Attributes attributes;
  GError* error = nullptr;
  GList* items = secret_service_search_sync(service, token_key_schema(), attributes.table,
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                            cancel, &error);
  if (error != nullptr) {
    g_object_unref(service);
    out.why = error_text(error, "search failed");
    return out;
  }
  bool saw_locked = false;
  for (GList* at = items; at != nullptr && out.answer != KeyringAnswer::found; at = at->next) {
    SecretItem* item = SECRET_ITEM(at->data);
    if (secret_item_get_locked(item)) {
      saw_locked = true;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) {
      // Unlocked, yet its secret did not come: as good as locked.
      saw_locked = true;
      continue;
    }
    gsize size = 0;
    const gchar* text = secret_value_get(value, &size);
    if (auto key = decode_key(text, size)) {
      out.answer = KeyringAnswer::found;
      out.key = std::move(*key);
    }
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  if (out.answer == KeyringAnswer::found) {
    g_object_unref(service);
    return out;
  }
  if (!saw_locked) {
    const std::optional<bool> locked = any_collection_locked(service, cancel, out.why);
    if (!locked) {
      g_object_unref(service);
      return out;  // no_answer, with why
    }
    saw_locked = *locked;
  }
  g_object_unref(service);
  if (saw_locked) {
    out.answer = KeyringAnswer::locked;
    out.why = "the keyring is locked";
    return out;
  }
  // Nothing of ours, or only a value that is no key of ours (sealing
  // stores a fresh one over it).
  out.answer = KeyringAnswer::absent;
  return out;
}

}  // namespace

KeyringKey keyring_lookup_token_key(std::chrono::milliseconds limit) {
  if (g_keyring_gave_no_answer.load()) return KeyringKey{KeyringAnswer::no_answer, {}, "keyring did not answer before"};
  auto answer = run_bounded<KeyringKey>(limit, lookup_now);
  if (!answer) {
    g_keyring_gave_no_answer.store(true);
    return KeyringKey{KeyringAnswer::no_answer, {}, "keyring did not answer in time"};
  }
  if (answer->answer == KeyringAnswer::no_answer) g_keyring_gave_no_answer.store(true);
  return std::move(*answer);
}

Status keyring_store_token_key(const Secret& key, std::chrono::milliseconds limit) {
  if (g_keyring_gave_no_answer.load()) return std::unexpected(std::string("keyring did not answer before"));
  auto text = std::make_shared<Secret>(encode_key(key));
  auto stored = run_bounded<Status>(limit, [text](GCancellable* cancel) -> Status {
    std::string why;
    SecretService* service = open_service(cancel, why);
    if (service == nullptr) return std::unexpected(why);
    SecretValue* value = secret_value_new(text->view().data(), static_cast<gssize>(text->size()), "text/plain");
    Attributes attributes;
    GError* error = nullptr;
    const gboolean ok = secret_service_store_sync(service, token_key_schema(), attributes.table,
                                                  SECRET_COLLECTION_DEFAULT, kLabel, value, cancel, &error);
    secret_value_unref(value);
    g_object_unref(service);
    if (!ok) return std::unexpected(error_text(error, "store failed"));
    return {};
  });
  if (!stored || !*stored) g_keyring_gave_no_answer.store(true);
  if (!stored) return std::unexpected(std::string("keyring did not answer in time"));
  return *stored;
}

}  // namespace qeln::desktop
