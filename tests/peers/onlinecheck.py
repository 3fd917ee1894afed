#!/usr/bin/python3
"""Stand-in of the online-check host: "/check.txt" (the connectivity probe)
and "/options.txt" (the server-side options document).

State (set with POST /__control/state):
  check          body of /check.txt (default "OK\\n")
  options        body of /options.txt (an "options" XML document)
  options_type   its Content-Type
Status sequences, stalls and resets come from the script.
"""

from kdpeer import Peer, Response, route, run

DEFAULT_OPTIONS = """<?xml version="1.0" encoding="UTF-8"?>
<options>
  <s3kelvorservercount>40</s3kelvorservercount>
  <serversidegc>1</serversidegc>
  <chunkvalidation>1</chunkvalidation>
</options>
"""


class OnlineCheck(Peer):
    name = "onlinecheck"
    defaults = {"check": "OK\n", "options": DEFAULT_OPTIONS, "options_type": "text/xml"}

    @route("GET", "/check.txt")
    def check(self, req):
        return Response(200, self.state_get("check"), content_type="text/plain")

    @route("GET", "/options.txt")
    def options(self, req):
        return Response(200, self.state_get("options"), content_type=self.state_get("options_type"))


if __name__ == "__main__":
    run(OnlineCheck)
