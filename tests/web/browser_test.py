"""The page in headless Chromium: speak a text with two SSML marks, hear the
audio advance, see both marks highlighted in order with no console error,
and decode the downloaded WAV to the expected duration.

    browser_test.py TTSD TTSWEB CHROMEDRIVER ARTEFACT_DIR
"""
import os
import sys
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

from harness import Harness

TTSD, TTSWEB, CHROMEDRIVER, ARTEFACTS = sys.argv[1:5]

TEXT = ('<speak>The first part is short. <mark name="alpha"/>Then the second part '
        'follows it, <mark name="beta"/>and the last part ends the test.</speak>')


def wait_for(predicate, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.h = Harness(TTSD, TTSWEB)
        opts = webdriver.ChromeOptions()
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--autoplay-policy=no-user-gesture-required", "--no-first-run",
                     "--disable-extensions", "--disable-background-networking",
                     "--window-size=1000,900"):
            opts.add_argument(flag)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        cls.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
        cls.driver.set_script_timeout(20)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.h.close()

    def test_speaks_highlights_marks_and_offers_a_wav(self):
        d = self.driver
        d.get_log("browser")  # what earlier tests left
        d.get(self.h.base + "/")
        wait_for(lambda: len(d.find_elements(By.CSS_SELECTOR, "#voice option")) > 1, 10,
                 "the voices")
        box = d.find_element(By.ID, "text")
        box.clear()
        box.send_keys(TEXT)
        d.find_element(By.ID, "speak").click()

        # The audio plays: its time advances while it is being received.
        first = wait_for(lambda: d.execute_script("return window.ttsweb.played"), 10,
                         "the audio to start")
        wait_for(lambda: d.execute_script("return window.ttsweb.played") > first + 0.2, 10,
                 "the audio time to advance")
        # Mid-way, a mark is shown as the current part of the text.
        current = wait_for(lambda: d.execute_script(
            "const c = document.querySelector('#transcript span.current');"
            "return c && c.dataset.mark;"), 15, "a highlighted mark")
        self.assertIn(current, ("alpha", "beta"))
        wait_for(lambda: d.execute_script("return window.ttsweb.phase") != "playing", 30,
                 "the end of the speech")
        d.save_screenshot(os.path.join(ARTEFACTS, "ttsweb-page.png"))
        self.assertEqual(d.execute_script("return window.ttsweb.phase"), "done",
                         d.find_element(By.ID, "error").text)
        self.assertEqual(d.execute_script("return window.ttsweb.seen"), ["alpha", "beta"])
        errors = [e for e in d.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [])

        # The download decodes in the browser to the length that was heard.
        self.assertTrue(d.find_element(By.ID, "download-wav").is_displayed())
        decoded, expected = d.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch(window.ttsweb.wavUrl).then((r) => r.arrayBuffer()).then(async (buf) => {
              const ctx = new OfflineAudioContext(1, 1, 16000);
              const audio = await ctx.decodeAudioData(buf);
              done([audio.duration, window.ttsweb.duration]);
            }).catch((e) => done([String(e), 0]));
        """)
        self.assertIsInstance(decoded, float, decoded)
        self.assertGreater(expected, 1.0)
        self.assertAlmostEqual(decoded, expected, delta=0.01)

    def test_refused_request_is_announced(self):
        d = self.driver
        d.get(self.h.base + "/")
        box = d.find_element(By.ID, "text")
        box.clear()
        box.send_keys("<speak>unclosed <mark name='x'></speak>")
        d.find_element(By.ID, "speak").click()
        alert = d.find_element(By.CSS_SELECTOR, "[role=alert]")
        wait_for(lambda: alert.text, 5, "the error")
        self.assertIn("not well-formed", alert.text)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
