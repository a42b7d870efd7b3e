#!/usr/bin/env python3
"""The status page in a real browser: headless Chromium, driven through chromedriver by Selenium.

status_page_browser.py URL TOKEN SCREENSHOT PROFILE_DIR EXPECT_JSON

EXPECT_JSON names the zones the page must show: {"all": [...], "refused": [...],
"group": "NAME", "in_group": [...], "search": "PART", "found": [...]}. It logs in (a wrong
token first), checks the rows of the whole list, of the refused zones, of one group and of a
search by name, follows a zone's link to its JSON, saves a screenshot of the whole list, and
fails on any error in the browser's console (a blocked script or style among them). Exit 0
when every check passed; 1 with the reason otherwise.
"""
import json
import sys

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

WAIT_S = 20


def fail(why):
    print(f"status page: FAIL: {why}", file=sys.stderr)
    sys.exit(1)


def main():
    url, token, screenshot, profile, expect = sys.argv[1:6]
    expect = json.loads(expect)
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                f"--user-data-dir={profile}", "--window-size=1280,720", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-default-apps"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        check(driver, url, token, screenshot, expect)
    finally:
        driver.quit()
    print("status page: every check passed")


def wait(driver, what, until):
    try:
        return WebDriverWait(driver, WAIT_S, poll_frequency=0.1).until(lambda d: until())
    except TimeoutException:
        fail(f"not within {WAIT_S}s: {what}; the page shows {rows(driver)} "
             f"({summary(driver)!r}); console: {console(driver)}")


# Read in one script each: the page replaces its rows whenever an answer comes, and elements
# found in one call may be gone by the next.
def rows(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#zones tbody tr'), r => r.dataset.zone);")


def cells(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#zones tbody tr'),"
        " r => Array.from(r.cells, c => c.textContent));")


def summary(driver):
    return driver.execute_script(
        "const s = document.getElementById('summary'); return s ? s.textContent : '';")


logs = []


def console(driver):
    logs.extend(driver.get_log("browser"))
    return [entry["message"] for entry in logs]


def shows(driver, zones):
    # The rows and the summary line agree once the answer to the last filter has been drawn.
    return rows(driver) == zones and (summary(driver).startswith("Zones ") if zones
                                      else summary(driver) == "No zone matches.")


def check(driver, url, token, screenshot, expect):
    driver.get(url)
    wait(driver, "the login form", lambda: driver.find_elements(By.ID, "token"))
    driver.find_element(By.ID, "token").send_keys("not-the-token")
    driver.find_element(By.CSS_SELECTOR, "form button").click()
    wait(driver, "the wrong token refused",
         lambda: "That token is not the endpoint's." in driver.page_source)
    if driver.get_cookie("keyferry_session"):
        fail("a wrong token got a session cookie")
    driver.find_element(By.ID, "token").send_keys(token)
    driver.find_element(By.CSS_SELECTOR, "form button").click()
    wait(driver, "the zone table", lambda: driver.find_elements(By.ID, "zones"))
    # Before the login the console holds the refused token's 401: only a policy that blocked
    # something counts there. From here on, any error does.
    blocked = [m for m in console(driver) if "Content Security Policy" in m]
    if blocked:
        fail(f"the page's policy blocked: {blocked}")
    logs.clear()
    if token in driver.current_url:
        fail(f"the token shows in the URL {driver.current_url}")
    cookie = driver.get_cookie("keyferry_session")
    if not cookie or not cookie.get("httpOnly") or cookie.get("sameSite") != "Strict":
        fail(f"the session cookie is not HttpOnly and SameSite=Strict: {cookie}")
    if token in cookie["value"]:
        fail("the session cookie holds the token")

    wait(driver, f"every zone: {expect['all']}", lambda: shows(driver, expect["all"]))
    driver.save_screenshot(screenshot)

    state = Select(driver.find_element(By.ID, "state"))
    state.select_by_value("refused")
    wait(driver, f"the refused zones: {expect['refused']}",
         lambda: shows(driver, expect["refused"]))
    for row in cells(driver):
        if row[2] != "refused" or not row[5]:
            fail(f"a refused zone's row lacks its state or reason: {row}")
    state.select_by_value("")

    group = Select(driver.find_element(By.ID, "group"))
    group.select_by_value(expect["group"])
    wait(driver, f"the zones of group {expect['group']}: {expect['in_group']}",
         lambda: shows(driver, expect["in_group"]))
    group.select_by_value("")

    driver.find_element(By.ID, "name").send_keys(expect["search"])
    wait(driver, f"the zones named with {expect['search']!r}: {expect['found']}",
         lambda: shows(driver, expect["found"]))

    # A search typed key by key may still be redrawn by an answer to its last keys.
    for attempt in range(5):
        try:
            link = driver.find_element(By.CSS_SELECTOR, "#zones tbody tr a")
            zone = link.text
            link.click()
            break
        except StaleElementReferenceException:
            if attempt == 4:
                raise
    wait(driver, f"the JSON of {zone}", lambda: f'"zone":"{zone}"' in driver.page_source)

    console(driver)
    # The zone's JSON is not a page with an icon: for it the browser asks for /favicon.ico,
    # which the endpoint does not serve.
    errors = [e["message"] for e in logs
              if e["level"] == "SEVERE" and "/favicon.ico " not in e["message"]]
    if errors:
        fail(f"errors in the browser's console: {errors}")


if __name__ == "__main__":
    main()
