#!/usr/bin/python3
"""The built-in pages seen in a real headless browser.

Starts the web-UI bridge (testing/webui_bridge) on 127.0.0.1 with a fresh home, drives Debian's
chromium through chromium-driver and python3-selenium, and checks what a user sees. Exits 77
(skipped) with a message when the browser, its driver or selenium is missing.

    test_webui_browser.py --bridge PATH/TO/webui_bridge
"""

import os
import select
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_support  # noqa: E402

SKIP = 77
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:  # reported in main()
    webdriver = None

BRIDGE = None


def start_bridge(home):
    """Starts the bridge; returns (process, base URL)."""
    process = subprocess.Popen([BRIDGE, "--home", home], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    ready, _, _ = select.select([process.stdout], [], [], 60)
    line = process.stdout.readline().decode().strip() if ready else ""
    if not line.startswith("http://127.0.0.1:"):
        process.kill()
        process.wait(30)
        raise RuntimeError("the bridge did not start: %r" % line)
    return process, line


stop_bridge = browser_support.stop_process


class BridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="tarvo_webui_browser_")
        # The start page looks for devices: never on the machine's own network here.
        with open(os.path.join(cls.home, "tarvo_config.ini"), "w") as config:
            config.write("disableLocalDiscovery=1\n")
        try:
            cls.bridge, cls.base = start_bridge(cls.home)
        except BaseException:
            # A failed set-up gets no tear-down: the folder goes here.
            shutil.rmtree(cls.home, ignore_errors=True)
            raise
        cls.pages = cls.base + "/tarvo/hosted_plugin"

    @classmethod
    def tearDownClass(cls):
        stop_bridge(cls.bridge)
        shutil.rmtree(cls.home, ignore_errors=True)

    def error_url(self, event, details):
        return "%s/show_error?event=%s&details=%s" % (self.pages, event,
                                                      urllib.parse.quote(details, safe=""))


class PostThroughTheBridge(BridgeTest):
    """Bodies posted to a page reach its page variables (the error page shows "details")."""

    def post(self, body, content_type):
        request = urllib.request.Request(self.pages + "/show_error", data=body,
                                         headers={"Content-Type": content_type}, method="POST")
        with urllib.request.urlopen(request, timeout=60) as response:
            self.assertEqual(response.headers.get("Content-Type"), "text/html")
            return response.read().decode()

    def test_url_encoded_form(self):
        # Decoded once by the body reader, once more as "details": a%2520b -> a%20b -> a b.
        page = self.post(b"event=2000025&details=a%2520b", "application/x-www-form-urlencoded")
        self.assertIn("Internal Error (2000025)", page)
        self.assertIn(": a b", page)

    def test_multipart_form(self):
        boundary = "XyZzY"
        parts = []
        for name, value in (("event", "2000025"), ("details", "a%2520b")):
            parts.append("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                         % (boundary, name, value))
        body = ("".join(parts) + "--%s--\r\n" % boundary).encode()
        page = self.post(body, "multipart/form-data; boundary=" + boundary)
        self.assertIn("Internal Error (2000025)", page)
        self.assertIn(": a%20b", page)  # a multipart value is not decoded by the body reader

    def test_a_path_outside_the_pages_is_not_served(self):
        with self.assertRaises(urllib.error.HTTPError) as caught:
            urllib.request.urlopen(self.base + "/other", timeout=60)
        self.assertEqual(caught.exception.code, 404)


class InTheBrowser(BridgeTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.profile = tempfile.mkdtemp(prefix="tarvo_chromium_")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--user-data-dir=" + cls.profile):
            options.add_argument(flag)
        try:
            cls.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        except Exception:
            super().tearDownClass()
            shutil.rmtree(cls.profile, ignore_errors=True)
            raise
        cls.driver.set_page_load_timeout(60)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        shutil.rmtree(cls.profile, ignore_errors=True)
        super().tearDownClass()

    def test_the_error_page_shows_title_and_body(self):
        self.driver.get(self.error_url(2000025, "tarvo://0123456789ab/index.html"))
        title = self.driver.find_element(By.ID, "error-title")
        body = self.driver.find_element(By.ID, "error-body")
        self.assertTrue(title.is_displayed())
        self.assertEqual(title.text, "Internal Error (2000025)")
        self.assertTrue(body.is_displayed())
        self.assertIn("An internal error occurred in the client software", body.text)
        self.assertIn("tarvo://0123456789ab/index.html", body.text)

    def test_the_local_devices_link_stays_on_the_bridge(self):
        self.driver.get(self.error_url(2000025, "x"))
        link = self.driver.find_element(By.ID, "discover")
        self.assertEqual(link.text, "check for local devices")
        link.click()
        self.assertTrue(self.driver.current_url.startswith(self.pages + "/discover"),
                        self.driver.current_url)

    def test_a_script_in_the_detail_never_runs(self):
        for detail in ("<script>window.injected = 1</script>",
                       "<img src=x onerror=\"window.injected = 2\">"):
            with self.subTest(detail=detail):
                self.driver.get(self.error_url(2000025, detail))
                body = self.driver.find_element(By.ID, "error-body")
                self.assertIn(detail, body.text)
                self.assertTrue(self.driver.execute_script(
                    "return typeof window.injected === 'undefined'"))

    def test_the_support_link_carries_code_and_details(self):
        detail = "tarvo://dev/x?a=1&b=<2>"
        self.driver.get(self.error_url(1234567, detail))
        link = self.driver.find_element(By.LINK_TEXT, "Support")
        target = link.get_attribute("href")
        self.assertIn("/prompt_submit_report?", target)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
        self.assertEqual(query.get("error_code"), ["1234567"])
        self.assertEqual(query.get("details"), [detail])


class BuiltInPagesInTheBrowser(InTheBrowser):
    """The start page, the settings and the help page as a user meets them."""

    def fetch(self, url):
        with urllib.request.urlopen(url, timeout=60) as response:
            return response.status, response.read()

    def test_a_history_host_is_text_on_the_start_page(self):
        host = "<script>window.injected = 3</script>"
        status, body = self.fetch(self.pages + "/history_add?host=" +
                                  urllib.parse.quote(host, safe=""))
        self.assertEqual(status, 200)
        self.assertEqual(body[1:4], b"PNG")
        self.fetch(self.pages + "/history_add?host=dev-7")
        self.driver.get(self.pages + "/discover")
        history = self.driver.find_element(By.ID, "history")
        self.assertEqual([item.text for item in history.find_elements(By.TAG_NAME, "li")],
                         ["dev-7", host])
        self.assertTrue(self.driver.find_element(By.ID, "devices").is_displayed())
        self.assertTrue(self.driver.execute_script(
            "return typeof window.injected === 'undefined'"))

    def test_the_home_page_is_set_and_followed(self):
        target = self.pages + "/about"
        self.driver.get(self.pages + "/set_home_page?url=" + urllib.parse.quote(target, safe=""))
        self.assertEqual(self.driver.find_element(By.ID, "home-page-url").text, target)
        self.driver.find_element(By.ID, "show-home-page").click()
        self.assertEqual(self.driver.find_element(By.TAG_NAME, "h1").text, "About")
        self.assertTrue(self.driver.current_url.startswith(target), self.driver.current_url)

    def test_every_link_of_the_help_page_answers(self):
        self.driver.get(self.pages + "/help")
        links = [link.get_attribute("href")
                 for link in self.driver.find_elements(By.CSS_SELECTOR, "a.command")]
        self.assertEqual(len(links), 12)  # every page that is not hidden
        for link in links:
            if link.endswith("/probe") or link.endswith("/prompt_submit_report"):
                continue  # a whole network probe each; the unit tests cover them
            with self.subTest(link=link):
                status, _ = self.fetch(link)
                self.assertEqual(status, 200)

    def test_the_login_form_posts_into_the_hosted_pages(self):
        self.driver.get(self.pages + "/login/form")
        action = self.driver.find_element(By.ID, "login-form").get_attribute("action")
        self.assertEqual(action, self.pages + "/login/execute")


class HostileRequestsInTheBrowser(InTheBrowser):
    """What a hostile link or page may try, seen as a user would; a fresh install."""

    NOT_INJECTED = "return typeof window.injected === 'undefined'"

    def fetch(self, url):
        try:
            with urllib.request.urlopen(url, timeout=60) as response:
                return response.status, response.headers.get("Content-Type"), response.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers.get("Content-Type"), error.read()

    def wait_for(self, script, limit=20):
        return browser_support.wait_for_script(self.driver, script, limit)

    def test_a_template_shown_by_name_runs_no_script_from_the_request(self):
        mark = '<img src=x onerror="window.injected = 5">'
        for page in ("error.tpt&_error_body=", "show_log.tpt&file=x&content=",
                     "show_form.tpt&output_rows=", "about.tpt&email="):
            with self.subTest(page=page):
                self.driver.get(self.pages + "/show_template?name=" + page +
                                urllib.parse.quote(mark, safe=""))
                self.assertTrue(self.driver.execute_script(self.NOT_INJECTED))
        # The one template meant to be shown shows the value as text.
        self.assertEqual(self.driver.find_element(By.ID, "email").text, mark)

    def test_a_json_error_is_not_a_page(self):
        detail = "tarvo://dev/<img src=x onerror=window.injected=6>.json"
        self.driver.get(self.error_url(2000025, detail))
        self.assertTrue(self.driver.execute_script(self.NOT_INJECTED))
        self.assertIn('"event" : 2000025', self.driver.find_element(By.TAG_NAME, "body").text)

    def test_a_login_redirect_stays_on_these_pages(self):
        self.driver.get(self.error_url(2000014, "http://127.0.0.2:9/tarvo/hosted_plugin/logs"))
        self.assertTrue(self.wait_for("return document.getElementById('devices') !== null"),
                        self.driver.current_url)
        self.assertTrue(self.driver.current_url.startswith(self.pages + "/discover"),
                        self.driver.current_url)

    def test_an_image_name_with_a_nul_byte_is_refused(self):
        status, content_type, _ = self.fetch(self.pages + "/show_image?name=logo.png%00.html")
        self.assertEqual(status, 502)
        self.assertNotEqual(content_type, "text/html")
        status, content_type, _ = self.fetch(self.pages + "/show_image?name=logo.png")
        self.assertEqual((status, content_type), (200, "image/png"))

    def test_an_empty_home_page_shows_the_start_page(self):
        self.driver.get(self.pages + "/set_home_page?url=")
        self.driver.find_element(By.ID, "show-home-page").click()
        self.assertTrue(self.wait_for("return document.getElementById('devices') !== null"),
                        self.driver.current_url)
        self.assertTrue(self.driver.current_url.startswith(self.pages + "/discover"),
                        self.driver.current_url)
        self.assertEqual(self.driver.find_elements(By.ID, "homepage"), [])

    def test_a_page_polls_the_firmware_update_through_jsonp(self):
        self.driver.get(self.pages + "/about")
        self.driver.execute_script(
            "window.polled = null;"
            "window.tarvoPolled = function (answer) { window.polled = answer; };"
            "var script = document.createElement('script');"
            "script.src = arguments[0];"
            "document.head.appendChild(script);",
            self.pages + "/poll_update_status_jsonp?callback=tarvoPolled")
        self.assertTrue(self.wait_for("return window.polled !== null"))
        answer = self.driver.execute_script("return window.polled")
        self.assertEqual(answer["update_active"], False)
        self.assertIn("state", answer)

    def test_the_login_page_takes_a_typed_e_mail_on_a_fresh_install(self):
        self.driver.get(self.pages + "/login/form")
        self.assertEqual(self.driver.find_elements(By.CLASS_NAME, "profile"), [])
        self.assertTrue(self.driver.find_element(By.ID, "guest").is_displayed())
        self.driver.find_element(By.ID, "email").send_keys("nobody@example.com")
        self.driver.find_element(By.ID, "password").send_keys("secret")
        self.driver.find_element(By.ID, "submit").click()
        self.assertTrue(self.wait_for(
            "return document.getElementById('login-status').hasAttribute('data-logged-in')"))
        status = self.driver.find_element(By.ID, "login-status").text
        # No portal here: the profile cannot be made, but the e-mail and password arrived.
        self.assertTrue(status.startswith("Login failed"), status)
        self.assertNotIn("Parameter", status)


def main():
    global BRIDGE
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--bridge":
        print(__doc__)
        return 2
    BRIDGE = args[1]
    missing = [path for path in (CHROMIUM, CHROMEDRIVER) if not os.access(path, os.X_OK)]
    if webdriver is None:
        missing.append("python3-selenium")
    if missing:
        print("SKIPPED: the browser tests need chromium, chromium-driver and python3-selenium "
              "(scripts/install-deps.sh); missing: " + ", ".join(missing))
        return SKIP
    result = unittest.main(argv=[sys.argv[0]] + args[2:], exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
