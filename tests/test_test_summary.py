"""The test command's last line: totals over every suite, a crashed suite counted and named."""
import subprocess
import sys
from pathlib import Path

import pytest

SUMMARY = Path(__file__).resolve().parent.parent / "scripts" / "test-summary"


def results(tests, failures=0, errors=0, skipped=0):
    return (f'<testsuites><testsuite name="pytest" tests="{tests}" failures="{failures}" '
            f'errors="{errors}" skipped="{skipped}"/></testsuites>')


@pytest.mark.parametrize("files, suites, line", [
    ({"a": results(10, skipped=2), "b": results(5, failures=1, errors=1)}, ["a:0", "b:1"],
     "11 passed, 2 failed, 2 skipped"),
    ({"a": results(0)}, ["a:5"], "0 passed, 0 failed, 0 skipped"),
    # crashed before writing results: one failure, named
    ({"a": results(10)}, ["a:0", "b:139"],
     "10 passed, 1 failed, 0 skipped; crashed or wrote no results: b (no results)"),
    # results cut short by the crash
    ({"a": "<testsuites><testsui"}, ["a:-11"],
     "0 passed, 1 failed, 0 skipped; crashed or wrote no results: a (no results)"),
    # failed with no failing test in what it wrote
    ({"a": results(3, skipped=1)}, ["a:1"],
     "2 passed, 1 failed, 1 skipped; crashed or wrote no results: a (exit status 1)"),
])
def test_summary_line(tmp_path, files, suites, line):
    for label, text in files.items():
        (tmp_path / f"{label}.xml").write_text(text)
    out = subprocess.run([sys.executable, str(SUMMARY), str(tmp_path), *suites], check=True,
                         capture_output=True, text=True).stdout
    assert out.splitlines() == [line]
