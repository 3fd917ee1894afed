#!/usr/bin/python3
"""Stand-in of the maker's web services: login, the account's online-disk
list, bucket creation and deletion, personal Amazon accounts, file shares,
sub-account passwords and the shuffle notice.

The login takes the credential only from a form body of a POST
(username, password, sessionid); a credential in the query is refused with
400. A login answers a ticket; with "swift_tickets" on (the default) the
ticket is a real tempauth token of the local object store, so that the
Orvane entries of the list (whose access key is the store's storage URL
without scheme) are usable with it. Every other call wants a ticket the
stand-in handed out (or one listed in "extra_tickets"), else 403.

State (POST /__control/state):
  users            {name: {"password", "user_id", "sub_account", "account_key",
                    "account_key_type" ("public"/"private"/None for no attribute),
                    "sub_account_key", "display_name" (None: no Username element)}}
  sessions         {session id: user name}
  login_interval, update_check_interval
                   text of the element, None to leave the element out
  extra_elements   raw XML added inside <Success> of the login answer
  swift_tickets    true: tickets are tempauth tokens of the local store
  buckets          list of {element name: text}; the text "{storage}" is the
                   store's storage URL without scheme; a value None leaves the
                   element out
  aws_accounts     list of {"Nickname", "AccessKey", "HasSecretKey"}
  client_key       key that signs share requests (HMAC-SHA1, Base64)
  shares           the <shares> answer of a created share (text)
  share_details    {key: {"path", "loginticket"}}
  extra_tickets    tickets accepted besides those handed out
Read back: GET /__control/calls (everything the calls carried that tests
check: logins, created and deleted buckets, accounts, passwords, pings).
"""

import base64
import hashlib
import hmac
import secrets
import threading
import urllib.parse
from xml.sax.saxutils import escape

from kdpeer import Peer, Response, control_route, json_response, route
from kdpeer import testenv

XML = "text/xml; charset=utf-8"

DEFAULT_BUCKETS = [
    {"BucketName": "kd2-0123456789abcdef0123456789abcdef-us/photos", "AccessKey": "AKIASHARED0001",
     "SecretKey": "", "AccountType": "s3shared", "AccountName": "Shared", "ShuffleBucket": "old-photos",
     "BucketPassword": "pw-photos", "Access": "2", "BucketID": "7", "DisabledFeatures": "0",
     "PlusServer": "plus1.example.test", "LegacyDecryptionKeys": "k1,k2",
     "BackupVaultActionRequired": "1"},
    {"BucketName": "kd2-fedcba9876543210fedcba9876543210-eu/docs", "AccessKey": "GOOGLEKEY01",
     "SecretKey": "", "AccountType": "googles3", "AccountName": "Google", "BucketID": "8"},
    {"BucketName": "ovkd2-us-music", "AccessKey": "{storage}", "SecretKey": "",
     "AccountType": "orvane", "AccountName": "Orvane", "BucketID": "9"},
]


def error_answer(status, code, message):
    body = "<Error><Code>%s</Code><Message>%s</Message></Error>" % (escape(code), escape(message))
    return Response(status, body, content_type=XML)


def element(name, text):
    return "<%s>%s</%s>" % (name, escape(str(text)), name)


class WebServices(Peer):
    name = "websvc"
    defaults = {
        "users": {"alice@example.test": {"password": "s3cret pass/+", "user_id": 4711, "sub_account": False,
                                         "account_key": "04abcdef", "account_key_type": "public",
                                         "sub_account_key": "", "display_name": "Alice"}},
        "sessions": {},
        "login_interval": "3600",
        "update_check_interval": "7200",
        "extra_elements": "",
        "swift_tickets": True,
        "buckets": DEFAULT_BUCKETS,
        "aws_accounts": [{"Nickname": "Mine", "AccessKey": "AKIAMINE", "HasSecretKey": "1"},
                         {"Nickname": "Other", "AccessKey": "AKIAOTHER", "HasSecretKey": "true"}],
        "client_key": "",
        "shares": None,
        "share_details": {},
        "extra_tickets": [],
    }

    def __init__(self, state=None):
        super().__init__(state)
        self._lock = threading.Lock()
        self._tickets = {}
        self._calls = self._fresh_calls()

    @staticmethod
    def _fresh_calls():
        return {"logins": [], "created": [], "deleted": [], "aws_puts": [], "passwords": [], "pings": [],
                "bucket_lists": [], "shares": []}

    def on_reset(self):
        with self._lock:
            self._tickets = {}
            self._calls = self._fresh_calls()

    def _record(self, kind, entry):
        with self._lock:
            self._calls[kind].append(entry)

    @control_route("GET", "/calls")
    def calls(self, req):
        with self._lock:
            return json_response({"calls": self._calls, "tickets": list(self._tickets)})

    # -- tickets --------------------------------------------------------------

    def _new_ticket(self, user):
        if self.state_get("swift_tickets"):
            _, token = testenv.swift_auth()
        else:
            token = "tk_" + secrets.token_urlsafe(24)
        with self._lock:
            self._tickets[token] = user
        return token

    def _ticket_user(self, ticket):
        with self._lock:
            if ticket in self._tickets:
                return self._tickets[ticket]
        return "extra" if ticket and ticket in self.state_get("extra_tickets") else None

    def _require_ticket(self, req, name="loginticket"):
        if self._ticket_user(req.arg(name)) is None:
            return error_answer(403, "InvalidTicket", "The login ticket is not valid.")
        return None

    # -- login ----------------------------------------------------------------

    @route("POST", "/sublogin.ashx")
    def login(self, req):
        if any(k in req.query for k in ("username", "password", "sessionid")):
            return error_answer(400, "CredentialInQuery", "Credentials belong in the body.")
        form = urllib.parse.parse_qs(req.body.decode("utf-8"), keep_blank_values=True)
        field = lambda k: form.get(k, [""])[0]
        user_name, password, session = field("username"), field("password"), field("sessionid")
        self._record("logins", {"username": user_name, "password": password, "sessionid": session,
                                "query": {k: v[0] for k, v in req.query.items()},
                                "content_type": req.header("Content-Type", "")})
        users = self.state_get("users")
        if session and self.state_get("sessions").get(session):
            user_name = self.state_get("sessions")[session]
        elif user_name not in users or users[user_name]["password"] != password:
            return error_answer(403, "LoginFailed", "The user name or password is incorrect.")
        user = users[user_name]
        parts = [element("LoginTicket", self._new_ticket(user_name))]
        if user.get("display_name") is not None:
            parts.append(element("Username", user["display_name"]))
        if user.get("account_key"):
            kind = user.get("account_key_type")
            attr = ' type="%s"' % escape(kind) if kind else ""
            parts.append("<AccountKey%s>%s</AccountKey>" % (attr, escape(user["account_key"])))
        if user.get("sub_account_key"):
            parts.append(element("SubAccountKey", user["sub_account_key"]))
        parts.append(element("UserID", user.get("user_id", 0)))
        for name, key in (("LoginInterval", "login_interval"), ("UpdateCheckInterval", "update_check_interval")):
            if self.state_get(key) is not None:
                parts.append(element(name, self.state_get(key)))
        parts.append(element("IsSubAccount", "True" if user.get("sub_account") else "false"))
        parts.append(self.state_get("extra_elements") or "")
        return Response(200, "<Success>%s</Success>" % "".join(parts), content_type=XML)

    # -- buckets --------------------------------------------------------------

    @staticmethod
    def _storage_url():
        try:
            url = testenv.swift_env()["KD_TEST_SWIFT_STORAGE_URL"]
        except (OSError, KeyError):
            url = "https://localhost:9/v1/AUTH_test"
        return url.split("://", 1)[-1]

    def _bucket_xml(self, bucket):
        storage = self._storage_url()
        parts = []
        for name, value in bucket.items():
            if value is None:
                continue
            if name == "_raw":
                parts.append(value)
                continue
            parts.append(element(name, str(value).replace("{storage}", storage)))
        return "<Bucket>%s</Bucket>" % "".join(parts)

    @route("GET", "/bucketlist.ashx")
    def bucket_list(self, req):
        refused = self._require_ticket(req)
        if refused:
            return refused
        self._record("bucket_lists", {k: v[0] for k, v in req.query.items() if k != "loginticket"})
        body = "".join(self._bucket_xml(b) for b in self.state_get("buckets"))
        return Response(200, "<Success>%s</Success>" % body, content_type=XML)

    @route("GET", "/managebucket.ashx")
    def manage_bucket(self, req):
        refused = self._require_ticket(req)
        if refused:
            return refused
        name, kind = req.arg("bucketname", ""), req.arg("buckettype", "")
        if req.arg("request") == "deletebucket":
            buckets = self.state_get("buckets")
            left = [b for b in buckets if b.get("BucketName") != name]
            if len(left) == len(buckets):
                return error_answer(404, "NoSuchBucket", "No such online disk.")
            self.state_set("buckets", left)
            self._record("deleted", name)
            return Response(200, "<Success/>", content_type=XML)
        if req.arg("request") != "createbucket":
            return error_answer(400, "BadRequest", "Unknown request.")
        location = req.arg("location", "")
        self._record("created", {"bucketname": name, "buckettype": kind, "location": location})
        account = {"orvane": "orvane", "googles3": "googles3", "s3managed": "s3shared"}.get(kind, kind)
        bucket = {"BucketName": name, "AccessKey": "{storage}" if kind == "orvane" else "AKIASHARED0001",
                  "SecretKey": "", "AccountType": account, "AccountName": "Created", "BucketID": "99",
                  "DisabledFeatures": "4"}
        self.state_set("buckets", self.state_get("buckets") + [bucket])
        return Response(200, self._bucket_xml(bucket), content_type=XML)

    # -- personal Amazon accounts ----------------------------------------------

    @route("GET", "/manageawsaccount.ashx")
    def aws_accounts(self, req):
        refused = self._require_ticket(req)
        if refused:
            return refused
        if req.arg("request") == "put":
            entry = {k: v[0] for k, v in req.query.items() if k not in ("loginticket", "request")}
            self._record("aws_puts", entry)
            return Response(200, "<Success/>", content_type=XML)
        items = "".join("<AwsAccount>%s</AwsAccount>" % "".join(element(k, v) for k, v in a.items())
                        for a in self.state_get("aws_accounts"))
        return Response(200, "<Success><AwsAccounts>%s</AwsAccounts></Success>" % items, content_type=XML)

    # -- sub-account passwords -------------------------------------------------

    @route("GET", "/manageacctpwd.ashx")
    def account_password(self, req):
        refused = self._require_ticket(req)
        if refused:
            return refused
        user = self._ticket_user(req.arg("loginticket"))
        self._record("passwords", {"userid": req.arg("userid"), "pwd": req.arg("pwd"), "mode": req.arg("mode")})
        users = self.state_get("users")
        if users.get(user, {}).get("sub_account") is False and req.arg("mode") == "validate":
            return Response(200, "<Error><Code>AccessDenied</Code></Error>", content_type=XML)
        if req.arg("mode") != "validate" and user in users:
            users[user]["password"] = req.arg("pwd", "")
            self.state_set("users", users)
        return Response(200, "<Success><Code>OK</Code></Success>", content_type=XML)

    @route("GET", "/api/bucketping")
    def bucket_ping(self, req):
        self._record("pings", {"bucket_name": req.arg("bucket_name"), "machine_id": req.arg("machine_id"),
                               "ticket_ok": self._ticket_user(req.arg("login_ticket")) is not None})
        return Response(200, "OK", content_type="text/plain")

    # -- file shares -------------------------------------------------------------

    def _share_signature_ok(self, req):
        key = self.state_get("client_key")
        string_to_sign = "%s\n%s\n%s" % (req.header("X-Login-Ticket", ""), req.header("X-Network-File-Path", ""),
                                         req.header("Date", ""))
        expected = base64.b64encode(hmac.new(key.encode(), string_to_sign.encode(), hashlib.sha1).digest())
        return hmac.compare_digest(expected.decode(), req.header("Authorization", ""))

    @route("GET", "/backend/Shares.ashx")
    def shares(self, req):
        action = req.arg("action")
        if action == "getsharedetails":
            details = self.state_get("share_details").get(req.arg("key", ""))
            if details is None:
                return error_answer(404, "NoSuchShare", "No such share.")
            body = "<shareinfo>%s%s</shareinfo>" % (element("path", details["path"]),
                                                    element("loginticket", details["loginticket"]))
            return Response(200, body, content_type=XML)
        if action != "createfileshare":
            return error_answer(400, "BadRequest", "Unknown action.")
        if not self._share_signature_ok(req) or self._ticket_user(req.header("X-Login-Ticket", "")) is None:
            return error_answer(403, "SignatureDoesNotMatch", "The share request is not signed.")
        self._record("shares", {"expirationdate": req.arg("expirationdate"),
                                "display_name": req.header("X-File-Display-Name", ""),
                                "local_path": req.header("X-Local-File-Path", ""),
                                "network_path": req.header("X-Network-File-Path", "")})
        body = self.state_get("shares")
        if body is None:
            path = req.header("X-Network-File-Path", "")
            links = "".join("<links>%s%s%s%s</links>" % (element("link", "https://share.example.test/%d" % i),
                                                        element("expirationdate", req.arg("expirationdate", "")),
                                                        element("memo", "memo %d" % i), element("status", "active"))
                            for i in (1, 2))
            body = "<shares>%s%s%s%s</shares>" % (element("filename", path.rsplit("/", 1)[-1]),
                                                  element("fullpath", path), element("linksCount", 2), links)
        return Response(200, body, content_type=XML)


if __name__ == "__main__":
    from kdpeer import run
    run(WebServices)
