#!/usr/bin/python3
"""Run with Debian's /usr/bin/python3, which has python3-prometheus-client.

Reads Prometheus text exposition from the file named as its argument, or
from standard input without one, with Prometheus' own parser and prints one sample a line: name, its labels sorted as k=v joined by
commas, and the value, separated by tabs. A text the parser refuses makes it
exit with status 1 and the parser's error on standard error."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    if len(sys.argv) > 1:
        with open(sys.argv[1], encoding="utf-8") as f:
            text = f.read()
    else:
        text = sys.stdin.read()
    try:
        for family in text_string_to_metric_families(text):
            for s in family.samples:
                labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items()))
                print(f"{s.name}\t{labels}\t{s.value!r}")
    except Exception as e:  # the parser raises ValueError and others
        print(f"cannot parse: {e}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
