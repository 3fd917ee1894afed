#!/usr/bin/python3
"""Stand-in of the update service: the update feed (an RSS document whose
first item's enclosure carries "sparkle:" attributes) and the packages it
points at.

  GET /updatecheck.aspx?...   the feed built from the state
  GET /downloads/NAME         the package bytes (any NAME)

State (set with POST /__control/state):
  version, short_version      enclosure "sparkle:version" and
                              "sparkle:shortVersionString"
  title, notes                item "title" and "sparkle:releaseNotesLink"
  url                         enclosure "url" ("{base}", "{host}" expanded)
  package                     the package text
  md5                         enclosure "md5"; null: the package's real MD5
  length                      enclosure "length"; null: the package's size
  omit                        names of elements or attributes left out
  feed                        a whole feed text sent as is instead
Status sequences, stalls and resets come from the script.
"""

import hashlib
from xml.sax.saxutils import escape, quoteattr

from kdpeer import Peer, Response, route, run


class UpdateFeed(Peer):
    name = "updatefeed"
    defaults = {
        "version": 115,
        "short_version": "1.15",
        "title": "Version 1.15",
        "notes": "{base}/notes/115.html",
        "url": "{base}/downloads/kelvordisk-1.15.deb",
        "package": "package 1.15 " * 1000,
        "md5": None,
        "length": None,
        "omit": [],
        "feed": None,
    }

    def _feed(self):
        state = self.state_json()
        omit = set(state["omit"])
        package = state["package"].encode("utf-8")
        attributes = [
            ("url", self.expand(state["url"])),
            ("length", state["length"] if state["length"] is not None else len(package)),
            ("sparkle:version", state["version"]),
            ("sparkle:shortVersionString", state["short_version"]),
            ("md5", state["md5"] if state["md5"] is not None else hashlib.md5(package).hexdigest()),
        ]
        enclosure = "<enclosure%s type=\"application/octet-stream\"/>" % "".join(
            " %s=%s" % (k, quoteattr(str(v))) for k, v in attributes if k not in omit)
        parts = []
        if "title" not in omit:
            parts.append("<title>%s</title>" % escape(state["title"]))
        if "sparkle:releaseNotesLink" not in omit:
            parts.append("<sparkle:releaseNotesLink>%s</sparkle:releaseNotesLink>" %
                         escape(self.expand(state["notes"])))
        if "enclosure" not in omit:
            parts.append(enclosure)
        item = "" if "item" in omit else "<item>%s</item>" % "".join(parts)
        return ('<?xml version="1.0" encoding="utf-8"?>\n'
                '<rss version="2.0" xmlns:sparkle="urn:kelvordisk:appcast">'
                "<channel><title>Updates</title>%s</channel></rss>\n" % item)

    @route("GET", "/updatecheck.aspx")
    def feed(self, req):
        raw = self.state_get("feed")
        return Response(200, raw if raw is not None else self._feed(), content_type="application/rss+xml")

    @route("GET", r"^/downloads/(?P<name>.+)$")
    def package(self, req, name):
        return Response(200, self.state_get("package"), content_type="application/octet-stream")


if __name__ == "__main__":
    run(UpdateFeed)
