#!/usr/bin/python3
"""A client of the HTTPS door written apart from the server: Python requests.

Usage: http_door_client.py BASE_URL METHOD PATH [--document PDF] [--request JSON_FILE]
           [--json JSON_FILE] [--key KEY] [--cafile PEM] [--out FILE]

Prints one JSON object: the status, the content type and, unless the answer is a PDF written
to --out, the body as text.
"""
import argparse
import json
import sys

import requests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("base")
    parser.add_argument("method")
    parser.add_argument("path")
    parser.add_argument("--document")
    parser.add_argument("--request")
    parser.add_argument("--json")
    parser.add_argument("--key")
    parser.add_argument("--cafile")
    parser.add_argument("--out")
    args = parser.parse_args()

    headers = {}
    if args.key:
        headers["Authorization"] = "Bearer " + args.key
    kwargs = {"headers": headers, "timeout": 60, "verify": args.cafile if args.cafile else True}
    if args.document or args.request:
        files = {}
        if args.document:
            files["document"] = ("document.pdf", open(args.document, "rb"), "application/pdf")
        if args.request:
            files["request"] = ("request.json", open(args.request, "rb"), "application/json")
        kwargs["files"] = files
    if args.json:
        with open(args.json, "rb") as f:
            kwargs["data"] = f.read()
        headers["Content-Type"] = "application/json"
    answer = requests.request(args.method, args.base + args.path, **kwargs)
    result = {"status": answer.status_code, "content_type": answer.headers.get("Content-Type", "")}
    if args.out and answer.headers.get("Content-Type", "").startswith("application/pdf"):
        with open(args.out, "wb") as f:
            f.write(answer.content)
    else:
        result["body"] = answer.text
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
