#!/usr/bin/env python3
"""Reads korrin's data into pandas data frames and draws the equity curve.

  python3 examples/analysis/read_korrin.py --db out/example.db \
      [--sweep out/sweep] [--timeline examples/period] [--png out/equity.png]

--db       a ledger (opened read-only): its tables become data frames, and the equity curve is
           the cumulative net result (pnl - entry fee - exit fee) of the settled paper orders
           by the time their event settled.
--sweep    the --out folder of `korrin sweep`: results.json's variants with one column per
           setting of the grid, and results.csv as written.
--timeline a period folder (holding timeline.jsonl) or a recording (day folders
           YYYY-MM-DD holding timeline.jsonl, or timeline.jsonl.zst once closed), given
           once or more: one row per timeline line.
--png      where the equity curve is drawn (matplotlib, no display needed).

Debian 12's python3-pandas and python3-matplotlib; sqlite3 and json from the standard library.
Each reader is a function of its own, for use from a notebook: read_ledger, equity_curve,
read_sweep, read_timeline.
"""

import argparse
import json
import subprocess
import sqlite3
import sys
import tomllib
from pathlib import Path

import pandas as pd

# The ledger's tables a researcher reads most; docs/ledger.md describes every column.
LEDGER_TABLES = [
    "paper_orders",
    "shadow_orders",
    "experiment_orders",
    "maker_sim_orders",
    "snapshots",
    "paper_cycles",
    "settlements",
    "forecast_batches",
    "calibration_observations",
]


def to_time(column):
    """korrin's times (RFC 3339 text, UTC, with 0, 3, 6 or 9 fractional digits) as datetimes."""
    try:
        return pd.to_datetime(column, utc=True, format="ISO8601")
    except (TypeError, ValueError):
        # pandas before 2.0 has no "ISO8601" format, and reads these forms without one.
        return pd.to_datetime(column, utc=True)


def read_ledger(path):
    """Every table of LEDGER_TABLES as a data frame, times parsed; the file is not written."""
    uri = Path(path).resolve().as_uri() + "?mode=ro"
    with sqlite3.connect(uri, uri=True) as conn:
        frames = {t: pd.read_sql_query(f"SELECT * FROM {t}", conn) for t in LEDGER_TABLES}
    time_columns = ["ts", "created_ts", "expires_ts", "filled_ts", "closed_ts", "settled_ts",
                    "verified_ts"]
    for frame in frames.values():
        for column in time_columns:
            if column in frame:
                frame[column] = to_time(frame[column])
    return frames


def equity_curve(ledger):
    """Cumulative net result of the settled paper orders, indexed by their event's settle time."""
    orders = ledger["paper_orders"]
    settled = orders[orders["status"] == "settled"].merge(
        ledger["settlements"][["event_slug", "settled_ts"]], on="event_slug")
    settled = settled.assign(net=settled["pnl"] - settled["entry_fee"] - settled["exit_fee"])
    per_time = settled.groupby("settled_ts")["net"].sum().sort_index()
    return per_time.cumsum().rename("equity_usd")


def toml_value(text):
    """A setting's value from its TOML text ("0.08", "\"behind\"")."""
    return tomllib.loads(f"value = {text}")["value"]


def read_sweep(folder):
    """(variants, csv): results.json's variants with a column per grid setting and one per
    funnel count, and results.csv as a data frame."""
    folder = Path(folder)
    with open(folder / "results.json", encoding="utf-8") as f:
        results = json.load(f)
    rows = []
    for v in results["variants"]:
        row = {k: v[k] for k in v if k not in ("settings", "funnel", "days")}
        row.update({f"setting.{k}": toml_value(text) for k, text in v["settings"].items()})
        row.update({f"funnel.{k}": value for k, value in v["funnel"].items()})
        rows.append(row)
    return pd.DataFrame(rows), pd.read_csv(folder / "results.csv")


def day_timeline(folder):
    """The timeline of a period or day folder: timeline.jsonl, or a closed day's
    timeline.jsonl.zst; None when it holds neither."""
    for name in ("timeline.jsonl", "timeline.jsonl.zst"):
        if (folder / name).is_file():
            return folder / name
    return None


def timeline_files(folder):
    """A period's timeline, or a recording's day timelines in day order."""
    folder = Path(folder)
    if day_timeline(folder):
        return [day_timeline(folder)]
    days = sorted(folder.glob("[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"))
    return [day_timeline(day) for day in days if day.is_dir() and day_timeline(day)]


def timeline_text(path):
    """A timeline's text; a closed day's compressed one through the zstd tool (Debian's
    package zstd), as Python's standard library reads no zstd."""
    if path.suffix != ".zst":
        return path.read_text(encoding="utf-8")
    done = subprocess.run(["zstd", "-dc", str(path)], check=True, capture_output=True)
    return done.stdout.decode("utf-8")


def read_timeline(folder):
    """One row per timeline line: `at` (datetime), `type`, the line's own fields, `source`
    (its file). A recording's last line cut short by a killed recorder is left out, as the
    replay leaves it out."""
    rows = []
    for path in timeline_files(folder):
        lines = timeline_text(path).split("\n")
        for number, line in enumerate(lines, 1):
            if not line.strip():
                continue
            try:
                row = json.loads(line)
            except json.JSONDecodeError:
                if number == len(lines):  # the file's last line, without its line end
                    continue
                raise
            row["source"] = str(path)
            rows.append(row)
    frame = pd.DataFrame(rows)
    if not frame.empty:
        frame["at"] = to_time(frame["at"])
    return frame


def draw_equity(curve, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 4))
    ax.step(curve.index, curve.values, where="post", marker="o")
    ax.axhline(0.0, color="grey", linewidth=0.8)
    ax.set_title("Paper orders: cumulative net result after fees")
    ax.set_xlabel("settle time (UTC)")
    ax.set_ylabel("USD")
    fig.autofmt_xdate()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--db", required=True, help="the ledger (SQLite file)")
    parser.add_argument("--sweep", help="a sweep's --out folder")
    parser.add_argument("--timeline", action="append", default=[],
                        help="a period or recording folder (may be given again)")
    parser.add_argument("--png", help="the equity curve's image file")
    args = parser.parse_args(argv)

    pd.set_option("display.width", 120)
    ledger = read_ledger(args.db)
    print("ledger", args.db)
    for name, frame in ledger.items():
        print(f"  {name:<25} {len(frame):>5} rows")

    orders = ledger["paper_orders"]
    by_status = orders.groupby("status").agg(orders=("id", "count"), usd=("usd", "sum"),
                                             pnl=("pnl", "sum"), fees=("entry_fee", "sum"))
    print("\npaper orders by status\n" + by_status.round(2).to_string())
    maker = ledger["maker_sim_orders"]
    print("\nmaker quotes by policy and status\n" +
          maker.groupby(["policy", "status"]).size().unstack(fill_value=0).to_string())

    curve = equity_curve(ledger)
    print("\nequity curve (USD, net of fees, by settle time)")
    for at, value in curve.items():
        print(f"  {at:%Y-%m-%d %H:%M}  {value:+.2f}")
    final = curve.iloc[-1] if len(curve) else 0.0
    print(f"settled paper orders: {int((orders['status'] == 'settled').sum())}, "
          f"net {final:+.2f}")
    if args.png:
        draw_equity(curve, args.png)
        print("equity curve drawn to", args.png)

    if args.sweep:
        variants, csv = read_sweep(args.sweep)
        settings = [c for c in variants.columns if c.startswith("setting.")]
        print(f"\nsweep {args.sweep}: {len(variants)} variants, {len(csv)} rows in results.csv")
        if len(settings) >= 2:
            table = variants.pivot_table(index=settings[0], columns=settings[1:],
                                         values="net_pnl", aggfunc="first")
            print("net_pnl by " + " and ".join(s[len("setting."):] for s in settings) + "\n" +
                  table.round(2).to_string())
        else:
            print(variants[["variant", "net_pnl"]].round(2).to_string(index=False))

    for folder in args.timeline:
        lines = read_timeline(folder)
        print(f"\ntimeline {folder}: {len(lines)} lines from {lines['at'].min():%Y-%m-%d %H:%M} "
              f"to {lines['at'].max():%Y-%m-%d %H:%M}")
        counts = lines.groupby("type").size().sort_values(ascending=False)
        print("  " + ", ".join(f"{t} {n}" for t, n in counts.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
