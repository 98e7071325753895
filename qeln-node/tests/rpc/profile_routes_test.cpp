// Profile bodies and routes: the body reader's rules and messages, sessions
// opened and ended, the replies' shapes, and the log-in throttle's counting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "../profile/profile_fixture.h"
#include "ledger/crypto.h"
#include "ledger/json.h"
#include "profile/login.h"
#include "rpc/profile_bodies.h"
#include "rpc/keypair_routes.h"
#include "rpc/profile_routes.h"
#include "rpc/sessions.h"
#include "reply_json.h"
#include "rpc_test_support.h"

namespace qeln {
namespace {

using testing::parsed;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string member(const std::string& reply, std::string_view key) {
  const json::Value v = parsed(reply);
  const json::Value* m = v.find(key);
  return m && m->get_if<std::string>() ? *m->get_if<std::string>() : std::string("<none>");
}
// Works on the raw text because a parsed object need not keep the order of its members. It finds
// names at whatever depth they stand, and just those made of small letters and underscores.
std::vector<std::string> keys_of(const std::string& reply) {
  // Member order as written.
  std::vector<std::string> keys;
  // The pattern itself contains a closing parenthesis followed by a quotation mark, which would
  // end a plain raw string; the "re" delimiter prevents that. The iterator below keeps a pointer
  // to the expression, so it has to be a named object.
  const std::regex key(R"re("([a-z_]+)":)re");
  for (auto it = std::sregex_iterator(reply.begin(), reply.end(), key); it != std::sregex_iterator(); ++it) {
    // Group 1 is the name without its quotation marks and colon.
    keys.push_back((*it)[1]);
  }
  return keys;
}
http::request_header<> with_session(std::string_view token) {
  http::request_header<> h;
  h.set("x-qeln-session", std::string(token));
  return h;
}

// The messages are pinned with their positions, counted from 1. In {"username":"alice"} the
// closing brace is character 20, and that is where the missing password is reported. A wrong value
// is reported at its last character, so the null that fills columns 13 to 16 gives 16. Extra text
// after the value is reported where it starts.
TEST(ProfileBodies, ReaderRulesAndMessages) {
  const struct {
    std::string body;
    std::string error;  // "" : reads
  } login_cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"username":"alice"})", "missing field `password` at line 1 column 20"},
      {R"({"username":"a","username":"b","password":"p"})", "duplicate field `username` at line 1 column 27"},
      {R"({"username":null,"password":"p"})", "invalid type: unit value, expected a string at line 1 column 16"},
      // A bare text as the body may be the password: named, never quoted.
      {R"("hunter2")", "invalid type: a string, expected struct ProfileLoginRequest at line 1 column 9"},
      // Nor a bare key whose first characters are digits.
      {"12ab34cd", "invalid number at line 1 column 3"},
      {R"({"username":"a","password":5})", "invalid type: integer `5`, expected a string at line 1 column 28"},
      {R"({"username":"a","password":"p","extra":1e400,"more":"\udc00"})", ""},
      {R"(["alice"])", "invalid length 1, expected struct ProfileLoginRequest with 2 elements at line 1 column 9"},
      {R"(["alice","pw","x"])", "trailing characters at line 1 column 15"},
      {R"({"username":"a","password":"p"} {})", "trailing characters at line 1 column 33"},
      {R"({"username":"a","password":"p","extra":[1,{"x":null}]})", ""},
      {"[\"alice\",\"pw\"]\r\n", ""},
  };
  // Unknown members are skipped without converting their values, so a number too large for a
  // double and a lone surrogate pass when they belong to "more" or "extra". The array form takes
  // the fields by position and needs the exact count.
  for (const auto& c : login_cases) {
    const auto r = read_request_body<ProfileLoginRequest>(c.body);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.body;
  }
  // By position: the first element is the user name, the second the password.
  const auto array = read_request_body<ProfileLoginRequest>(R"(["alice","pw"])");
  EXPECT_EQ(array->username, "alice");
  EXPECT_EQ(array->password, "pw");

  // For an optional field null means the same as leaving it out, whereas null for a required text
  // is an error, as in the log-in cases above.
  const auto recovery = read_request_body<ProfileRecoveryLoginRequest>(
      R"({"recovery_phrase":"a b","username":null,"password":null})");
  ASSERT_TRUE(recovery);
  EXPECT_FALSE(recovery->username);
  EXPECT_FALSE(recovery->password);
  EXPECT_TRUE(read_request_body<ProfileRecoveryLoginRequest>(R"(["a b"])"));  // optional ones left off
  // With one field the message says "1 element", in the singular.
  EXPECT_EQ(read_request_body<ProfileExportKeyRequest>("[]").error(),
            "invalid length 0, expected struct ProfileExportKeyRequest with 1 element at line 1 column 2");
  const auto import = read_request_body<ProfileImportRequest>(R"({"password":"p","bundle":null,"bundle_json":null})");
  ASSERT_TRUE(import);
  EXPECT_FALSE(import->bundle);
  EXPECT_FALSE(import->bundle_json);
  // Once the bundle is an object it is read in full, and the first field it lacks is named. The
  // position is left open here by matching just the start.
  EXPECT_THAT(read_request_body<ProfileImportRequest>(R"({"password":"p","bundle":{"username":"x"}})").error(),
              StartsWith("missing field `wallet_address`"));
  // The brackets sit in an unknown member and are not closed. The depth limit has to apply to
  // skipped values too and stop the reader before it gets to the end of the text, which would give
  // an EOF message instead.
  std::string deep(200, '[');
  EXPECT_THAT(read_request_body<ProfileSignupRequest>(R"({"username":"a","password":"b","x":)" + deep).error(),
              StartsWith("recursion limit exceeded"));

  // Reader messages may quote the body; the reply stays valid JSON.
  EXPECT_EQ(invalid_json_body("invalid type: string \"a\\\", expected"),
            R"({"error":"invalid json: invalid type: string \"a\\\", expected"})");
}

class ProfileRoutes : public testing::ProfileTest {
 protected:
  std::string path() const { return path_.string(); }
  // The texts go into the JSON as they are, so a name with a quotation mark or a backslash must be
  // passed already escaped. The doubled braces are fmt's way of writing single ones.
  std::string signup(std::string_view username, std::string_view password) {
    return handle_profile_signup(path(), fmt::format(R"({{"username":"{}","password":"{}"}})", username, password),
                                 options_);
  }
  std::string login(std::string_view username, std::string_view password) {
    return handle_profile_login(path(), fmt::format(R"({{"username":"{}","password":"{}"}})", username, password),
                                options_);
  }
};

// Blanks around a name are trimmed at sign-up and at log-in, so "  alice  " and " alice" are one
// profile. The recovery phrase appears in the sign-up reply and not in that of the log-in.
TEST_F(ProfileRoutes, SignupOpensASessionAndLogInsOpenMore) {
  const std::string reply = signup("  alice  ", "pass1234");
  EXPECT_EQ(keys_of(reply),
            (std::vector<std::string>{"status", "session_token", "username", "wallet_address", "public_key",
                                      "recovery_phrase"}));
  EXPECT_EQ(member(reply, "status"), "ok");
  EXPECT_EQ(member(reply, "username"), "alice");
  const std::string token = member(reply, "session_token");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
  // One word and eleven more, each after a single blank: twelve in all.
  EXPECT_TRUE(std::regex_match(member(reply, "recovery_phrase"), std::regex("[a-z]+( [a-z]+){11}")));
  const auto session = lookup_session(token);
  ASSERT_TRUE(session);
  // The reply and the session must agree on the address, since later requests carry the token
  // alone.
  EXPECT_EQ(session->wallet_address, member(reply, "wallet_address"));
  EXPECT_EQ(signup("alice", "pass1234"), "{\"error\":\"username already registered\"}");

  EXPECT_EQ(login("alice", "wrong-pass"), "{\"error\":\"invalid password\"}");
  const std::string again = login(" alice", "pass1234");
  EXPECT_EQ(keys_of(again),
            (std::vector<std::string>{"status", "session_token", "username", "wallet_address", "public_key"}));
  EXPECT_NE(member(again, "session_token"), token);
  EXPECT_TRUE(lookup_session(token)) << "an earlier session stays open";

  EXPECT_EQ(handle_profile_status(with_session(token)),
            fmt::format(R"({{"logged_in":true,"username":"alice","wallet_address":"{}","public_key":"{}"}})",
                        session->wallet_address, session->public_key));
  // Logging out has no failing case: the blanks around the token are trimmed, and a token already
  // ended or a missing header gets the same answer.
  EXPECT_EQ(handle_profile_logout(with_session(" " + token + " ")), "{\"status\":\"ok\"}");
  EXPECT_EQ(handle_profile_logout(with_session(token)), "{\"status\":\"ok\"}");
  EXPECT_EQ(handle_profile_logout({}), "{\"status\":\"ok\"}");
  EXPECT_EQ(handle_profile_status(with_session(token)),
            R"({"logged_in":false,"username":null,"wallet_address":null,"public_key":null})");
  // The lookup of the ended token gives no session, and the handler must refuse that even though
  // the password is right.
  EXPECT_EQ(handle_profile_export_key(path(), lookup_session(token), R"({"password":"pass1234"})", options_),
            "{\"error\":\"profile session required\"}");
  remove_session(member(again, "session_token"));
}

// The phrase alone opens the profile. A user name sent with it must match without regard to case,
// and a blank name or an empty password counts as not given.
TEST_F(ProfileRoutes, RecoveryLogInChecksPhraseThenNameThenPassword) {
  const std::string phrase = member(signup("alice", "pass1234"), "recovery_phrase");
  // The extra members are put straight after the phrase, so each argument starts with its own
  // comma.
  const auto recover = [&](std::string fields) {
    return handle_profile_recovery_login(path(), fmt::format(R"({{"recovery_phrase":"{}"{}}})", phrase, fields),
                                         options_);
  };
  const std::string mismatch =
      R"({"error":"profile username mismatch","message":"Recovery phrase mevcut profille eslesiyor. Farkli bir local label icin Private Key login kullanin."})";
  EXPECT_EQ(member(recover(R"(,"username":"ALICE")"), "username"), "alice");
  EXPECT_EQ(recover(R"(,"username":"bob")"), mismatch);
  EXPECT_EQ(member(recover(R"(,"username":"   ","password":"")"), "status"), "ok");
  // The password is checked for its length alone: "abc" is too short, while "abcd" is accepted
  // although it is not the profile's password.
  EXPECT_EQ(recover(R"(,"password":"abc")"), "{\"error\":\"password must be at least 4 characters\"}");
  EXPECT_EQ(member(recover(R"(,"password":"abcd")"), "status"), "ok");
  EXPECT_EQ(member(login("alice", "pass1234"), "status"), "ok") << "the stored password is unchanged";

  // Twelve words that belong to no profile here, sent with a password that is too short. The
  // answer is about the phrase, which shows that the phrase is looked up before the password is
  // checked.
  const std::string other = "able acid aged also area army away baby back bank base bath";
  EXPECT_EQ(handle_profile_recovery_login(
                path(), fmt::format(R"({{"recovery_phrase":"{}","password":"abc"}})", other), options_),
            R"({"error":"recovery phrase not recognized","message":"Bu recovery phrase bu node profilinde bulunamadi. Private Key login ile geri yukleme yapabilirsiniz."})");
  EXPECT_EQ(handle_profile_recovery_login(path(), R"({"recovery_phrase":"one two"})", options_),
            "{\"error\":\"recovery phrase must contain 12 words\"}");
}

// The first log-in with an unknown key makes the profile and shows its recovery phrase; the second
// finds the profile and has no phrase to show. Both replies list their members alphabetically,
// unlike those of sign-up and log-in.
TEST_F(ProfileRoutes, PrivateKeyLogInCreatesOnceAndSortsItsMembers) {
  const KeyPair keys = generate_keypair();
  const std::string body =
      fmt::format(R"({{"private_key":"{}","username":"keyed","password":"pass1234"}})", keys.private_key.view());
  const std::string first = handle_profile_private_key_login(path(), body, options_);
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"public_key", "recovery_phrase", "session_token", "status",
                                                      "username", "wallet_address"}));
  EXPECT_EQ(member(first, "public_key"), keys.public_key);
  const std::string second = handle_profile_private_key_login(path(), body, options_);
  EXPECT_EQ(keys_of(second),
            (std::vector<std::string>{"public_key", "session_token", "status", "username", "wallet_address"}));
  // "zz" is not hexadecimal. The reason after the colon is left open; just the reply's beginning
  // is fixed.
  EXPECT_THAT(handle_profile_private_key_login(path(), R"({"private_key":"zz"})", options_),
              StartsWith("{\"error\":\"private key invalid: "));
}

// The session replies byte for byte: compact, in their member order, every
// text escaped (a user name may hold a quotation mark or a backslash).
TEST_F(ProfileRoutes, SessionRepliesAreExactAndEscaped) {
  // The raw string is the JSON spelling, with escapes, of the five characters q"b\s. The session
  // holds those five, and the reply has to spell them with escapes again.
  const std::string up = signup(R"(q\"b\\s)", "pass1234");
  const std::string token = member(up, "session_token");
  const auto session = lookup_session(token);
  ASSERT_TRUE(session) << up;
  EXPECT_EQ(session->username, "q\"b\\s");
  // The token, the keys and the phrase differ from run to run, so they are taken from the reply or
  // the session and put back in. What is compared exactly is the order, the spacing and the
  // escaping.
  EXPECT_EQ(up, fmt::format(R"({{"status":"ok","session_token":"{}","username":"q\"b\\s","wallet_address":"{}",)"
                            R"("public_key":"{}","recovery_phrase":"{}"}})",
                            token, session->wallet_address, session->public_key, member(up, "recovery_phrase")));
  const std::string in = login(R"(q\"b\\s)", "pass1234");
  EXPECT_EQ(in, fmt::format(R"({{"status":"ok","session_token":"{}","username":"q\"b\\s","wallet_address":"{}",)"
                            R"("public_key":"{}"}})",
                            member(in, "session_token"), session->wallet_address, session->public_key));

  const KeyPair keys = generate_keypair();
  const std::string keyed = handle_profile_private_key_login(
      path(), fmt::format(R"({{"private_key":"{}","username":"k\"y","password":"pass1234"}})", keys.private_key.view()),
      options_);
  // The same check for the reply with sorted members, which goes out in a different order from the
  // two above. The address is worked out again from the public key instead of being read from the
  // reply.
  EXPECT_EQ(keyed, fmt::format(R"({{"public_key":"{}","recovery_phrase":"{}","session_token":"{}","status":"ok",)"
                               R"("username":"k\"y","wallet_address":"{}"}})",
                               keys.public_key, member(keyed, "recovery_phrase"), member(keyed, "session_token"),
                               address_from_public_key(keys.public_key)));
  for (const std::string& reply : {up, in, keyed}) remove_session(member(reply, "session_token"));
}

// The line breaks and the two-blank indent are part of the reply's form, so it is matched as text.
// The three groups then prove that the values belong together: the public key follows from the
// private one, and the address from the public key.
TEST(KeyPairRoute, ReplyIsTheMultiLineForm) {
  const std::string reply = handle_create_wallet();
  // The matches refer to the characters of reply, so that string has to stay alive and unchanged
  // while m is used.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(reply, m,
                               std::regex("\\{\n  \"private_key\":\"([0-9a-f]{64})\",\n  \"public_key\":\"(0[23][0-9a-f]{64})\","
                                          "\n  \"address\":\"(tqeln1[0-9a-z]{38})\"\n\\}")))
      << reply;
  EXPECT_EQ(public_key_from_private_key(m[1].str()), Result<std::string>(m[2].str()));
  EXPECT_EQ(address_from_public_key(m[2].str()), m[3].str());
}

// The order of checks is session, then body, then password. The private key is handed out just in
// reply to the right password, and the stored file must not contain it in plain form.
TEST_F(ProfileRoutes, ExportsAskForThePasswordAndKeepTheKeyOutOfTheFile) {
  const std::string reply = signup("alice", "pass1234");
  const auto session = lookup_session(member(reply, "session_token"));
  // The first two bodies cannot be read as JSON requests at all, so getting the session error for
  // them shows that the session is checked before the body.
  for (const auto& export_reply :
       {handle_profile_export(path(), std::nullopt, "{", options_),
        handle_profile_export_key(path(), std::nullopt, "", options_),
        handle_profile_export_recovery(path(), std::nullopt, "{}"),
        handle_profile_change_password(path(), std::nullopt, "{}", options_)}) {
    EXPECT_EQ(export_reply, "{\"error\":\"profile session required\"}");
  }
  EXPECT_EQ(handle_profile_export_key(path(), session, R"({"password":"nope1234"})", options_),
            "{\"error\":\"invalid password\"}");
  // Column 2 is the closing brace of the empty object.
  EXPECT_EQ(handle_profile_export_key(path(), session, "{}", options_),
            "{\"error\":\"invalid json: missing field `password` at line 1 column 2\"}");
  const std::string key = handle_profile_export_key(path(), session, R"({"password":"pass1234"})", options_);
  EXPECT_EQ(key, "{\"status\":\"ok\",\"private_key\":\"" + std::string(session->private_key.view()) + "\"}");
  EXPECT_THAT(file_text(), ::testing::Not(HasSubstr(std::string(session->private_key.view()))));

  // This reply says "success":true and has no "status", unlike the key export above, so a client
  // cannot test both in the same way.
  EXPECT_EQ(handle_profile_export_recovery(path(), session, R"({"password":"pass1234"})"),
            "{\"recovery_phrase\":\"" + member(reply, "recovery_phrase") + "\",\"success\":true}");
  // Emptying the stored phrase plays a profile that was saved without one. The session is still
  // open and the password right, so the answer depends on the record as it is read again from the
  // file.
  auto store = stored();
  store.profiles[0].recovery_phrase_encrypted_hex.clear();
  store_records(store);
  EXPECT_EQ(handle_profile_export_recovery(path(), session, R"({"password":"pass1234"})"),
            R"({"error":"recovery phrase not available","message":"Bu eski profil icin recovery phrase olusturulmamis. Private key export ile yedek alabilirsiniz."})");
  remove_session(session->session_token.view());
}

// The session that makes the change is kept, the profile's other session ends, and another
// profile's session is not touched. Logging in as "ALICE" opens the same profile as "alice", so
// that session has to end too.
TEST_F(ProfileRoutes, PasswordChangeEndsTheProfilesOtherSessions) {
  const std::string mine = member(signup("alice", "pass1234"), "session_token");
  const std::string other = member(login("ALICE", "pass1234"), "session_token");
  const std::string stranger = member(signup("bob", "pass1234"), "session_token");
  const std::string body = R"({"old_password":"pass1234","new_password":"newpass99"})";
  EXPECT_EQ(handle_profile_change_password(path(), lookup_session(mine), body, options_), "{\"status\":\"ok\"}");
  EXPECT_TRUE(lookup_session(mine));
  EXPECT_FALSE(lookup_session(other));
  EXPECT_TRUE(lookup_session(stranger));
  EXPECT_EQ(login("alice", "pass1234"), "{\"error\":\"invalid password\"}");
  EXPECT_EQ(member(login("alice", "newpass99"), "status"), "ok");
  // The same body a second time: its old password is no longer the profile's, so the change is
  // refused.
  EXPECT_EQ(handle_profile_change_password(path(), lookup_session(mine), body, options_),
            "{\"error\":\"invalid password\"}");
  remove_session(mine);
  remove_session(stranger);
}

TEST_F(ProfileRoutes, LogInsRacingAPasswordChangeKeepNoSession) {
  // Stored hashes slow enough that a log-in is still checking the old
  // password when the change is saved.
  ProfileOptions slow = options_;
  // Just the sign-up uses the slow options. The racer logs in with the usual ones, so its checks
  // are slow because of what was stored with the hash.
  slow.kdf_iterations = 50000;
  const std::string mine = member(
      handle_profile_signup(path(), R"({"username":"alice","password":"pass1234"})", slow), "session_token");
  std::atomic<bool> changed{false};
  // Lets the main thread wait until at least one session of the old password is open; without that
  // the change might find nothing to end and the test would prove little.
  std::atomic<bool> one_opened{false};
  std::vector<std::string> opened;  // the racer's own until it is joined
  std::thread racer([&] {
    // Old-password log-ins back to back, until one started after the change.
    for (bool after = false; !after;) {
      // Read before the log-in starts, not after it. When it is true, the log-in below began after
      // the change was saved, so the loop ends with one attempt that must be refused.
      after = changed.load();
      const std::string token = member(login("alice", "pass1234"), "session_token");
      if (token != "<none>") {
        opened.push_back(token);
        one_opened = true;
      }
    }
  });
  while (!one_opened) std::this_thread::yield();
  // EXPECT and not ASSERT: leaving the test here would destroy a thread that has not been joined,
  // which ends the whole program.
  EXPECT_EQ(handle_profile_change_password(path(), lookup_session(mine),
                                           R"({"old_password":"pass1234","new_password":"newpass99"})", options_),
            "{\"status\":\"ok\"}");
  // Set after the change has returned, whether it worked or not, so the racer's loop ends in both
  // cases.
  changed = true;
  racer.join();
  // These sessions were opened before the change or while it ran. A log-in that had checked the
  // old password before the save must not leave its session behind, whichever of the two finished
  // first.
  for (const std::string& token : opened) {
    EXPECT_FALSE(lookup_session(token)) << "a session of the old password outlived the change";
    remove_session(token);
  }
  EXPECT_TRUE(lookup_session(mine));
  const std::string fresh = member(login("alice", "newpass99"), "session_token");
  EXPECT_TRUE(lookup_session(fresh)) << "a log-in with the new password opens a session";
  remove_session(fresh);
  remove_session(mine);
}

// The session table's time in the next test. It stands still unless the test moves it, so no
// session ends as idle just because the machine is slow.
SessionClock::time_point g_session_now = SessionClock::now();
// A plain function, since it is handed over by its address and can capture nothing; the time
// therefore lives in a variable outside the test.
SessionClock::time_point session_test_now() { return g_session_now; }

// A sign-up takes its session's place before its keys are stretched: a
// log-in of another profile meanwhile finds the table full, and the
// sign-up's reply then carries its session and its recovery phrase, never
// a profile made without them.
TEST_F(ProfileRoutes, ASignUpHoldsItsSessionsPlaceWhileItsKeysAreStretched) {
  // Whatever earlier tests left open ends as idle.
  set_session_clock(&session_test_now);
  // With a limit of one second and the clock moved on by two, whatever is still open counts as
  // idle. The lookup of a token nobody holds is made for its effect on the table, not for its
  // result.
  set_session_limits(SessionLimits{.session_idle_timeout_seconds = 1});
  g_session_now += std::chrono::seconds(2);
  lookup_session("none");
  // Room for exactly two. Carol's sign-up session is removed at once, so she has a profile but no
  // place; bob holds one place, and alice's sign-up is to take the other.
  set_session_limits(SessionLimits{.max_sessions = 2, .session_idle_timeout_seconds = 0});
  remove_session(member(signup("carol", "pass1234"), "session_token"));
  const std::string bob = member(signup("bob", "pass1234"), "session_token");
  ASSERT_TRUE(lookup_session(bob));

  std::mutex mutex;
  std::condition_variable changed;
  bool stretching = false;
  bool go_on = false;
  ProfileOptions held = options_;
  // Takes over running the key stretching. The first call reports that stretching has begun and
  // waits for go_on, then does the jobs one after another on the sign-up's own thread. The lock is
  // released before the jobs run, and later calls pass straight through because go_on stays true.
  held.parallel = [&](std::size_t count, const std::function<void(std::size_t)>& job) {
    {
      std::unique_lock lock(mutex);
      stretching = true;
      changed.notify_all();
      // The condition is checked under the lock, so a wake-up without cause or a go_on set
      // beforehand does no harm.
      changed.wait(lock, [&] { return go_on; });
    }
    for (std::size_t i = 0; i < count; ++i) job(i);
  };
  // Written by the sign-up's thread and read after the join, which is why it needs no lock.
  std::string reply;
  std::thread signing_up(
      [&] { reply = handle_profile_signup(path(), R"({"username":"alice","password":"pass1234"})", held); });
  {
    std::unique_lock lock(mutex);
    // Past this point the sign-up has begun stretching, so its place must already be taken.
    changed.wait(lock, [&] { return stretching; });
  }
  // Uses the usual options and not the held ones: through those it could wait for go_on, which is
  // set after it returns. The reply is checked after the join, so nothing leaves the test while
  // the thread runs.
  const std::string carol = login("carol", "pass1234");
  {
    std::lock_guard lock(mutex);
    // Set under the same lock as the waiting side uses, so the notification cannot fall between
    // that side's check and its sleep.
    go_on = true;
  }
  changed.notify_all();
  signing_up.join();

  // One session is open, bob's, and the limit is two. The refusal therefore shows that the
  // unfinished sign-up counts as the second.
  EXPECT_EQ(carol, "{\"error\":\"too many active sessions\"}");
  EXPECT_TRUE(lookup_session(member(reply, "session_token"))) << reply;
  EXPECT_TRUE(std::regex_match(member(reply, "recovery_phrase"), std::regex("[a-z]+( [a-z]+){11}"))) << reply;
  EXPECT_TRUE(lookup_session(bob));
  remove_session(bob);
  remove_session(member(reply, "session_token"));
  // The limits and the clock belong to the process, so they are put back for the tests that
  // follow.
  set_session_limits(SessionLimits{});
  set_session_clock(nullptr);
}

// The export gives the bundle twice, as an object and as indented text, and import takes either
// one. The wallet address must come out the same on the other node.
TEST_F(ProfileRoutes, ExportedBundleImportsOnAnotherNodeAsObjectOrText) {
  const auto session = lookup_session(member(signup("alice", "pass1234"), "session_token"));
  const std::string exported = handle_profile_export(path(), session, R"({"password":"pass1234"})", options_);
  EXPECT_EQ(keys_of(exported).front(), "bundle");
  const json::Value v = parsed(exported);
  EXPECT_EQ(*v.find("status")->get_if<std::string>(), "ok");
  const std::string bundle_object = json::to_json(*v.find("bundle"));
  const std::string bundle_text = *v.find("bundle_json")->get_if<std::string>();
  EXPECT_NE(bundle_text.find("\n  \"username\": \"alice\""), std::string::npos) << bundle_text;

  // A file name of its own plays another node: no profile is stored under it until an import
  // succeeds.
  const auto other_node = [&](std::string_view name) { return (dir_ / name).string(); };
  std::string text_field;
  // Writes the text as a JSON string, with its quotation marks and escapes, which is why the body
  // below adds none around it.
  json::append_string(text_field, bundle_text);
  const std::string by_text = handle_profile_import(
      other_node("a.json"), R"({"password":"pass1234","bundle_json":)" + text_field + "}", options_);
  EXPECT_EQ(keys_of(by_text),
            (std::vector<std::string>{"status", "session_token", "username", "wallet_address", "public_key"}));
  EXPECT_EQ(member(by_text, "wallet_address"), session->wallet_address);
  // The text form cannot be read here, and the import still works: when both are sent the object
  // is used and the text is not looked at.
  const std::string by_object = handle_profile_import(
      other_node("b.json"), R"({"password":"pass1234","bundle_json":"{oops","bundle":)" + bundle_object + "}", options_);
  EXPECT_EQ(member(by_object, "username"), "alice");
  EXPECT_THAT(handle_profile_import(other_node("b.json"), R"({"password":"pass1234","bundle":)" + bundle_object + "}",
                                    options_),
              StartsWith("{\"error\":"));  // already registered there

  // Null for both is the same as sending neither, and the request itself reads without error, so
  // the complaint comes from the handler.
  EXPECT_EQ(handle_profile_import(other_node("c.json"), R"({"password":"p","bundle":null,"bundle_json":null})",
                                  options_),
            "{\"error\":\"bundle is required\"}");
  // The text is an array, whose first element stands for the bundle's first field; that field is a
  // text, hence the complaint about the integer.
  EXPECT_THAT(handle_profile_import(other_node("c.json"), R"({"password":"p","bundle_json":"[1]"})", options_),
              StartsWith("{\"error\":\"bundle parse failed: invalid type: integer `1`"));
  // The bundle is valid but does not open with this password.
  EXPECT_EQ(handle_profile_import(other_node("c.json"), R"({"password":"wrong-pass","bundle":)" + bundle_object + "}",
                                  options_),
            "{\"error\":\"invalid password\"}");
  // Three imports to this file failed, and none of them may leave a store behind.
  EXPECT_FALSE(std::filesystem::exists(other_node("c.json")));
  remove_session(session->session_token.view());
}

// Failures count per address and per profile tried; a success clears only
// the count of the profile it opened.
class ProfileThrottle : public testing::ProfileTest {
 protected:
  // Goes through the whole pipeline and not straight to the handler, because the throttle sits in
  // the guard and the after step. No route table is passed, so the program's own handlers answer,
  // and the address is what the throttle counts by.
  RpcResponse login(std::string address, std::string_view username, std::string_view password) {
    RpcRequestContext ctx = testing::make_context(std::move(address));
    ctx.profile_path = path_.string();
    std::vector<RpcRequest> one;
    one.push_back(testing::make_request(http::verb::post, "/api/profile/login", {{"Content-Type", "application/json"}},
                                        fmt::format(R"({{"username":"{}","password":"{}"}})", username, password)));
    // One request gives one response, which is moved out of the vector.
    return std::move(testing::serve_all(one, ctx).front());
  }
  // The throttle's tables are the process's: each test has profiles of its own.
  void profiles(std::string_view victim, std::string_view attacker) {
    // An ASSERT here leaves just this helper and not the test that called it; it needs a function
    // that returns void.
    ASSERT_TRUE(signup_profile(path_.string(), victim, "victim-pass", options_));
    ASSERT_TRUE(signup_profile(path_.string(), attacker, "attacker-pass", options_));
  }
};

// Five wrong guesses come from five addresses, one from each, so no address is near its limit and
// just the profile's own count reaches five. The right password from a sixth address is then
// refused as well.
TEST_F(ProfileThrottle, FailuresFromManyAddressesLockTheProfileTheyAimAt) {
  profiles("dave", "eve");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(member(login(fmt::format("10.60.0.{}", i), "dave", "guess").body(), "error"), "invalid password") << i;
  }
  // Locked for every address, before any key is stretched; others are not.
  const RpcResponse refused = login("10.60.0.99", " DAVE ", "victim-pass");
  EXPECT_EQ(refused.result(), http::status::too_many_requests);
  EXPECT_EQ(refused.body(), "{\"error\":\"login temporarily throttled\"}");
  EXPECT_EQ(testing::header_of(refused, http::field::cache_control), "no-store");
  // The address refused a moment ago gets in to another profile, so the lock lies on the profile
  // and not on the address.
  EXPECT_EQ(member(login("10.60.0.99", "eve", "attacker-pass").body(), "username"), "eve");
}

TEST_F(ProfileThrottle, ASuccessClearsOnlyTheProfileItOpened) {
  profiles("frank", "grace");
  // Logging in to one's own profile between guesses buys no more guesses:
  // the address's five failures lock it, successes or not.
  const std::string attacker = "10.61.0.1";
  login(attacker, "frank", "guess");
  login(attacker, "frank", "guess");
  EXPECT_EQ(member(login(attacker, "grace", "attacker-pass").body(), "username"), "grace");
  // There is no such profile, but the failure still counts for the address: two for frank, two for
  // nobody and one more for frank make the five that lock it.
  login(attacker, "nobody", "guess");
  login(attacker, "nobody", "guess");
  EXPECT_EQ(member(login(attacker, "grace", "attacker-pass").body(), "username"), "grace");
  login(attacker, "frank", "guess");
  // The password is right and grace has no failures, so the refusal can come from the address
  // alone.
  EXPECT_EQ(login(attacker, "grace", "attacker-pass").result(), http::status::too_many_requests);

  // frank has three failures; his own success clears them, so four more
  // (from anywhere) do not lock his profile, where seven would.
  EXPECT_EQ(member(login("10.61.0.2", "frank", "victim-pass").body(), "username"), "frank");
  // Each guess comes from an address of its own, so just frank's count grows. It stands at 4, one
  // below the limit, because his success set it back; otherwise it would be 3 + 4 = 7.
  for (int i = 0; i < 4; ++i) login(fmt::format("10.61.1.{}", i), "frank", "guess");
  EXPECT_EQ(member(login("10.61.0.3", "frank", "victim-pass").body(), "username"), "frank");
}

// The log-in and recovery routes share one count by address: five unreadable log-in bodies make
// the recovery request after them the one that is refused.
TEST(ProfileRoutePipeline, LogInRepliesCountForTheThrottleAndAreNotCached) {
  RpcRequestContext ctx = testing::make_context("10.77.0.1");
  const testing::Headers json_type = {{"Content-Type", "application/json"}};
  std::vector<RpcRequest> requests;
  // Bodies that do not read are failures like a wrong password.
  for (int i = 0; i < 5; ++i) requests.push_back(testing::make_request(http::verb::post, "/api/profile/login", json_type, "{"));
  requests.push_back(testing::make_request(http::verb::post, "/api/profile/recovery-login", json_type, "{}"));
  requests.push_back(testing::make_request(http::verb::post, "/api/create-wallet"));
  requests.push_back(testing::make_request(http::verb::get, "/api/profile/status"));
  // Replies 0 to 4 are the failed log-ins, 5 the throttled recovery, 6 the new key pair and 7 the
  // status.
  const std::vector<RpcResponse> replies = testing::serve_all(requests, ctx);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(replies[i].result(), http::status::ok);
    EXPECT_THAT(replies[i].body(), StartsWith("{\"error\":\"invalid json: "));
    EXPECT_EQ(testing::header_of(replies[i], http::field::cache_control), "no-store");
  }
  EXPECT_EQ(replies[5].result(), http::status::too_many_requests);
  EXPECT_EQ(replies[5].body(), "{\"error\":\"login temporarily throttled\"}");
  EXPECT_EQ(testing::header_of(replies[6], http::field::cache_control), "no-store");
  EXPECT_THAT(replies[6].body(), StartsWith("{\n  \"private_key\":\""));
  // The status reply does not ask to be kept out of caches, unlike the log-in replies and the key
  // pair.
  EXPECT_EQ(testing::header_of(replies[7], http::field::cache_control), "<none>");
  // The reply writer wipes what it sent of exactly these replies.
  for (int i : {0, 6}) EXPECT_TRUE(carries_secret(replies[i])) << i;
  // Reply 5 was refused before its handler ran, so it holds nothing that needs wiping, although
  // its route is one that opens sessions.
  EXPECT_FALSE(carries_secret(replies[5]));
  EXPECT_FALSE(carries_secret(replies[7]));
}

}  // namespace
}  // namespace qeln
