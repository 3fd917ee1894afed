#!/usr/bin/python3
"""Stand-in of the backup-reporting and report-events services.

  POST /services/submitbackupreport.ashx?...   a run's report; the body is
                                                empty or a zip archive
  POST /api/event?tag=T&message=M               a backup event (JSON body)

Both answer 200 "OK" unless the script says otherwise.
Control:
  GET /__control/reports   [{"query": {...}, "body_size": n, "entries":
                            [names] or null, "csv": text of "backup.csv"}]
  GET /__control/events    [{"tag", "message", "content_type", "json"}]
"""

import io
import json
import threading
import zipfile

from kdpeer import Peer, Response, control_route, json_response, route, run


def _single(query):
    return {k: v[0] if v else "" for k, v in query.items()}


class BackupReports(Peer):
    name = "backupreports"

    def __init__(self, state=None):
        super().__init__(state)
        self._lock = threading.Lock()
        self._reports = []
        self._events = []

    def on_reset(self):
        with self._lock:
            self._reports = []
            self._events = []

    @route("POST", "/services/submitbackupreport.ashx")
    def report(self, req):
        entry = {"query": _single(req.query), "body_size": req.body_size, "entries": None, "csv": None}
        if req.body:
            try:
                with zipfile.ZipFile(io.BytesIO(req.body)) as archive:
                    entry["entries"] = archive.namelist()
                    if "backup.csv" in entry["entries"]:
                        entry["csv"] = archive.read("backup.csv").decode("utf-8", "replace")
            except zipfile.BadZipFile:
                entry["entries"] = ["<not a zip archive>"]
        with self._lock:
            self._reports.append(entry)
        return Response(200, "OK", content_type="text/plain")

    @route("POST", "/api/event")
    def event(self, req):
        try:
            body = json.loads(req.body.decode("utf-8")) if req.body else None
        except ValueError:
            body = "<not JSON>"
        with self._lock:
            self._events.append({"tag": req.arg("tag"), "message": req.arg("message"),
                                 "content_type": req.header("Content-Type"), "json": body})
        return Response(200, "OK", content_type="text/plain")

    @control_route("GET", "/reports")
    def reports(self, req):
        with self._lock:
            return json_response(list(self._reports))

    @control_route("GET", "/events")
    def events(self, req):
        with self._lock:
            return json_response(list(self._events))


if __name__ == "__main__":
    run(BackupReports)
