#!/usr/bin/python3
"""The sign-up and login pages in a real headless browser, against the fake portal and the
device world (whose base station accepts the profiles its root signed).

Starts the fake portal (testing/portal) and the web-UI bridge with a home whose configuration
and skin point at the portal, fills the sign-up form in chromium and checks the action's
answer and the portal's request. Exits 77 (skipped) with a message when the browser, its
driver or selenium is missing.

    test_account_browser.py --bridge PATH/TO/webui_bridge --portal PATH/TO/fake_portal \
        --world PATH/TO/device_world
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_support  # noqa: E402
import test_webui_browser as bridge_tools  # noqa: E402

SKIP = 77
PORTAL = None
WORLD = None


def start_browser(profile):
    options = bridge_tools.webdriver.ChromeOptions()
    options.binary_location = bridge_tools.CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--user-data-dir=" + profile):
        options.add_argument(flag)
    driver = bridge_tools.webdriver.Chrome(
        service=bridge_tools.Service(bridge_tools.CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(60)
    return driver


def start_world(arguments, limit=60):
    """Starts the device world; returns (process, its "key=value" lines up to "ready", or
    None when it did not get ready in time)."""
    process = subprocess.Popen([WORLD] + arguments, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    lines = []
    ready = threading.Event()

    def read():  # drains the output until the world ends, so it never blocks on a full pipe
        for raw in process.stdout:
            line = raw.decode().strip()
            if line == "ready":
                ready.set()
            elif not ready.is_set():
                lines.append(line)

    process.reader = threading.Thread(target=read, daemon=True)
    process.reader.start()
    return process, lines if ready.wait(limit) else None


stop_world = browser_support.stop_process


def wait_for_file(path, limit=60):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return True
        time.sleep(0.05)
    return False


class SignupInTheBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tarvo_account_browser_")
        cls.profile = None
        try:
            cls.home = os.path.join(cls.work, "home")
            os.makedirs(os.path.join(cls.home, "roots"))
            port_file = os.path.join(cls.work, "port")
            ca_file = os.path.join(cls.home, "roots", "cacert.pem")
            cls.request_log = os.path.join(cls.work, "requests.log")
            cls.portal = subprocess.Popen([PORTAL, "--ca-out", ca_file, "--port-file", port_file,
                                           "--request-log", cls.request_log],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not wait_for_file(port_file) or not wait_for_file(ca_file):
                cls.portal.kill()
                raise RuntimeError("the fake portal did not start")
            with open(port_file) as f:
                cls.port = f.read().strip()
            with open(os.path.join(cls.home, "tarvo_config.ini"), "w") as f:
                f.write("disableReachabilityProbe=1\nurlPortalHostName=127.0.0\n"
                        "urlPortalDomain=1:%s\n" % cls.port)
            cls.bridge, cls.base = bridge_tools.start_bridge(cls.home)
            cls.pages = cls.base + "/tarvo/hosted_plugin"
            # The first page installs the skin; then its base-station host becomes the portal.
            urllib.request.urlopen(cls.pages + "/install/signup", timeout=60).read()
            with open(os.path.join(cls.home, "skins", "tarvo", "templates", "basestation.txt"),
                      "w") as f:
                f.write("127.0.0.1:%s\n" % cls.port)
            cls.profile = tempfile.mkdtemp(prefix="tarvo_chromium_")
            cls.driver = start_browser(cls.profile)
        except BaseException:
            # A failed set-up gets no tear-down: what it started and made goes here.
            browser_support.stop_started(cls, *[f for f in (cls.profile, cls.work) if f])
            raise

    @classmethod
    def tearDownClass(cls):
        browser_support.stop_started(cls, cls.profile, cls.work)

    def test_sign_up_on_the_sign_up_page(self):
        By = bridge_tools.By
        self.driver.get(self.pages + "/install/signup")
        self.assertEqual(self.driver.find_element(By.ID, "form-title").text, "Sign up")
        self.driver.find_element(By.ID, "email").send_keys("new.user@example.com")
        self.driver.find_element(By.ID, "password").send_keys("long-enough")
        self.driver.find_element(By.ID, "submit").click()
        body = self.driver.find_element(By.TAG_NAME, "body").text
        self.assertIn('"signup" : true', body)
        with open(self.request_log) as f:
            log = f.read()
        self.assertIn("/service/signup", log)


    def wait_for_login(self):
        """The login page's status once the action answered."""
        end = time.monotonic() + 60
        while time.monotonic() < end:
            if self.driver.execute_script(
                    "return document.getElementById('login-status').hasAttribute('data-logged-in')"):
                break
            time.sleep(0.05)
        return self.driver.find_element(bridge_tools.By.ID, "login-status")

    def test_a_guest_login_without_a_guest_profile_asks_no_portal(self):
        By = bridge_tools.By
        self.driver.get(self.pages + "/login/form")
        self.driver.find_element(By.ID, "guest").click()
        status = self.wait_for_login()
        # This home has no guest profile installed: the login fails and nothing is posted.
        self.assertEqual(status.get_attribute("data-logged-in"), "0")
        self.assertNotIn("Parameter", status.text)
        with open(self.request_log) as f:
            self.assertNotIn("/service/register", f.read())

    def test_an_existing_portal_user_logs_in_with_a_typed_e_mail(self):
        By = bridge_tools.By
        self.driver.get(self.pages + "/login/form")
        self.driver.find_element(By.ID, "email").send_keys("known.user@example.com")
        self.driver.find_element(By.ID, "password").send_keys("long-enough")
        self.driver.find_element(By.ID, "submit").click()
        status = self.wait_for_login()
        self.assertNotIn("Parameter", status.text)
        # There was no profile on this computer: the portal signed one for the account (the
        # login itself needs a base station, which this test has not).
        self.driver.get(self.pages + "/login/form")
        profiles = [b.text for b in self.driver.find_elements(By.CLASS_NAME, "profile")]
        self.assertIn("known.user@example.com", profiles)

    def test_a_profile_for_an_existing_portal_user(self):
        By = bridge_tools.By
        self.driver.get(self.pages + "/install/existing/form")
        self.assertEqual(self.driver.find_element(By.ID, "form-title").text,
                         "Create a profile for your account")
        self.driver.find_element(By.ID, "email").send_keys("existing.user@example.com")
        self.driver.find_element(By.ID, "password").send_keys("long-enough")
        self.driver.find_element(By.ID, "submit").click()
        body = self.driver.find_element(By.TAG_NAME, "body").text
        self.assertIn('"profile_created" : true', body)
        self.driver.get(self.pages + "/login/form")
        profiles = [b.text for b in self.driver.find_elements(By.CLASS_NAME, "profile")]
        self.assertIn("existing.user@example.com", profiles)


class LoginAgainstTheWorld(unittest.TestCase):
    """Logins that reach a base station: the device world's, whose root signed the profiles."""

    PASSWORD = "world password"

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="tarvo_login_browser_")
        cls.profile = tempfile.mkdtemp(prefix="tarvo_chromium_")
        try:
            cls.world, lines = start_world(["--data-dir", cls.home, "--password", cls.PASSWORD,
                                            "--guest-profile", cls.home])
            if lines is None:
                raise RuntimeError("the device world did not start")
            values = [line.split("=", 1) for line in lines if "=" in line]
            cls.email = dict(values)["email"]
            config = [value for key, value in values if key == "config"]
            # The portal, whose CA signs new profiles: on a user's machine that is a platform
            # root, so it is one here too.
            port_file = os.path.join(cls.home, "portal.port")
            ca_file = os.path.join(cls.home, "roots", "cacert.pem")
            cls.portal = subprocess.Popen([PORTAL, "--ca-out", ca_file, "--port-file", port_file],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not wait_for_file(port_file) or not wait_for_file(ca_file):
                raise RuntimeError("the fake portal did not start")
            with open(port_file) as f:
                port = f.read().strip()
            shutil.copyfile(ca_file, os.path.join(cls.home, "roots", "portal.crt"))
            with open(os.path.join(cls.home, "tarvo_config.ini"), "w") as f:
                f.write("\n".join(config + ["disableLocalDiscovery=1",
                                            "disableReachabilityProbe=1",
                                            "urlPortalHostName=127.0.0",
                                            "urlPortalDomain=1:" + port]) + "\n")
            cls.bridge, cls.base = bridge_tools.start_bridge(cls.home)
            cls.pages = cls.base + "/tarvo/hosted_plugin"
            urllib.request.urlopen(cls.pages + "/install/signup", timeout=60).read()
            with open(os.path.join(cls.home, "skins", "tarvo", "templates", "basestation.txt"),
                      "w") as f:
                f.write("127.0.0.1:%s\n" % port)
            cls.driver = start_browser(cls.profile)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        browser_support.stop_started(cls, cls.profile, cls.home)

    wait_for_login = SignupInTheBrowser.wait_for_login

    def test_the_guest_logs_in_with_the_guest_button(self):
        By = bridge_tools.By
        self.driver.get(self.pages + "/login/form")
        self.assertIn("guest", [b.text for b in self.driver.find_elements(By.CLASS_NAME, "profile")])
        self.driver.find_element(By.ID, "guest").click()
        status = self.wait_for_login()
        self.assertEqual((status.get_attribute("data-logged-in"), status.text), ("1", "Logged in"))

    def test_a_profile_for_an_existing_portal_user_logs_in(self):
        By = bridge_tools.By
        self.driver.get(self.pages + "/install/existing/form")
        self.driver.find_element(By.ID, "email").send_keys("portal.user@example.com")
        self.driver.find_element(By.ID, "password").send_keys("long-enough")
        self.driver.find_element(By.ID, "submit").click()
        self.assertIn('"profile_created" : true',
                      self.driver.find_element(By.TAG_NAME, "body").text)
        self.driver.get(self.pages + "/login/form")
        self.driver.find_element(By.ID, "email").send_keys("portal.user@example.com")
        self.driver.find_element(By.ID, "password").send_keys("long-enough")
        self.driver.find_element(By.ID, "submit").click()
        status = self.wait_for_login()
        self.assertEqual((status.get_attribute("data-logged-in"), status.text), ("1", "Logged in"))

    def test_a_portal_user_without_a_profile_here_logs_in_on_the_login_page(self):
        By = bridge_tools.By
        self.driver.get(self.pages + "/login/form")
        self.driver.find_element(By.ID, "email").send_keys("typed.user@example.com")
        self.driver.find_element(By.ID, "password").send_keys("long-enough")
        self.driver.find_element(By.ID, "submit").click()
        status = self.wait_for_login()
        self.assertEqual((status.get_attribute("data-logged-in"), status.text), ("1", "Logged in"))

    def test_a_stored_profile_logs_in_with_a_typed_e_mail(self):
        By = bridge_tools.By
        self.driver.get(self.pages + "/login/form")
        self.driver.find_element(By.ID, "email").send_keys(self.email)
        self.driver.find_element(By.ID, "password").send_keys(self.PASSWORD)
        self.driver.find_element(By.ID, "submit").click()
        status = self.wait_for_login()
        self.assertEqual((status.get_attribute("data-logged-in"), status.text), ("1", "Logged in"))


def main():
    global PORTAL, WORLD
    args = sys.argv[1:]
    if len(args) < 6 or args[0] != "--bridge" or args[2] != "--portal" or args[4] != "--world":
        print(__doc__)
        return 2
    bridge_tools.BRIDGE = args[1]
    PORTAL = args[3]
    WORLD = args[5]
    if (bridge_tools.webdriver is None or not os.path.exists(bridge_tools.CHROMIUM)
            or not os.path.exists(bridge_tools.CHROMEDRIVER)):
        print("SKIPPED: the browser tests need chromium, chromium-driver and python3-selenium "
              "(scripts/install-deps.sh)")
        return SKIP
    result = unittest.main(argv=[sys.argv[0]] + args[6:], exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
