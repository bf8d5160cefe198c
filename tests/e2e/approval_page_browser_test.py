#!/usr/bin/python3
"""The browser sign-in as a person does it.

`corvane login --url ...` runs in a temporary home against the real
corvane-site (no --auto-approve); the link it prints is opened in headless
Chromium through Selenium, where the test presses Approve or Deny. Screenshots
of every page go to --screenshots. A missing browser or driver is a failure,
never a skip.
"""

import argparse
import json
import os
import queue
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

ARGS = None


class Output:
    """Collects a child's standard output line by line on a thread, so that a
    test can wait for a line without blocking on the pipe."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.text = ""
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in iter(stream.readline, ""):
            self.lines.put(line)
        self.lines.put(None)

    def wait_for(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            self.text += line
            match = re.search(pattern, line)
            if match:
                return match
        raise AssertionError("no line matching %r in:\n%s" % (pattern, self.text))

    def rest(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            self.text += line
        return self.text


class Site:
    def __init__(self, folder):
        self.process = subprocess.Popen(
            [ARGS.site, "--port", "0", "--db", os.path.join(folder, "site.db")],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.output = Output(self.process.stdout)
        self.url = self.output.wait_for(r"listening on (http://127\.0\.0\.1:\d+/)", 20).group(1)

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(timeout=20)


class Login:
    """`corvane login --url SITE` in its own home, with a stand-in `xdg-open`
    on the search path that records the link it is given."""

    def __init__(self, folder, site_url):
        self.home = os.path.join(folder, "home")
        os.makedirs(self.home)
        bin_dir = os.path.join(folder, "bin")
        os.makedirs(bin_dir)
        self.opened_file = os.path.join(folder, "opened.txt")
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            # Written whole, then renamed: the test never reads a file half written.
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s.part' && mv '%s.part' '%s'\n"
                    % (self.opened_file, self.opened_file, self.opened_file))
        os.chmod(opener, 0o755)
        self.environment = {"HOME": self.home, "PATH": bin_dir + ":/usr/bin:/bin", "TZ": "UTC"}
        self.process = subprocess.Popen(
            [ARGS.corvane, "login", "--url", site_url], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, env=self.environment)
        self.output = Output(self.process.stdout)
        self.link = self.output.wait_for(r"^Opening (\S+) in your browser to sign in\u2026$", 20).group(1)

    def finish(self, timeout=30):
        status = self.process.wait(timeout=timeout)
        return status, self.output.rest(), self.process.stderr.read()

    def credentials_file(self):
        return os.path.join(self.home, ".claude", ".corvane-credentials.json")

    def opened(self):
        for _ in range(100):
            if os.path.exists(self.opened_file):
                with open(self.opened_file) as f:
                    return f.read()
            time.sleep(0.05)
        return None


def browser(profile):
    for path in (ARGS.chromium, ARGS.chromedriver):
        if not os.access(path, os.X_OK):
            raise AssertionError("%s is missing: scripts/install-deps installs chromium and chromium-driver" % path)
    options = Options()
    options.binary_location = ARGS.chromium
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=820,1040", "--hide-scrollbars", "--user-data-dir=" + profile,
                     "--no-first-run", "--lang=en-US"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service(executable_path=ARGS.chromedriver), options=options)


class ApprovalPage(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="corvane-browser-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.site = Site(self.folder)
        self.browser = browser(os.path.join(self.folder, "profile"))
        self.addCleanup(self.browser.quit)
        self.addCleanup(self.site.stop)
        os.makedirs(ARGS.screenshots, exist_ok=True)

    def screenshot(self, name):
        self.browser.save_screenshot(os.path.join(ARGS.screenshots, name + ".png"))

    def open_approval_page(self, login):
        self.assertTrue(login.link.startswith(self.site.url + "cli-auth/approve?code="), login.link)
        self.assertEqual(login.opened(), login.link + "\n", "the opener got the link as its one argument")
        self.browser.get(login.link)
        code = login.link.split("code=", 1)[1]
        self.assertEqual(self.browser.title, "Sign in to corvane \u00b7 corvane")
        self.assertEqual(self.browser.find_element(By.TAG_NAME, "h1").text, "Sign in to corvane")
        page = self.browser.find_element(By.TAG_NAME, "body").text
        self.assertIn(code, page)
        self.assertIn("Upload usage counts: tokens per model and day", page)
        self.assertIn("Send prompt text, code, file paths or project names: it uploads counts only", page)
        approve = self.browser.find_element(By.ID, "approve")
        deny = self.browser.find_element(By.ID, "deny")
        self.assertTrue(approve.is_displayed() and deny.is_displayed())
        # The two buttons sit side by side in one row.
        self.assertEqual(approve.location["y"], deny.location["y"])
        return code

    def wait_for_heading(self, text):
        WebDriverWait(self.browser, 10).until(
            expected_conditions.text_to_be_present_in_element((By.TAG_NAME, "h1"), text))

    def test_approve_signs_the_terminal_in(self):
        login = Login(self.folder, self.site.url)
        self.open_approval_page(login)
        handle = self.browser.find_element(By.ID, "handle")
        self.assertEqual(handle.get_attribute("required"), "true")
        self.screenshot("approval-page")

        # Approve without a handle: the browser keeps the form, nothing is sent.
        self.browser.find_element(By.ID, "approve").click()
        self.assertEqual(self.browser.find_element(By.TAG_NAME, "h1").text, "Sign in to corvane")

        handle.send_keys("ada-e2e")
        self.browser.find_element(By.ID, "approve").click()
        self.wait_for_heading("Signed in")
        self.assertIn("signed in as ada-e2e", self.browser.find_element(By.TAG_NAME, "body").text)
        self.screenshot("approval-approved")

        status, out, err = login.finish()
        self.assertEqual(status, 0, out + err)
        self.assertEqual(err, "")
        self.assertTrue(out.endswith(
            "\nSigned in. `corvane me`, `corvane sync` and `corvane run` will use this from now on.\n"), out)
        path = login.credentials_file()
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)
        with open(path) as f:
            stored = json.load(f)
        self.assertEqual(stored["url"], self.site.url)
        self.assertTrue(stored["token"])

        # The stored sign-in works: `corvane` alone shows the new account.
        me = subprocess.run([ARGS.corvane], env=login.environment, capture_output=True, text=True, timeout=60)
        self.assertEqual(me.returncode, 0, me.stdout + me.stderr)
        self.assertTrue(me.stdout.startswith("  @ada-e2e   \u00b7  rank "), me.stdout)

        # A second computer signs in from the same browser: the page names the
        # account it signs in to and asks for no handle.
        second = Login(os.path.join(self.folder, "second"), self.site.url)
        self.open_approval_page(second)
        self.assertIn("You are signed in as ada-e2e.", self.browser.find_element(By.TAG_NAME, "body").text)
        self.assertEqual(self.browser.find_elements(By.ID, "handle"), [])
        self.screenshot("approval-page-signed-in")
        self.browser.find_element(By.ID, "approve").click()
        self.wait_for_heading("Signed in")
        status, out, err = second.finish()
        self.assertEqual(status, 0, out + err)
        me = subprocess.run([ARGS.corvane, "me"], env=second.environment, capture_output=True, text=True, timeout=60)
        self.assertTrue(me.stdout.startswith("  @ada-e2e   \u00b7  rank "), me.stdout + me.stderr)

    def test_deny_saves_nothing(self):
        login = Login(self.folder, self.site.url)
        self.open_approval_page(login)
        self.browser.find_element(By.ID, "deny").click()
        self.wait_for_heading("Sign-in denied")
        self.screenshot("approval-denied")

        status, out, err = login.finish()
        self.assertEqual(status, 1, out + err)
        self.assertTrue(out.endswith("\nDenied from the browser -- nothing saved.\n"), out)
        self.assertFalse(os.path.exists(login.credentials_file()))

        # The used link now says so instead of offering the buttons again.
        self.browser.get(login.link)
        self.assertEqual(self.browser.find_element(By.TAG_NAME, "h1").text, "Already denied")
        self.assertEqual(self.browser.find_elements(By.ID, "approve"), [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--corvane", required=True)
    parser.add_argument("--site", required=True)
    parser.add_argument("--screenshots", required=True)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    ARGS, rest = parser.parse_known_args()
    # Child pipes are left to the reader threads until the process ends.
    warnings.simplefilter("ignore", ResourceWarning)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
