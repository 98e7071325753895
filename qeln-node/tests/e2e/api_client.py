"""Calls to the node's JSON routes for the API tests: profile sign-up and
log-in, mining from a session, transfers, and requests from another local
source address.

    with RpcNode() as node:
        api = ApiClient(node)
        me = api.signup("alice", "pass1234")     # dict of the reply
        api.mine(me["session_token"], blocks=3)
        api.post("/api/profile/send-tx", {...}, token=me["session_token"])
"""

import http.client
import json

JSON = {"Content-Type": "application/json"}


class ApiClient:
    def __init__(self, node, source=None):
        """source: the local address the connections come from (a
        127.x.y.z address, so limits and address checks see another client)."""
        self.node = node
        self.source = source

    def connection(self, timeout=30):
        if self.source is None:
            return self.node.connection(timeout=timeout)
        return http.client.HTTPConnection(self.node.host, self.node.port, timeout=timeout,
                                          source_address=(self.source, 0))

    def call(self, method, path, body=None, token=None, headers=None):
        """(status, {lower-case header: value}, body text)."""
        h = dict(JSON) if body is not None else {}
        h.update(headers or {})
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if token is not None:
            h["x-qeln-session"] = token
        conn = self.connection()
        try:
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read().decode("utf-8")
        finally:
            conn.close()

    def get(self, path, token=None):
        """(status, the reply read with key order kept as pairs)."""
        status, _, text = self.call("GET", path, token=token)
        return status, json.loads(text, object_pairs_hook=list)

    def post(self, path, body=None, token=None):
        """The reply as a dict (status 200 required)."""
        status, _, text = self.call("POST", path, body, token)
        if status != 200:
            raise AssertionError(f"POST {path}: {status} {text}")
        return json.loads(text)

    def signup(self, username, password):
        return self.post("/api/profile/signup", {"username": username, "password": password})

    def login(self, username, password):
        return self.post("/api/profile/login", {"username": username, "password": password})

    def mined_profile(self, username, blocks, password="pass1234"):
        """Signs up and mines `blocks` blocks for the new profile; returns the
        sign-up reply (its session_token and wallet_address)."""
        me = self.signup(username, password)
        self.mine(me["session_token"], blocks=blocks)
        return me

    def mine(self, token, blocks=1):
        """Mines `blocks` blocks for the session; returns the last reply."""
        reply = None
        for _ in range(blocks):
            reply = self.post("/api/mine-one", token=token)
            if reply.get("status") != "mined":
                raise AssertionError(f"mine-one: {reply}")
        return reply
