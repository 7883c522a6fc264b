#!/usr/bin/python3
"""A small HTTP(S) server for the download tests, on 127.0.0.1 only.

Serves the files of one folder; the query string picks how it misbehaves:
  etag=lower|upper|weak|wrong|none   the ETag sent (default lower: the MD5 in quotes)
  range=honour|ignore                answer "Range" with 206, or ignore it with 200
  badrange=1                         answer 206 starting one byte later than asked
  length=no                          send no Content-Length; the body ends at close
  claim=N                            send "Content-Length: N" whatever the body, then close
  closeat=N                          send N body bytes, then close the connection
  stallat=N                          send N body bytes, then send nothing for a minute
  status=N                           answer status N with a short text body
  rate=N                             send at about N bytes per second
  redirect=URL                       answer 302 to URL
Every request is appended to the log file as one JSON line: path, query and Range header.
"""

import argparse
import hashlib
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            query = dict(urllib.parse.parse_qsl(url.query))
            range_header = self.headers.get("Range")

            with log_lock, open(args.log, "a") as log:
                log.write(json.dumps({"path": url.path, "query": url.query, "range": range_header}) + "\n")

            if "redirect" in query:
                self.send_response(302)
                self.send_header("Location", query["redirect"])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return

            if "status" in query:
                body = b"nothing to see here\n"
                self.send_response(int(query["status"]))
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return

            path = os.path.join(args.root, os.path.basename(url.path))

            if not os.path.isfile(path):
                self.send_error(404)
                return

            with open(path, "rb") as f:
                data = f.read()

            digest = hashlib.md5(data).hexdigest()
            etag = {
                "lower": '"%s"' % digest,
                "upper": '"%s"' % digest.upper(),
                "weak": 'W/"%s"' % digest,
                "wrong": '"%s"' % ("0" * 32),
                "none": None,
            }[query.get("etag", "lower")]

            start = 0
            if range_header and query.get("range", "honour") == "honour":
                spec = range_header.strip()
                if spec.startswith("bytes=") and spec.endswith("-"):
                    start = int(spec[6:-1])

            if start > len(data):
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(data))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return

            body = data[start:]
            send_length = query.get("length", "yes") != "no"

            if range_header and query.get("range", "honour") == "honour":
                self.send_response(206)
                shown = start + 1 if "badrange" in query else start
                self.send_header("Content-Range", "bytes %d-%d/%d" % (shown, len(data) - 1, len(data)))
            else:
                self.send_response(200)

            if etag is not None:
                self.send_header("ETag", etag)
            if "claim" in query:
                self.send_header("Content-Length", query["claim"])
                self.close_connection = True
            elif send_length:
                self.send_header("Content-Length", str(len(body)))
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()

            limit = len(body)
            if "closeat" in query:
                limit = min(limit, max(0, int(query["closeat"]) - start))
            if "stallat" in query:
                limit = min(limit, max(0, int(query["stallat"]) - start))

            rate = int(query.get("rate", "0"))
            piece = 4096 if rate == 0 else max(1, min(4096, rate // 20))
            sent = 0
            try:
                while sent < limit:
                    chunk = body[sent:min(limit, sent + piece)]
                    self.wfile.write(chunk)
                    self.wfile.flush()
                    sent += len(chunk)
                    if rate:
                        time.sleep(len(chunk) / rate)
                if "stallat" in query and sent < len(body):
                    time.sleep(60)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                return
            if sent < len(body):
                self.close_connection = True

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True

    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)

    temporary = args.port_file + ".new"
    with open(temporary, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(temporary, args.port_file)

    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
