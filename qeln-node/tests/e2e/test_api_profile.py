"""Profile routes of a running node: sign-up, log-ins, sessions, exports,
the password change, and the log-in throttle."""

import json
import re
import time
import unittest

from api_client import ApiClient
from http_harness import RpcNode
from qeln_harness import read_text

SESSION_KEYS = ["status", "session_token", "username", "wallet_address", "public_key"]


class Profiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.node = RpcNode()
        cls.api = ApiClient(cls.node)
        status, headers, text = cls.api.call("POST", "/api/profile/signup",
                                             {"username": "  alice  ", "password": "pass1234"})
        cls.signup = (status, headers, text)
        cls.alice = json.loads(text)

    @classmethod
    def tearDownClass(cls):
        cls.node.stop()

    def test_signup_reply_keys_token_and_phrase(self):
        status, headers, text = self.signup
        self.assertEqual(status, 200)
        self.assertEqual(headers["cache-control"], "no-store")
        pairs = json.loads(text, object_pairs_hook=list)
        self.assertEqual([k for k, _ in pairs], SESSION_KEYS + ["recovery_phrase"])
        self.assertEqual(self.alice["username"], "alice")
        self.assertRegex(self.alice["session_token"], r"^[0-9a-f]{64}$")
        self.assertRegex(self.alice["recovery_phrase"], r"^[a-z]+( [a-z]+){11}$")
        self.assertRegex(self.alice["wallet_address"], r"^tqeln1[0-9a-z]{38}$")

    def test_exported_key_is_never_stored_in_the_clear(self):
        token = self.alice["session_token"]
        status, headers, text = self.api.call("POST", "/api/profile/export-key", {"password": "pass1234"}, token)
        self.assertEqual((status, headers["cache-control"]), (200, "no-store"))
        reply = json.loads(text, object_pairs_hook=list)
        self.assertEqual([k for k, _ in reply], ["status", "private_key"])
        key = dict(reply)["private_key"]
        self.assertRegex(key, r"^[0-9a-f]{64}$")
        stored = read_text(self.node.data("profile.json"))
        self.assertNotIn(key, stored)
        self.assertNotIn(self.alice["recovery_phrase"], stored)
        self.assertNotIn("pass1234", stored)
        self.assertEqual(self.api.post("/api/profile/export-key", {"password": "wrong-one"}, token),
                         {"error": "invalid password"})

    def test_body_faults_are_named(self):
        for path, body, error in [
            ("/api/profile/login", '{"username":"alice"}', "missing field `password` at line 1 column 20"),
            ("/api/profile/recovery-login", "", "EOF while parsing a value at line 1 column 0"),
            # A bare text may be a password: named, never repeated.
            ("/api/profile/signup", '"alice"',
             'invalid type: a string, expected struct ProfileSignupRequest at line 1 column 7'),
        ]:
            with self.subTest(path=path, body=body):
                status, _, text = self.api.call("POST", path, body)
                self.assertEqual((status, json.loads(text)), (200, {"error": "invalid json: " + error}))
        status, _, text = self.api.call("POST", "/api/profile/login", "{}", headers={"Content-Type": "text/plain"})
        self.assertEqual((status, json.loads(text)), (400, {"error": "content-type must be application/json"}))

    def test_status_logout_and_session_required(self):
        api = self.api
        token = api.login("ALICE", "pass1234")["session_token"]
        self.assertNotEqual(token, self.alice["session_token"])
        status, body = api.get("/api/profile/status", token=token)
        self.assertEqual([k for k, _ in body], ["logged_in", "username", "wallet_address", "public_key"])
        self.assertEqual(dict(body)["username"], "alice")
        self.assertEqual(api.post("/api/profile/logout", token=token), {"status": "ok"})
        self.assertEqual(api.post("/api/profile/logout", token=token), {"status": "ok"})
        self.assertEqual(api.get("/api/profile/status", token=token)[1],
                         [("logged_in", False), ("username", None), ("wallet_address", None), ("public_key", None)])
        self.assertEqual(api.post("/api/profile/export-recovery", {"password": "pass1234"}, token),
                         {"error": "profile session required"})
        self.assertEqual(api.post("/api/profile/export-recovery", {"password": "pass1234"},
                                  self.alice["session_token"]),
                         {"recovery_phrase": self.alice["recovery_phrase"], "success": True})

    def test_password_change_ends_the_other_sessions(self):
        api = self.api
        bob = api.signup("bob", "first-pass")
        other = api.login("bob", "first-pass")["session_token"]
        self.assertEqual(api.post("/api/profile/change-password",
                                  {"old_password": "first-pass", "new_password": "second-pass"},
                                  bob["session_token"]), {"status": "ok"})
        self.assertFalse(dict(api.get("/api/profile/status", token=other)[1])["logged_in"])
        self.assertTrue(dict(api.get("/api/profile/status", token=bob["session_token"])[1])["logged_in"])
        self.assertEqual(api.login("bob", "first-pass"), {"error": "invalid password"})
        self.assertEqual(api.login("bob", "second-pass")["username"], "bob")


class SessionLimits(unittest.TestCase):
    def logged_in(self, api, token):
        return dict(api.get("/api/profile/status", token=token)[1])["logged_in"]

    def test_caps_end_only_the_profiles_own_sessions(self):
        full = (503, '{"error":"too many active sessions"}')
        with RpcNode(overrides={"rpc": {"max_sessions": 3, "max_sessions_per_profile": 2}}) as node:
            api = ApiClient(node)
            a1 = api.signup("alice", "pass1234")["session_token"]
            a2 = api.login("alice", "pass1234")["session_token"]
            a3 = api.login("ALICE", "pass1234")["session_token"]
            self.assertEqual([self.logged_in(api, t) for t in (a1, a2, a3)], [False, True, True])
            b1 = api.signup("bob", "pass1234")["session_token"]
            self.assertTrue(self.logged_in(api, b1))
            self.assertTrue(self.logged_in(api, a2))  # a use: a3 is now the one used longest ago
            # Full of sessions in use: a sign-up is refused before its profile
            # is made, another profile's log-in is refused, neither ends any.
            status, headers, text = api.call("POST", "/api/profile/signup",
                                             {"username": "carol", "password": "pass1234"})
            self.assertEqual((status, text), full)
            self.assertEqual(headers["cache-control"], "no-store")
            self.assertEqual(api.post("/api/profile/logout", token=b1), {"status": "ok"})
            self.assertTrue(self.logged_in(api, api.signup("dave", "pass1234")["session_token"]))
            for _ in range(6):  # no failed guesses counted: the throttle stays off
                status, _, text = api.call("POST", "/api/profile/login", {"username": "bob", "password": "pass1234"})
                self.assertEqual((status, text), full)
            self.assertEqual(api.login("carol", "pass1234"), {"error": "profile not found"})
            self.assertEqual([self.logged_in(api, t) for t in (a3, a2)], [True, True])
            # The owner's own log-in makes room by its own session used longest ago.
            a4 = api.login("alice", "pass1234")["session_token"]
            self.assertEqual([self.logged_in(api, t) for t in (a3, a2, a4)], [False, True, True])

    def test_sessions_in_use_outlast_a_flood_of_other_profiles_log_ins(self):
        cap = 12
        with RpcNode(overrides={"rpc": {"max_sessions": cap, "session_idle_timeout_seconds": 120}}) as node:
            victim = ApiClient(node)
            dashboard = victim.signup("victim", "victim-pass")["session_token"]
            desktop = victim.login("victim", "victim-pass")["session_token"]
            polls = [(self.logged_in(victim, dashboard), self.logged_in(victim, desktop))]
            replies = {}
            start = time.monotonic()
            last_poll = start
            i = 0
            # Log-ins to profiles of the flood's own, each from an address of
            # its own, for some seconds; the victim uses both sessions every
            # second meanwhile.
            while i < 250 and (i < 40 or time.monotonic() - start < 5):
                flood = ApiClient(node, source=f"127.0.6.{1 + i}")
                status, _, text = flood.call("POST", "/api/profile/private-key-login",
                                             {"private_key": "%064x" % (0x3000 + i), "username": f"flood-{i}",
                                              "password": "flood-pass"})
                key = "opened" if status == 200 and "session_token" in json.loads(text) else (status, text)
                replies[key] = replies.get(key, 0) + 1
                i += 1
                time.sleep(0.05)
                if time.monotonic() - last_poll >= 1:
                    last_poll = time.monotonic()
                    polls.append((self.logged_in(victim, dashboard), self.logged_in(victim, desktop)))
            print(f"\nvictim's two sessions polled {len(polls)} times beside {i} log-ins of other profiles "
                  f"into a cap of {cap}: {polls.count((True, True))} polls with both in; flood replies {replies}")
            self.assertGreater(len(polls), 3)
            self.assertEqual(polls.count((True, True)), len(polls), polls)
            # Never used, each of the flood's sessions gives way to its next.
            self.assertEqual(replies, {"opened": i})

    def test_a_session_unused_for_the_idle_time_ends(self):
        with RpcNode(overrides={"rpc": {"session_idle_timeout_seconds": 3}}) as node:
            api = ApiClient(node)
            token = api.signup("erin", "pass1234")["session_token"]
            self.assertTrue(self.logged_in(api, token))
            time.sleep(4)
            self.assertFalse(self.logged_in(api, token))


class Throttle(unittest.TestCase):
    def test_five_failed_log_ins_lock_the_address_and_the_profile(self):
        with RpcNode() as node:
            api = ApiClient(node, source="127.0.0.3")
            api.signup("carol", "pass1234")
            api.signup("dave", "pass5678")
            for _ in range(5):
                self.assertEqual(api.login("carol", "not-it"), {"error": "invalid password"})
            locked = (429, '{"error":"login temporarily throttled"}')
            status, _, text = api.call("POST", "/api/profile/login", {"username": "carol", "password": "pass1234"})
            self.assertEqual((status, text), locked)
            # The profile the guesses aimed at is locked from anywhere; another
            # client's own profile is not.
            other = ApiClient(node)
            status, _, text = other.call("POST", "/api/profile/login", {"username": "carol", "password": "pass1234"})
            self.assertEqual((status, text), locked)
            self.assertEqual(other.login("dave", "pass5678")["username"], "dave")


if __name__ == "__main__":
    unittest.main()
