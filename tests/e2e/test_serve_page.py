"""`kvorn serve` driven through its page in a headless Chromium.

Every example is opened and fitted through the page and its constants are
compared with `kvorn run`'s results file to the digits the page prints; the
1:1 example is built from an empty form and its data file; a saved task is
fitted by `kvorn run`; a broken data file's message stands beside its field;
a fit is cancelled; two models are compared; and requests without the token,
from another page or for a path outside the folder are refused. Screenshots
of the page are kept in e2e-screenshots/ beside the program.
"""
import itertools
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import pytest

SOURCE_DIR = os.environ.get("KVORN_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
# Each example with the title of its chart of the species' columns (None: the
# task fits none, so the page draws no such chart).
EXAMPLES = [
    ("host_guest_1to1", "Intensity factors (fitted solid, given dashed)"),
    ("metal_ligand_ml3", "Intensity factors (fitted solid, given dashed)"),
    ("diprotic_acid_ph", "Intensity factors (fitted solid, given dashed)"),
    ("host_guest_1to2_two_titrations", "Intensity factors (fitted solid, given dashed)"),
    ("nmr_fast_exchange", "Chemical shifts, ppm (fitted solid, given dashed)"),
    ("amino_acid_emf", None),
]


def browser_missing():
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed"
    for program in ("chromium", "chromedriver"):
        if shutil.which(program) is None:
            return program + " is not installed (Debian's chromium and chromium-driver)"
    return None


@pytest.fixture(scope="module")
def kvorn():
    path = os.environ.get("KVORN_BIN")
    if not path:
        pytest.skip("KVORN_BIN is not set (run through ctest)")
    return os.path.abspath(path)


@pytest.fixture(scope="module")
def shots(kvorn):
    folder = os.path.join(os.path.dirname(kvorn), "e2e-screenshots")
    os.makedirs(folder, exist_ok=True)
    return folder


@pytest.fixture(scope="module")
def served(kvorn):
    """A copy of the examples served by `kvorn serve`: (folder, base URL, token, process)."""
    folder = tempfile.mkdtemp(prefix="kvorn_serve_")
    root = os.path.join(folder, "served")
    shutil.copytree(os.path.join(SOURCE_DIR, "examples"), root, ignore=shutil.ignore_patterns("*.py", "*.xlsx", "*.results.json"))
    with open(os.path.join(folder, "outside.csv"), "w") as f:
        f.write("1,2\n3,4\n")
    os.symlink(os.path.join(folder, "outside.csv"), os.path.join(root, "link.csv"))
    proc = subprocess.Popen([kvorn, "serve", root, "--no-browser"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline() + proc.stdout.readline()
    match = re.search(r"(http://127\.0\.0\.1:(\d+))/\?token=([0-9a-f]{64})", line)
    assert match, line + proc.stderr.read()
    yield root, match.group(1), match.group(3), proc
    proc.terminate()
    proc.wait(timeout=30)
    assert proc.returncode == 0
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module")
def browser(served):
    why = browser_missing()
    if why:
        pytest.skip("the page test needs a browser: " + why)
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    options = Options()
    profile = tempfile.mkdtemp(prefix="kvorn_chromium_")
    for a in ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile, "--window-size=1500,2200"]:
        options.add_argument(a)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    root, base, token, _ = served
    driver.get(base + "/?token=" + token)
    wait(driver, lambda d: d.find_element("tag name", "body").get_attribute("data-ready") == "1")
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def wait(driver, condition, timeout=60):
    """Waits for `condition`; on a timeout the page is kept as timeout.png beside the screenshots."""
    from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException, TimeoutException
    from selenium.webdriver.support.ui import WebDriverWait
    try:
        # The page draws parts anew after changes: an element found may be replaced before it is read.
        return WebDriverWait(driver, timeout, ignored_exceptions=(NoSuchElementException, StaleElementReferenceException)).until(condition)
    except TimeoutException:
        folder = os.path.join(os.path.dirname(os.environ.get("KVORN_BIN", ".")), "e2e-screenshots")
        os.makedirs(folder, exist_ok=True)
        driver.save_screenshot(os.path.join(folder, "timeout.png"))
        raise


def css(driver, selector):
    """The element, waiting a little for it: the form is drawn anew after each change of its shape."""
    return wait(driver, lambda d: d.find_element("css selector", selector), 10)


def kvorn_run(kvorn, task, out_dir):
    report = os.path.join(out_dir, os.path.basename(os.path.dirname(task)) + ".xlsx")
    done = subprocess.run([kvorn, "run", task, "-o", report, "--quiet"], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    with open(report[:-5] + ".results.json") as f:
        return json.load(f)


def open_task(driver, path):
    from selenium.webdriver.support.ui import Select
    Select(css(driver, "#task-list")).select_by_value(path)
    wait(driver, lambda d: d.find_element("css selector", "#check").text.startswith("Check "))


def fit_and_wait(driver):
    before = len(driver.find_elements("css selector", "#runs tbody tr"))
    css(driver, "#fit").click()
    wait(driver, lambda d: len(d.find_elements("css selector", "#runs tbody tr")) > before or
         d.find_element("css selector", "#save-state").text.startswith("fit refused") or
         d.find_element("css selector", "#save-state").text.startswith("the task has problems"), 120)
    assert len(driver.find_elements("css selector", "#runs tbody tr")) > before, css(driver, "#save-state").text + css(driver, "#editor").text
    run = css(driver, "#runs tbody tr").get_attribute("data-run")
    wait(driver, lambda d: d.find_element("css selector", "#results h2").text.startswith("Run " + run), 600)
    return run


def shown_constants(driver):
    rows = driver.find_elements("css selector", "#constants tbody tr")
    return [(int(r.get_attribute("data-species")), r.find_element("css selector", "td").text,
             r.find_element("css selector", ".logb").text, r.find_element("css selector", ".sd").text)
            for r in rows]


def printed(res):
    """The constants as kvorn run's results give them: the species as the summary names it (its name, or its
    formula in the raw form), log beta and its sd to the printed digits."""
    return [(c["species"], c["label"], "%.4f" % c["log_beta"], "%.4f" % c["sd"]) for c in res["constants"]]


def lines_across_titrations(driver, chart, titration):
    """The names of the line traces of `chart` that run on from one titration
    into the next (a line from the last point of one to the first of the next)."""
    runs = [len(list(g)) for _, g in itertools.groupby(titration)]
    traces = driver.execute_script("return document.getElementById(arguments[0]).data.map((t) => [t.name, t.mode, t.x])", chart)
    joined = []
    for name, mode, x in traces:
        pieces = [len(list(g)) for gap, g in itertools.groupby(x, key=lambda v: v is None) if not gap]
        if "lines" in mode and pieces != runs:
            joined.append(name)
    return joined


def test_every_example_fits_through_the_page_as_kvorn_run_fits_it(kvorn, served, browser, shots, tmp_path):
    root = served[0]
    for example, spectra_title in EXAMPLES:
        open_task(browser, example + "/task.json")
        # A form section the task has no use for (the titrations of a task in
        # the raw form) leaves nothing behind, not the text "null".
        assert not browser.execute_script(
            "return [...document.querySelector('#task-form').childNodes]"
            ".some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '')"), example
        # The totals are labelled in the unit the task gives them in.
        task = json.load(open(os.path.join(root, example, "task.json")))
        if "cell" in (task.get("titrations") or [{}])[0]:
            label = css(browser, '[data-field="/titrations/0/cell/totals"] label span').text
            assert label == "cell totals, " + {None: "mol/l"}.get(task.get("concentration_unit"), task.get("concentration_unit")), example
        fit_and_wait(browser)
        expected = kvorn_run(kvorn, os.path.join(root, example, "task.json"), str(tmp_path))
        assert shown_constants(browser) == printed(expected), example
        # The outcome in the words the summary of kvorn run leads with.
        assert css(browser, "#outcome").text == expected["outcome"]["headline"], example
        assert expected["outcome"]["headline"].startswith("Converged after "), example
        # The charts are drawn by the chart library, not as tables of the page.
        wait(browser, lambda d: len(d.find_elements("css selector", "#chart-fit .main-svg")) > 0)
        assert browser.find_elements("css selector", "#chart-map .main-svg")
        titration = expected["axes"]["titration"]
        for chart in ["chart-fit", "chart-distribution"]:
            assert lines_across_titrations(browser, chart, titration) == [], (example, chart)
        titles = [h.text for h in browser.find_elements("css selector", "#results .chart-box h3")]
        if spectra_title is None:
            assert not browser.find_elements("css selector", "#chart-spectra"), (example, titles)
        else:
            assert spectra_title in titles, (example, titles)
        time.sleep(0.5)
        browser.save_screenshot(os.path.join(shots, "results_" + example + ".png"))


def type_into(driver, selector, text):
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.keys import Keys
    for attempt in range(5):
        try:
            box = css(driver, selector)
            box.clear()
            box.send_keys(text)
            box.send_keys(Keys.TAB)
            break
        except StaleElementReferenceException:
            time.sleep(0.2)  # the form was drawn anew meanwhile: type into the new field
    time.sleep(0.2)


def add_row(driver, button, row):
    """Clicks `button` until the form shows `row`. The page draws the new row at once; but the check's answer can
    arrive while the click is on its way and move the button under the pointer (its messages push the form
    down), so a click that found nothing there is made again."""
    from selenium.common.exceptions import TimeoutException
    for attempt in range(5):
        css(driver, button).click()
        try:
            return shown_within(driver, row, 3)
        except TimeoutException:
            continue
    return css(driver, row)


def shown_within(driver, selector, seconds):
    """The element, if the page shows it within `seconds`; a TimeoutException (and no screenshot) if not."""
    from selenium.common.exceptions import NoSuchElementException
    from selenium.webdriver.support.ui import WebDriverWait
    return WebDriverWait(driver, seconds, ignored_exceptions=(NoSuchElementException,)).until(
        lambda d: d.find_element("css selector", selector))


def test_the_one_to_one_example_built_from_an_empty_form(kvorn, served, browser, shots, tmp_path):
    from selenium.webdriver.support.ui import Select
    root = served[0]
    raw = json.load(open(os.path.join(root, "host_guest_1to1", "task.json")))
    css(browser, "#new-task").click()
    # Every method is offered; an empty limit is the named form's own (100).
    methods = [o.text for o in Select(css(browser, '[data-field="/Method"] select')).options]
    assert methods == ["Newton", "Gauss-Newton", "trust region"]
    assert css(browser, '[data-field="/IterMax"] input').get_attribute("placeholder") == "100"
    for k, name in enumerate(["H", "G"]):
        add_row(browser, "#add-component", '[data-field="/components/%d"]' % k)
        type_into(browser, '[data-field="/components/%d"] input[data-name=component]' % k, name)
    for k in range(2):
        add_row(browser, "#add-species", 'tr[data-field="/species/%d"]' % k)
    type_into(browser, 'tr[data-field="/species/0"] input[data-name=species]', "H")
    Select(css(browser, 'tr[data-field="/species/0"] [data-name=spectrum] select')).select_by_value("fitted")
    type_into(browser, 'tr[data-field="/species/0"] input[data-name=log_beta]', "")
    type_into(browser, 'tr[data-field="/species/1"] input[data-name=species]', "HG")
    type_into(browser, 'tr[data-field="/species/1"] input[data-name=formula-H]', "1")
    type_into(browser, 'tr[data-field="/species/1"] input[data-name=formula-G]', "1")
    type_into(browser, 'tr[data-field="/species/1"] input[data-name=log_beta]', "3.5")
    add_row(browser, "#add-titration", '[data-field="/titrations/0/name"]')
    for k in range(2):
        type_into(browser, '[data-field="/titrations/0/totals"] label.inline:nth-of-type(%d) textarea' % (k + 1),
                  " ".join(repr(row[k]) for row in raw["TC"]))
    # The data file as the instrument wrote it, dropped into the form.
    data = os.path.join(str(tmp_path), "host_guest_absorbance.csv")
    shutil.copy(os.path.join(root, "host_guest_1to1", "prop.csv"), data)
    css(browser, '[data-field="/titrations/0/spectra"] input[type=file]').send_keys(data)
    wait(browser, lambda d: "20 points × 40 channels" in d.find_element("css selector", '[data-field="/titrations/0/spectra"] .detected').text)
    Select(css(browser, '[data-name=spectra-axis] select')).select_by_value("none")
    wait(browser, lambda d: d.find_element("css selector", "#check").text == "Check ✓", 30)
    browser.save_screenshot(os.path.join(shots, "form_one_to_one.png"))
    fit_and_wait(browser)
    # The same constant as the raw file's (whose species has no name, C1C2), under the form's name HG.
    raw_fit = printed(kvorn_run(kvorn, os.path.join(root, "host_guest_1to1", "task.json"), str(tmp_path)))
    expected = [(k, "HG" if label == "C1C2" else label, lb, sd) for k, label, lb, sd in raw_fit]
    assert shown_constants(browser) == expected

    # Saved into the folder, the task fits with kvorn run to the same constant.
    type_into(browser, "#save-name", "one_to_one.json")
    css(browser, "#save").click()
    wait(browser, lambda d: d.find_element("css selector", "#save-state").text.startswith("saved one_to_one.json"))
    saved = os.path.join(root, "one_to_one.json")
    assert printed(kvorn_run(kvorn, saved, str(tmp_path))) == expected
    # Opened again, the saved file fills the form as it was.
    open_task(browser, "one_to_one.json")
    assert css(browser, 'tr[data-field="/species/1"] input[data-name=log_beta]').get_attribute("value") == "3.5"
    assert css(browser, "#check").text == "Check ✓"


def test_a_broken_data_file_shows_the_loaders_message_beside_its_field(kvorn, served, browser, shots):
    root = served[0]
    folder = os.path.join(root, "broken")
    shutil.copytree(os.path.join(root, "metal_ligand_ml3"), folder)
    path = os.path.join(folder, "absorbance.csv")
    lines = open(path).read().split("\n")
    cells = lines[3].split(",")
    cells[4] = "n/a"
    lines[3] = ",".join(cells)
    open(path, "w").write("\n".join(lines))
    done = subprocess.run([kvorn, "run", os.path.join(folder, "task.json"), "-o", os.path.join(folder, "x.xlsx")],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 2
    message = done.stderr.strip().splitlines()[-1].split("kvorn: error: ", 1)[1].replace(root + "/", "")
    browser.refresh()
    wait(browser, lambda d: d.find_element("tag name", "body").get_attribute("data-ready") == "1")
    open_task(browser, "broken/task.json")
    beside = css(browser, '[data-field="/titrations/0/spectra"] > .problem')
    wait(browser, lambda d: beside.text != "")
    assert beside.text == message
    assert "line 4" in message and "column 5" in message
    browser.save_screenshot(os.path.join(shots, "broken_data_file.png"))


def test_a_fit_can_be_cancelled_and_leaves_the_form_as_it_was(served, browser):
    open_task(browser, "metal_ligand_ml3/task.json")
    from selenium.webdriver.support.ui import Select
    Select(css(browser, '[data-field="/Bootstrap"] select')).select_by_value("1")
    type_into(browser, "input[data-name=Replicates]", "100000")
    form = browser.execute_script("return JSON.stringify(state.doc)")
    css(browser, "#fit").click()
    # Cancelled in its bootstrap, after the fit itself has succeeded: the
    # run's line no longer says "Success".
    wait(browser, lambda d: "running" in d.find_element("css selector", "#progress").text and
         "(Success)" in d.find_element("css selector", "#progress").text)
    css(browser, "#cancel").click()
    wait(browser, lambda d: "cancelled" in d.find_element("css selector", "#progress").text, 60)
    assert "Success" not in css(browser, "#progress").text
    assert browser.execute_script("return JSON.stringify(state.doc)") == form
    assert not css(browser, "#fit").get_attribute("disabled")


def test_two_models_compared_side_by_side(served, browser, shots):
    root = served[0]
    task = json.load(open(os.path.join(root, "host_guest_1to2_two_titrations", "task.json")))
    task["species"] = [s for s in task["species"] if s.get("name") != "HG2"]
    json.dump(task, open(os.path.join(root, "host_guest_1to2_two_titrations", "only_hg.json"), "w"))
    browser.refresh()
    wait(browser, lambda d: d.find_element("tag name", "body").get_attribute("data-ready") == "1")
    runs = []
    for name in ["task.json", "only_hg.json"]:
        open_task(browser, "host_guest_1to2_two_titrations/" + name)
        runs.append(fit_and_wait(browser))
    for run in runs:
        css(browser, '#runs tr[data-run="%s"] .pick' % run).click()
    css(browser, "#compare").click()
    wait(browser, lambda d: d.find_elements("css selector", "#comparison .verdict"), 300)
    verdict = css(browser, "#comparison .verdict").text
    assert verdict.startswith("prefer run " + runs[0]), verdict
    assert css(browser, "#comparison-table th.preferred").text.startswith("run " + runs[0])
    first = request(served[1], "/api/run?run=" + runs[0], served[2])[1]["results"]
    channels = first["axes"]["channels"]["values"]
    assert css(browser, "#comparison .chart-box h3").text.startswith("Fits overlaid at channel %g" % channels[len(channels) // 2])
    assert lines_across_titrations(browser, "chart-compare", first["axes"]["titration"]) == []
    time.sleep(0.5)
    browser.save_screenshot(os.path.join(shots, "comparison.png"))


def request(base, path, token=None, headers=None, method="GET", body=None):
    url = base + path + (("&" if "?" in path else "?") + "token=" + token if token else "")
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, json.loads(r.read() or b"null") if "json" in r.headers.get("Content-Type", "") else None
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def test_requests_without_the_token_from_other_pages_or_outside_the_folder_are_refused(served):
    root, base, token, proc = served
    assert request(base, "/api/files")[0] == 401
    assert request(base, "/api/files", "0" * 64)[0] == 401
    status, answer = request(base, "/api/files", token, {"Origin": "http://evil.example"})
    assert status == 403 and "Origin" in answer["error"]
    assert request(base, "/api/files", token, {"Host": "evil.example:80"})[0] == 403
    for path in ["../outside.csv", "link.csv", "/etc/passwd"]:
        status, answer = request(base, "/api/task?path=" + urllib.request.quote(path), token)
        assert status == 400 and "served folder" in answer["error"], (path, answer)
    doc = {"components": ["A"], "species": [], "titrations": [{"totals": {"A": [1]}, "spectra": {"csv": "../../outside.csv"}}]}
    status, answer = request(base, "/api/check", token, method="POST", body=json.dumps({"doc": doc, "dir": "host_guest_1to1"}).encode())
    assert status == 200 and answer["problems"][0]["field"] == "/titrations/0/spectra" and "outside" in answer["problems"][0]["message"]
    status, answer = request(base, "/api/upload?dir=&name=..%2Fescape.csv", token, method="POST", body=b"1,2\n")
    assert status == 400
    assert not os.path.exists(os.path.join(os.path.dirname(root), "escape.csv"))
    # An upload under the name of a link that leads outside, holding that
    # file's bytes, is not taken for "the same file": the link is not read.
    status, answer = request(base, "/api/upload?dir=&name=link.csv", token, method="POST", body=b"1,2\n3,4\n")
    assert status == 200 and answer["name"] == "link-2.csv", answer
    assert os.path.islink(os.path.join(root, "link.csv"))
    # Malformed requests get a 4xx answer, and the server goes on.
    assert request(base, "/api/check", token, method="POST", body=b"{not json")[0] == 400
    assert request(base, "/api/check", token, method="POST", body=b"[]")[0] == 400
    assert request(base, "/api/run?run=../1", token)[0] == 400
    assert request(base, "/api/run?run=999", token)[0] == 404
    assert request(base, "/api/fit", token, method="PUT", body=b"{}")[0] == 405
    assert request(base, "/api/save", token, method="POST", body=json.dumps({"doc": {}, "dir": "", "name": "../x.json"}).encode())[0] == 400
    assert request(base, "/api/files", token)[0] == 200
    assert proc.poll() is None
