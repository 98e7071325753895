// Profile key stretching and the recovery search.
//
// Pbkdf2_210k is one derivation at the count the current forms write; the
// OpensslCli pair runs the same derivation through `openssl kdf` (and the
// same command at one iteration, whose time is process start-up), timed by
// the child's CPU time, so the difference of the two is the command line's
// own PBKDF2 time on this machine. RecoveryLogIn times an unknown phrase against N profiles (the
// worst case: every record is tried); fixtures use 1000 iterations except
// where the name says 210k, and the cost is linear in the count.
//
// SignUp: signup_profile at the current count with its stretchings on a
// runtime's blocking pool (as the node runs them), against one derivation
// and the one-by-one sign-up in the same run: counters signup_ms,
// one_derivation_ms, sequential_ms and ratio = signup / one derivation
// (goal: at most 2).
//
// RecoverySearch/N: an unknown phrase against N profiles at the current
// count, tried at once on the blocking pool and one by one: counters
// parallel_ms, sequential_ms, cores and ratio = parallel / sequential
// (goal: at most 0.2 with 100 profiles on 8 cores).

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ledger/crypto.h"
#include "ledger/hex.h"
#include "profile/custody.h"
#include "profile/login.h"
#include "profile/store.h"
#include "runtime/async.h"
#include "runtime/worker_pool.h"

namespace {

using namespace qeln;

const std::vector<std::uint8_t> kSalt = *hex_decode("000102030405060708090a0b0c0d0e0f");

void Pbkdf2_210k(benchmark::State& state) {
  std::array<std::uint8_t, 32> out{};
  for (auto _ : state) {
    pbkdf2_sha256("pass", kSalt, kKdfIterations, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(Pbkdf2_210k)->Unit(benchmark::kMillisecond);

void openssl_cli(benchmark::State& state, int iterations) {
  const std::string command =
      "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:pass "
      "-kdfopt hexsalt:000102030405060708090a0b0c0d0e0f -kdfopt iter:" +
      std::to_string(iterations) + " PBKDF2 > /dev/null 2>&1";
  // Timed by the child's CPU time, which other load on the machine
  // disturbs far less than wall time.
  auto children_cpu = [] {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  for (auto _ : state) {
    const double before = children_cpu();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("openssl command line not available");
      return;
    }
    state.SetIterationTime(children_cpu() - before);
  }
}
void OpensslCli_Pbkdf2_210k(benchmark::State& state) { openssl_cli(state, 210000); }
void OpensslCli_StartUpOnly(benchmark::State& state) { openssl_cli(state, 1); }
BENCHMARK(OpensslCli_Pbkdf2_210k)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(OpensslCli_StartUpOnly)->Unit(benchmark::kMillisecond)->UseManualTime();

// A profile file of `count` records with current-form phrase hashes at
// `iterations` (the only field the search stretches; the others use one).
std::filesystem::path recovery_fixture(std::size_t count, std::uint32_t iterations) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qeln-bench-profiles-" + std::to_string(count) + "-" + std::to_string(iterations));
  std::filesystem::create_directories(dir);
  const auto path = dir / "profile.json";
  ProfileStore store;
  store.profiles.resize(count);
  WorkerPool pool(usable_cores(), "bench-fixture");
  pool.run(count, [&](std::size_t i) {
    const KeyPair keys = generate_keypair();
    const std::string phrase = "w" + std::to_string(i) + " b c d e f g h i j k l";
    ProfileRecord& r = store.profiles[i];
    r.username = "user" + std::to_string(i);
    r.public_key = keys.public_key;
    r.wallet_address = address_from_public_key(keys.public_key);
    const Salt s1 = new_salt(), s2 = new_salt(), s3 = new_salt(), s4 = new_salt();
    r.password_salt_hex = to_hex(s1);
    r.password_hash_hex = hash_password_pbkdf2("pass", s1, 1);
    r.encryption_salt_hex = to_hex(s2);
    r.encrypted_private_key_hex = encrypt_profile_secret(keys.private_key.view(), "pass", s2, 1);
    r.recovery_salt_hex = to_hex(s3);
    r.recovery_hash_hex = hash_password_pbkdf2(phrase, s3, iterations);
    r.recovery_encryption_salt_hex = to_hex(s4);
    r.recovery_encrypted_private_key_hex = encrypt_profile_secret(keys.private_key.view(), phrase, s4, 1);
  });
  if (!save_profile_store(path, store)) std::abort();
  return path;
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

ProfileOptions one_by_one() {
  ProfileOptions options;
  options.parallel = run_in_order;
  return options;
}

void recovery_search(benchmark::State& state, std::uint32_t iterations) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto path = recovery_fixture(count, iterations);
  for (auto _ : state) {
    auto result = recover_profile_by_phrase(path, "a b c d e f g h i j k l");
    if (result) state.SkipWithError("unexpected match");
  }
  // Seconds per record tried.
  state.counters["per_profile"] = benchmark::Counter(
      static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  std::filesystem::remove_all(path.parent_path());
}
void RecoveryLogIn_1000iter(benchmark::State& state) { recovery_search(state, 1000); }
void RecoveryLogIn_210k(benchmark::State& state) { recovery_search(state, kKdfIterations); }
BENCHMARK(RecoveryLogIn_1000iter)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(RecoveryLogIn_210k)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(3);

void SignUp(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "qeln-bench-signup";
  AsyncRuntime runtime;  // its blocking pool carries the stretchings
  ProfileOptions on_pool;
  on_pool.parallel = blocking_pool_runner();
  double parallel = 0, sequential = 0, one = 0;
  int n = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto path = dir / "profile.json";
    const std::string name = "user" + std::to_string(n++);
    parallel += seconds_of([&] {
      if (!signup_profile(path, name, "password", on_pool)) state.SkipWithError("sign-up failed");
    });
    sequential += seconds_of([&] {
      if (!signup_profile(path, name + "-seq", "password", one_by_one())) state.SkipWithError("sign-up failed");
    });
    one += seconds_of([] {
      std::array<std::uint8_t, 32> out{};
      pbkdf2_sha256("password", kSalt, kKdfIterations, out);
      benchmark::DoNotOptimize(out);
    });
  }
  std::filesystem::remove_all(dir);
  state.counters["signup_ms"] = parallel / n * 1e3;
  state.counters["one_derivation_ms"] = one / n * 1e3;
  state.counters["sequential_ms"] = sequential / n * 1e3;
  state.counters["ratio"] = parallel / one;
}
BENCHMARK(SignUp)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void RecoverySearch(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto path = recovery_fixture(count, kKdfIterations);
  AsyncRuntime runtime;
  ProfileOptions on_pool;
  on_pool.parallel = blocking_pool_runner();
  double parallel = 0, sequential = 0;
  for (auto _ : state) {
    parallel += seconds_of([&] {
      if (recover_profile_by_phrase(path, "a b c d e f g h i j k l", on_pool)) state.SkipWithError("unexpected match");
    });
    sequential += seconds_of([&] {
      if (recover_profile_by_phrase(path, "a b c d e f g h i j k l", one_by_one())) {
        state.SkipWithError("unexpected match");
      }
    });
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["parallel_ms"] = parallel / n * 1e3;
  state.counters["sequential_ms"] = sequential / n * 1e3;
  state.counters["cores"] = usable_cores();
  state.counters["ratio"] = parallel / sequential;
  std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(RecoverySearch)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
