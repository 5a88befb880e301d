#!/usr/bin/python3
"""What a user might write instead of the add-on: a pyodbc loop that renders
the action's statement template for each change of an item and executes it.

    pyodbc_loop.py --connect TEXT [--init SQL] --template SQL --count N

The template holds the add-on's marked placeholders of item I1 (value,
quality, quality text, timestamp with milliseconds); the values of change i
are the ones the benchmark host gives the add-on for firing i. Prints
"FIRST <statement>" and "ELAPSED <seconds of the loop>"; connecting is not
timed.
"""

import argparse
import datetime
import sys
import time

import pyodbc

BASE = datetime.datetime(2024, 1, 1)


def value_of(i):
    return (i % 4000) * 0.25


def timestamp_text(i):
    t = BASE + datetime.timedelta(milliseconds=i % 86400000)
    return t.strftime("%Y-%m-%d %H:%M:%S.") + "%03d" % (t.microsecond // 1000)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--connect", required=True)
    p.add_argument("--init", default="")
    p.add_argument("--template", required=True)
    p.add_argument("--count", type=int, required=True)
    a = p.parse_args()

    connection = pyodbc.connect(a.connect, autocommit=True)
    cursor = connection.cursor()
    if a.init:
        cursor.execute(a.init)

    template = a.template
    value_mark = "#%-ItemValue%I1-%#"
    quality_mark = "#%-ItemQuality%I1-%#"
    quality_text_mark = "#%-ItemQualityString%I1-%#"
    timestamp_mark = "#%-ItemTimestampMS%I1-%#"
    quality_texts = {192: "GOOD"}

    first = None
    start = time.perf_counter()
    for i in range(a.count):
        quality = 192
        sql = (template
               .replace(value_mark, "%.15g" % value_of(i))
               .replace(quality_text_mark, quality_texts.get(quality, "BAD"))
               .replace(quality_mark, str(quality))
               .replace(timestamp_mark, timestamp_text(i)))
        cursor.execute(sql)
        if first is None:
            first = sql
    elapsed = time.perf_counter() - start
    connection.close()
    print("FIRST " + (first or ""))
    print("ELAPSED %.9f" % elapsed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
