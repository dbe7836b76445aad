#!/usr/bin/env python3
"""Prints each benchmark figure beside its goal.

Usage: bench_summary.py GOALS_TSV RESULTS_DIR [--strict]

GOALS_TSV has one goal a line, tab-separated (blank lines and lines starting with '#' are
skipped):

  executable  benchmark  counter  comparison  goal  label

- executable: the benchmark program; its results are read from RESULTS_DIR/<executable>.json
  (written by --benchmark_out=... --benchmark_out_format=json).
- benchmark: a regular expression matched at the start of each result's run name. "A // B" makes
  the figure the ratio of two benchmarks' medians (for example a rendered page's time over a
  static one's).
- counter: a counter of the result; "real_time" and "cpu_time" (in seconds) and
  "items_per_second" are read from the result itself; "a/b" divides two counters of the same
  result and "a - b" subtracts them (a counter whose own name holds "/" is read as it is).
- comparison: "<=" or ">=".
- goal: a number.
- label: what the summary calls the figure.

A benchmark that matches several results (arguments, threads) is judged by its worst one; the
repetitions of one result count by their median. Prints "label figure goal met/missed" and the
load of the machine. With --strict the exit status is 1 when a goal was missed.
"""

import json
import os
import re
import statistics
import sys

TIME_SCALE = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


class Goal:
    def __init__(self, fields, line):
        if len(fields) != 6:
            raise ValueError(f"line {line}: 6 tab-separated fields expected, got {len(fields)}")
        self.executable, self.benchmark, self.counter, self.comparison, goal, self.label = fields
        if self.comparison not in ("<=", ">="):
            raise ValueError(f"line {line}: comparison must be <= or >=")
        self.goal = float(goal)

    def met(self, figure):
        return figure <= self.goal if self.comparison == "<=" else figure >= self.goal


def read_goals(path):
    goals = []
    with open(path, encoding="utf-8") as text:
        for number, raw in enumerate(text, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            goals.append(Goal([field.strip() for field in line.split("\t")], number))
    return goals


def read_results(directory, executable, cache):
    if executable not in cache:
        path = os.path.join(directory, executable + ".json")
        try:
            with open(path, encoding="utf-8") as text:
                cache[executable] = json.load(text).get("benchmarks", [])
        except (OSError, ValueError):
            cache[executable] = None
    return cache[executable]


def value_of(result, counter):
    """The counter's value in one result, or None."""
    if counter not in result and " - " in counter:
        left, right = (value_of(result, part) for part in counter.split(" - ", 1))
        return None if left is None or right is None else left - right
    if counter not in result and "/" in counter:
        top, bottom = (value_of(result, part) for part in counter.split("/", 1))
        if top is None or not bottom:
            return None
        return top / bottom
    if counter in ("real_time", "cpu_time"):
        if counter not in result:
            return None
        return result[counter] * TIME_SCALE.get(result.get("time_unit", "ns"), 1e-9)
    value = result.get(counter)
    return float(value) if isinstance(value, (int, float)) else None


def instances(results, pattern):
    """The matching results run once each, grouped by their run's name; the medians of the
    repetitions where only aggregates were reported."""
    regex = re.compile(pattern)
    groups = {}
    medians = {}
    for result in results:
        if not regex.match(result.get("run_name", result.get("name", ""))):
            continue
        run = result.get("run_name", result.get("name", ""))
        if result.get("run_type", "iteration") == "iteration":
            groups.setdefault(run, []).append(result)
        elif result.get("aggregate_name") == "median":
            medians.setdefault(run, []).append(result)
    return groups or medians


def median_of(group, counter):
    """(median, None) of the counter over a run's repetitions, or (None, why)."""
    errors = [r.get("error_message", "error") for r in group if r.get("error_occurred")]
    values = [v for v in (value_of(r, counter) for r in group) if v is not None]
    if not values:
        return None, ("skipped: " + errors[0]) if errors else f"no counter {counter}"
    return statistics.median(values), None


def figure_of(goal, results):
    """(figure, None) or (None, why) for one goal."""
    if results is None:
        return None, "not run"
    if " // " in goal.benchmark:
        top, bottom = goal.benchmark.split(" // ", 1)
        parts = []
        for pattern in (top, bottom):
            groups = instances(results, pattern.strip())
            if not groups:
                return None, "not run"
            merged = [r for group in groups.values() for r in group]
            value, why = median_of(merged, goal.counter)
            if value is None:
                return None, why
            parts.append(value)
        if not parts[1]:
            return None, "reference is 0"
        return parts[0] / parts[1], None
    groups = instances(results, goal.benchmark)
    if not groups:
        return None, "not run"
    figures = []
    for group in groups.values():
        value, why = median_of(group, goal.counter)
        if value is None:
            return None, why
        figures.append(value)
    return (max(figures) if goal.comparison == "<=" else min(figures)), None


def number(value):
    if value == 0:
        return "0"
    if abs(value) >= 100:
        return f"{value:.0f}"
    if abs(value) >= 1:
        return f"{value:.2f}"
    return f"{value:.3g}"


def main(argv):
    strict = "--strict" in argv
    args = [a for a in argv[1:] if a != "--strict"]
    if len(args) != 2:
        sys.stderr.write(__doc__)
        return 2
    goals = read_goals(args[0])
    cache = {}
    rows = []
    missed = 0
    for goal in goals:
        figure, why = figure_of(goal, read_results(args[1], goal.executable, cache))
        if figure is None:
            status, shown = why, "-"
        elif goal.met(figure):
            status, shown = "met", number(figure)
        else:
            status, shown = "missed", number(figure)
            missed += 1
        rows.append((goal.label, shown, f"{goal.comparison} {number(goal.goal)}", status))
    header = ("goal", "figure", "target", "result")
    widths = [max(len(row[i]) for row in rows + [header]) for i in range(3)]
    print()
    print("  ".join(h.ljust(w) for h, w in zip(header, widths + [0])).rstrip())
    for row in rows:
        print("  ".join(c.ljust(w) for c, w in zip(row, widths + [0])).rstrip())
    met = sum(1 for row in rows if row[3] == "met")
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    print(f"\n{met} met, {missed} missed, {len(rows) - met - missed} without a figure; "
          f"load average now {load}")
    return 1 if strict and missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
