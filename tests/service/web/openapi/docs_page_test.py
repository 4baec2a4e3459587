"""Opens the documentation page of a running web service in headless Chromium and checks that
Swagger UI rendered the document: a section for every tag and an entry for every operation.

Usage: docs_page_test.py <web_test_server>
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

CHROMIUM = "/usr/bin/chromium"
# The status CTest reports as skipped (cmake/KestrinoTest.cmake).
SKIPPED = 77
results = []


def browser_unavailable(why):
    """Skips the test where no browser can run; under CI=true, which runs every test, fails it."""
    print("no headless browser: " + why)
    return 1 if os.environ.get("CI") == "true" else SKIPPED


def check(name, ok, detail=""):
    results.append(ok)
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))


def get(url):
    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args, **kwargs):
            return None

    opener = urllib.request.build_opener(NoRedirect)
    try:
        with opener.open(url, timeout=20) as reply:
            return reply.status, reply.headers, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


def main():
    if not os.access(CHROMIUM, os.X_OK):
        return browser_unavailable(CHROMIUM + " is not installed")
    work = tempfile.mkdtemp()
    server = None
    try:
        os.makedirs(os.path.join(work, "www"))
        out = open(os.path.join(work, "server.out"), "w+")
        server = subprocess.Popen([sys.argv[1], work], stdout=out, stderr=subprocess.DEVNULL)
        port = None
        deadline = time.monotonic() + 20
        while port is None and time.monotonic() < deadline:
            out.seek(0)
            for line in out.read().splitlines():
                if line.startswith("PORT "):
                    port = int(line.split()[1])
            if port is None:
                time.sleep(0.05)
        if port is None:
            print("FAIL the web service did not start")
            return 1
        base = f"http://127.0.0.1:{port}"

        status, headers, _ = get(base + "/docs")
        check("/docs sends to /docs/", status == 303 and headers.get("location", "").endswith("/docs/"),
              f"{status} {headers.get('location')}")
        status, headers, body = get(base + "/docs/openapi.json")
        document = json.loads(body)
        check("the document is served", status == 200 and document.get("openapi") == "3.1.0", str(status))
        status, _, page = get(base + "/docs/")
        # Everything the page loads comes from the hub itself.
        check("the page names no other host", status == 200 and b"//" not in page.replace(b"<!doctype", b""),
              page.decode(errors="replace"))

        profile = os.path.join(work, "profile")
        browser = subprocess.run(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}", "--virtual-time-budget=20000", "--dump-dom", base + "/docs/"],
            capture_output=True, text=True, timeout=180)
        if browser.returncode != 0 and not browser.stdout:
            return browser_unavailable(f"chromium ended with {browser.returncode}: {browser.stderr[-2000:]}")
        dom = browser.stdout

        tags = {tag["name"] for tag in document["tags"]}
        operations = []
        for item in document["paths"].values():
            for operation in item.values():
                tags.update(operation["tags"])
                operations.append((operation["tags"][0], operation["operationId"]))
        for tag in sorted(tags):
            check(f"tag {tag} shown", f'id="operations-tag-{tag}"' in dom)
        for tag, operation_id in operations:
            check(f"operation {operation_id} shown", f'id="operations-{tag}-{operation_id}"' in dom)
        check("every operation counted", len(operations) == 24, str(len(operations)))
    finally:
        if server is not None:
            server.terminate()
            server.wait(timeout=20)
        shutil.rmtree(work, ignore_errors=True)
    failed = results.count(False)
    print(f"{results.count(True)} passed, {failed} failed")
    return 1 if failed else 0


sys.exit(main())
