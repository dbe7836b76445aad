#!/usr/bin/python3
"""A device's own page in a real headless browser, answered by the device world.

Starts the device world (testing/world) with an interface document and a stored profile, puts
the device's HTML driver (its query document and a page with a query button) into the bridge's
home, logs in on the login page and presses the button. Exits 77 (skipped) with a message when
the browser, its driver or selenium is missing.

    test_device_browser.py --bridge PATH/TO/webui_bridge --world PATH/TO/device_world [--shots DIR]
"""

import json
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_support  # noqa: E402
import test_account_browser as world_tools  # noqa: E402
import test_webui_browser as bridge_tools  # noqa: E402

SKIP = 77
SHOTS = None

QUERIES = """<utarvo_queries>
  <query id="1" name="temperature.json" description="Reads the temperature">
    <request><parameter name="channel" type="uint8"/></request>
    <response><parameter name="temp" type="uint16"/><parameter name="label" type="raw"/>
    </response></query>
</utarvo_queries>
"""

# The device's answer; its label is markup a page must show as text.
ANSWER = {"temp": 21, "label": "<img src=x onerror=\"window.injected = 7\">"}

# The device's own page: the button asks the device through the query and shows its answer.
PAGE = """<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Thermometer</title></head>
<body>
<h1>Thermometer</h1>
<button id="query" type="button">Read temperature</button>
<p id="answer"></p>
<script>
document.getElementById('query').onclick = function () {
  var request = new XMLHttpRequest();
  request.open('GET', 'temperature.json?channel=2');
  request.onload = function () {
    var answer = document.getElementById('answer');
    answer.textContent = request.responseText;
    answer.setAttribute('data-done', '1');
  };
  request.send();
};
</script>
</body>
</html>
"""

# The query's result as the device's driver renders it (braces are the engine's own syntax).
RESULT = r'\{"temp": ${temp}, "channel": ${_REQUEST.channel}\}'


class DevicePageInTheBrowser(unittest.TestCase):
    PASSWORD = "world password"

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="tarvo_device_browser_")
        cls.home = os.path.join(cls.work, "home")
        os.makedirs(cls.home)
        interface = os.path.join(cls.work, "queries.xml")
        with open(interface, "w") as f:
            f.write(QUERIES)
        cls.profile = tempfile.mkdtemp(prefix="tarvo_chromium_")
        try:
            cls.world, lines = world_tools.start_world(
                ["--data-dir", cls.home, "--password", cls.PASSWORD, "--interface", interface,
                 "--answer", "temperature.json=" + json.dumps(ANSWER)])
            if lines is None:
                raise RuntimeError("the device world did not start")
            values = [line.split("=", 1) for line in lines if "=" in line]
            cls.email = dict(values)["email"]
            cls.host = dict(values)["spId"]
            config = [value for key, value in values if key == "config"]
            with open(os.path.join(cls.home, "tarvo_config.ini"), "w") as f:
                f.write("\n".join(config + ["disableLocalDiscovery=1",
                                            "deviceDriverInstallation=never"]) + "\n")
            cls.bridge, cls.base = bridge_tools.start_bridge(cls.home)
            # After the start-up, whose housekeeping empties the driver cache.
            driver_dir = os.path.join(cls.home, "html_dd", cls.host)
            os.makedirs(os.path.join(driver_dir, "tarvo"))
            os.makedirs(os.path.join(driver_dir, "static"))
            with open(os.path.join(driver_dir, "tarvo", "utarvo_queries.xml"), "w") as f:
                f.write(QUERIES)
            with open(os.path.join(driver_dir, "tarvo", "temperature.json.tpt"), "w") as f:
                f.write(RESULT)
            with open(os.path.join(driver_dir, "static", "index.html"), "w") as f:
                f.write(PAGE)
            with open(os.path.join(driver_dir, "manifest.json"), "w") as f:
                f.write('{"manifest_version": 1}\n')
            cls.pages = cls.base + "/tarvo/hosted_plugin"
            cls.driver = world_tools.start_browser(cls.profile)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        browser_support.stop_started(cls, cls.profile, cls.work)

    def wait_for(self, script, limit=60):
        return browser_support.wait_for_script(self.driver, script, limit)

    def log_in(self):
        By = bridge_tools.By
        self.driver.get(self.pages + "/login/form")
        self.driver.find_element(By.ID, "email").send_keys(self.email)
        self.driver.find_element(By.ID, "password").send_keys(self.PASSWORD)
        self.driver.find_element(By.ID, "submit").click()
        self.assertTrue(self.wait_for(
            "return document.getElementById('login-status').hasAttribute('data-logged-in')"))
        status = self.driver.find_element(By.ID, "login-status")
        self.assertEqual(status.get_attribute("data-logged-in"), "1", status.text)

    def test_the_query_button_shows_the_devices_answer(self):
        By = bridge_tools.By
        self.log_in()
        self.driver.get("%s/device/%s/index.html" % (self.base, self.host))
        self.assertEqual(self.driver.find_element(By.TAG_NAME, "h1").text, "Thermometer")
        self.driver.find_element(By.ID, "query").click()
        self.assertTrue(self.wait_for(
            "return document.getElementById('answer').hasAttribute('data-done')"))
        answer = self.driver.find_element(By.ID, "answer").text
        self.assertEqual(json.loads(answer), {"temp": 21, "channel": 2}, answer)
        if SHOTS:
            self.driver.save_screenshot(os.path.join(SHOTS, "device_page_after_query.png"))

    def test_the_automatic_form_shows_device_values_as_text(self):
        By = bridge_tools.By
        self.log_in()
        # The query without a template of the driver: the skin's form and its result rows.
        os.remove(os.path.join(self.home, "html_dd", self.host, "tarvo", "temperature.json.tpt"))
        try:
            self.driver.get("%s/device/%s/temperature.json?_show_form" % (self.base, self.host))
            self.driver.find_element(By.ID, "channel").send_keys("2")
            self.driver.find_element(By.CSS_SELECTOR, "#query-form input[type=submit]").click()
            self.assertTrue(self.wait_for("return document.getElementById('output') !== null"))
            rows = self.driver.find_elements(By.CSS_SELECTOR, "#output tr")
            self.assertEqual([row.text for row in rows], ["temp 21", "label " + ANSWER["label"]])
            self.assertTrue(self.driver.execute_script(
                "return typeof window.injected === 'undefined'"))
            if SHOTS:
                self.driver.save_screenshot(os.path.join(SHOTS, "device_form_result.png"))
        finally:
            with open(os.path.join(self.home, "html_dd", self.host, "tarvo",
                                   "temperature.json.tpt"), "w") as f:
                f.write(RESULT)


def main():
    global SHOTS
    args = sys.argv[1:]
    if len(args) < 4 or args[0] != "--bridge" or args[2] != "--world":
        print(__doc__)
        return 2
    bridge_tools.BRIDGE = args[1]
    world_tools.WORLD = args[3]
    rest = args[4:]
    if rest[:1] == ["--shots"] and len(rest) >= 2:
        SHOTS = rest[1]
        rest = rest[2:]
    missing = [path for path in (bridge_tools.CHROMIUM, bridge_tools.CHROMEDRIVER)
               if not os.access(path, os.X_OK)]
    if bridge_tools.webdriver is None:
        missing.append("python3-selenium")
    if missing:
        print("SKIPPED: the browser tests need chromium, chromium-driver and python3-selenium "
              "(scripts/install-deps.sh); missing: " + ", ".join(missing))
        return SKIP
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
