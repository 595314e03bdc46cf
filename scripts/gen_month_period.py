#!/usr/bin/env python3
"""Generates a recorded month for timing `korrin replay` (see README, "korrin replay").

    python3 scripts/gen_month_period.py OUT_DIR [--days 30] [--events 40] [--seed N]
        [--noise-per-hour 0.5] [--trades-per-hour 0.25]

Everything is synthetic and reproducible: a fixed seed, no clock, no network, Python 3
standard library only. It writes OUT_DIR/timeline.jsonl and OUT_DIR/data/DAY/*.json in the
period format of examples/period/README.md (OUT_DIR is emptied first) and prints what it
wrote. The shapes, helpers and market model are those of gen_example_period.py.

The month starts on 5 October 2026 (both daylight-saving ends fall inside it) and covers
the five stations of examples/stations.toml, each with a highest and a lowest event per day
(Fahrenheit buckets in New York City and Chicago, Celsius elsewhere). An event is listed
`open days` before its day ends and closes at noon UTC after it, so `--events` events are
open at any time (40: ten series, four days each); a closed event stays listed with its
winner for twelve hours. Every 15 minutes a listing and a scan; between scans the books of
both tokens of every open market move with the listing's quotes (one level-change message
per market), levels change size at `--noise-per-hour` messages per market and hour, and
trades print at `--trades-per-hour` per market and hour (each followed by the token's whole
book, as the venue sends it). Forecasts of four runs a day (00, 06, 12, 18 UTC, available
5.5 hours later), hourly observations with the last 48 hours, fees once a day, a settle
every 30 minutes and a calibration every day at 06:10 UTC.
"""

import argparse
import bisect
import datetime as dt
import json
import math
import os
import random
import shutil
import sys
import time
from zoneinfo import ZoneInfo

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_example_period as example  # noqa: E402

SEED = 20261005
START = dt.datetime(2026, 10, 5, 0, 0, tzinfo=dt.timezone.utc)
UTC = dt.timezone.utc
SCAN_MIN = 15
REQUOTE = 0.4  # the chance that a bucket's market moves to its fair quotes at a scan

# The example's three stations and two more of examples/stations.toml.
STATIONS = dict(example.STATIONS)
STATIONS["KORD"] = dict(city="Chicago", lat=41.9786, lon=-87.9048, elev=201.0, zone="America/Chicago",
                        url="https://www.wunderground.com/history/daily/us/il/chicago/KORD")
STATIONS["LTBA"] = dict(city="Istanbul", lat=40.9769, lon=28.8146, elev=50.0, zone="Europe/Istanbul",
                        url="https://www.wunderground.com/history/daily/tr/istanbul/LTBA")
# Early October climate (daily high and low, degrees Celsius) and the unit of the buckets.
CLIMATE = {"KLGA": (20.5, 13.0, "F"), "KORD": (19.0, 8.5, "F"), "EGLC": (16.5, 10.0, "C"),
           "LTBA": (21.0, 14.0, "C"), "ZSPD": (25.0, 19.0, "C")}
SERIES = [(code, kind) for kind in ("highest", "lowest") for code in ("KLGA", "KORD", "EGLC", "LTBA", "ZSPD")]
MODEL_OFFSET = example.MODEL_OFFSET
# One encoder for every file and line (json.dumps with options builds one per call).
ENCODE = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("out", help="folder to write (emptied first)")
    p.add_argument("--days", type=int, default=30)
    p.add_argument("--events", type=int, default=40, help="events open at a time")
    p.add_argument("--seed", type=int, default=SEED)
    p.add_argument("--noise-per-hour", type=float, default=0.5,
                   help="level size changes per open market and hour")
    p.add_argument("--trades-per-hour", type=float, default=0.25, help="trades per open market and hour")
    args = p.parse_args()
    if args.days < 1 or args.events < 1:
        p.error("--days and --events must be at least 1")
    return args


def iso(t):
    return example.iso(t)


def ms(t):
    return int(t.timestamp() * 1000)


# ---- The weather ----

class Weather:
    """The true daily high and low of every station and local day, and the hourly curve."""

    def __init__(self, rng, first_day, last_day):
        self.days = {}
        for code, (high, low, _) in CLIMATE.items():
            anomaly = rng.gauss(0.0, 2.0)
            day = first_day
            while day <= last_day:
                trend = -0.12 * (day - START.date()).days
                anomaly = 0.7 * anomaly + rng.gauss(0.0, 1.8)
                h = high + trend + anomaly + rng.gauss(0.0, 0.6)
                lo = low + trend + 0.7 * anomaly + rng.gauss(0.0, 0.8)
                self.days[(code, day)] = (h, min(lo, h - 3.0))
                day += dt.timedelta(days=1)

    def extreme(self, code, day, kind):
        high, low = self.days[(code, day)]
        return high if kind == "highest" else low


def curve_point(zone, t):
    """Where UTC time `t` lies on the daily curve of local days: (day of the start value,
    start is a low, day of the end value, end is a low, weight of the end value). The curve
    climbs from the low at 05:00 to the high at 15:00 and falls to the next day's low."""
    local = t.astimezone(zone)
    day = local.date()
    h = local.hour + local.minute / 60.0
    if 5 <= h <= 15:
        return day, True, day, False, 1.0 - example.shape(h)
    if h > 15:
        return day, False, day + dt.timedelta(days=1), True, 1.0 - example.shape(h)
    return day - dt.timedelta(days=1), False, day, True, 1.0 - example.shape(h)


def on_curve(days, point):
    """The value at `point` from `days`: local day -> (high, low)."""
    day_a, low_a, day_b, low_b, w = point
    a = days[day_a][1 if low_a else 0]
    b = days[day_b][1 if low_b else 0]
    return a + (b - a) * w


# ---- Forecast responses ----

def forecast_response(rng, weather, code, run, available):
    """The ensemble response of the run at `run` (UTC), hourly in GMT from the UTC day before
    `available` to 06:00 four days after it: every local day an open event can have."""
    st = STATIONS[code]
    zone = ZoneInfo(st["zone"])
    first = dt.datetime.combine(available.date() - dt.timedelta(days=1), dt.time(0), UTC)
    hours = [first + dt.timedelta(hours=i) for i in range(24 * 5 + 6)]
    points = [curve_point(zone, h) for h in hours]
    local_days = sorted({p[0] for p in points} | {p[2] for p in points})
    slot = {day: 2 * i for i, day in enumerate(local_days)}  # a member's values: high, low a day
    where = [(slot[a] + low_a, slot[b] + low_b, w) for a, low_a, b, low_b, w in points]
    run_day = run.astimezone(zone).date()
    # One miss per local day and run, shared by all members, growing with the lead.
    misses = []
    for day in local_days:
        lead = max(0, (day - run_day).days)
        high, low = weather.days[(code, day)]
        misses.append((high + rng.gauss(0.0, 0.5 + 0.35 * lead), low + rng.gauss(0.0, 0.5 + 0.3 * lead),
                       0.6 + 0.3 * lead))
    hourly = {"time": [h.strftime("%Y-%m-%dT%H:%M") for h in hours]}
    units = {"time": "iso8601"}
    gauss = rng.gauss
    for selector, suffix, count in example.MODELS:
        offset = MODEL_OFFSET[selector]
        for m in range(count):
            values = []
            for high, low, sd in misses:
                h = high + offset + gauss(0.0, sd)
                values += (h, min(low + offset + gauss(0.0, sd * 0.8), h - 3.0))
            key = "temperature_2m" + (f"_member{m:02d}" if m else "") + "_" + suffix
            hourly[key] = [round(values[a] + (values[b] - values[a]) * w, 1) for a, b, w in where]
            units[key] = "°C"
    return {
        "latitude": st["lat"], "longitude": st["lon"], "generationtime_ms": 41.7,
        "utc_offset_seconds": 0, "timezone": "GMT", "timezone_abbreviation": "GMT",
        "elevation": st["elev"], "hourly_units": units, "hourly": hourly,
    }


# ---- Observations ----

def all_reports(rng, weather, code, first, last):
    """Hourly reports at :50 from `first` to `last`, oldest first."""
    zone = ZoneInfo(STATIONS[code]["zone"])
    days = {day: v for (c, day), v in weather.days.items() if c == code}
    out = []
    t = first.replace(minute=50, second=0)
    while t <= last:
        temp = round(on_curve(days, curve_point(zone, t)) + rng.gauss(0.0, 0.3), 1)
        out.append({"icaoId": code, "obsTime": int(t.timestamp()),
                    "reportTime": t.strftime("%Y-%m-%dT%H:%M:%S.000Z"), "temp": temp})
        t += dt.timedelta(hours=1)
    return out


def observed_extreme(reports, code, day, kind):
    zone = ZoneInfo(STATIONS[code]["zone"])
    temps = [r["temp"] for r in reports
             if dt.datetime.fromtimestamp(r["obsTime"], UTC).astimezone(zone).date() == day]
    return max(temps) if kind == "highest" else min(temps)


def local_day_end(code, day):
    zone = ZoneInfo(STATIONS[code]["zone"])
    return dt.datetime.combine(day + dt.timedelta(days=1), dt.time(0), zone).astimezone(UTC)


# ---- Events and quotes ----

class Ids:
    def __init__(self):
        self.next_market = 700001

    def market(self):
        self.next_market += 1
        return str(self.next_market)


def buckets_for(rng, weather, code, kind, day):
    unit = CLIMATE[code][2]
    # The venue centres the buckets near the forecast of the listing day.
    centre = round(example.to_unit(weather.extreme(code, day, kind) + rng.gauss(0.0, 1.5), unit))
    if unit == "F":
        edges = [centre - 5 + 2 * i for i in range(6)]  # inner buckets of two degrees
        inner = [(e, e + 1) for e in edges[:-1]]
        return [(None, edges[0] - 1)] + inner + [(edges[-1], None)]
    return [(None, centre - 3)] + [(c, c) for c in range(centre - 2, centre + 3)] + [(centre + 3, None)]


def make_event(rng, ids, weather, code, kind, day, open_days):
    st = STATIONS[code]
    unit = CLIMATE[code][2]
    month = day.strftime("%B")
    slug = f"{kind}-temperature-in-{st['city'].lower().replace(' ', '-')}-on-{month.lower()}-{day.day}-{day.year}"
    markets = []
    for lo, hi in buckets_for(rng, weather, code, kind, day):
        markets.append(dict(id=ids.market(), conditionId=example.hexid(), label=example.label(lo, hi, unit),
                            lo=lo, hi=hi, yes=example.digits(30), no=example.digits(30)))
    closes = dt.datetime.combine(day + dt.timedelta(days=1), dt.time(12), UTC)
    return dict(code=code, kind=kind, unit=unit, day=day, slug=slug, markets=markets,
                title=f"{kind.capitalize()} temperature in {st['city']} on {month} {day.day}?",
                liquidity=round(rng.uniform(6000, 20000), 2), phase=rng.uniform(0, 2 * math.pi),
                bias=rng.gauss(0.0, 1.2), listed=closes - dt.timedelta(days=open_days), closes=closes,
                dropped=closes + dt.timedelta(hours=12), ends=local_day_end(code, day), truth=example.to_unit(weather.extreme(code, day, kind), unit))


def quotes(event, t):
    """YES (bid, ask) of every bucket at `t`: the market's centre nears the truth as the day
    ends and swings with a period of twelve hours, so trends form and reverse."""
    left = (event["closes"] - t).total_seconds() / 86400.0
    scale = 1.8 if event["unit"] == "F" else 1.0
    if t >= event["ends"]:
        centre, spread = event["truth"], 0.35 * scale
    else:
        centre = event["truth"] + event["bias"] * scale * min(1.0, left / 3.0)
        spread = (0.8 + 0.45 * min(left, 4.0)) * scale
        centre += 0.4 * spread * math.sin(2 * math.pi * t.timestamp() / 43200.0 + event["phase"])
    out = []
    for p in example.market_probs([(m["lo"], m["hi"]) for m in event["markets"]], centre, spread):
        bid = min(max(round(p - 0.01, 2), 0.01), 0.96)
        out.append((bid, round(bid + 0.02, 2)))
    return out


def listing_json(events, t, quotes_now, winners, shapes):
    """The listing at `t`; `shapes` keeps each market's object between listings (market id ->
    its object), so that only the quotes are written again."""
    out = []
    for event in events:
        closed = t >= event["closes"]
        markets = []
        for i, (m, (bid, ask)) in enumerate(zip(event["markets"], quotes_now[event["slug"]])):
            if closed:
                won = winners[event["slug"]] == m["label"]
                bid, ask = (0.99, 0.999) if won else (0.001, 0.01)
                shapes[m["id"]] = example.market_json(m, bid, ask, description_of(event, i), won)
            elif m["id"] not in shapes:
                shapes[m["id"]] = example.market_json(m, bid, ask, description_of(event, i))
            market = shapes[m["id"]]
            market["bestBid"], market["bestAsk"] = bid, ask
            markets.append(dict(market))
        out.append(example.event_json(event, markets, event["day"], closed))
    return out


def description_of(event, index):
    """The resolution text, which the venue writes on an event's first market."""
    return example.description(event["kind"], STATIONS[event["code"]]["url"]) if index == 0 else None


# ---- Books ----

class Books:
    """The levels resting on every token, and the messages that move them."""

    def __init__(self, rng):
        self.rng = rng
        self.resting = {}  # token -> {"BUY": {price: size}, "SELL": {price: size}}

    def tops(self, bid, ask):
        return example.token_tops(bid, ask)

    def whole(self, token, market, bid, ask, ts):
        message = example.book_message(token, market, bid, ask, ts)
        self.resting[token] = {"BUY": {l["price"]: l["size"] for l in message["bids"]},
                               "SELL": {l["price"]: l["size"] for l in message["asks"]}}
        return message

    def moves(self, token, bid, ask):
        """Level changes that move the token's top to (bid, ask); none when its prices stay."""
        changes = []
        for side, best, step in (("BUY", bid, -0.01), ("SELL", ask, 0.01)):
            old = self.resting[token][side]
            prices = {example.price_text(p) for p in (round(best, 2), round(best + step, 2)) if 0.0 < p < 1.0}
            if prices == old.keys():
                continue
            fresh = example.levels(best, 0.01, 2, step < 0)
            changes += [{"asset_id": token, "price": p, "size": "0", "side": side} for p in sorted(old) if p not in prices]
            changes += [dict(asset_id=token, side=side, **l) for l in fresh]
            self.resting[token][side] = {l["price"]: l["size"] for l in fresh}
        return changes

    def resize(self, token):
        """One level of the token changes size; absent when it has none."""
        side = self.rng.choice(("BUY", "SELL"))
        levels = self.resting[token][side]
        if not levels:
            return None
        price = self.rng.choice(sorted(levels))
        size = str(self.rng.choice(range(10, 300, 5)))
        levels[price] = size
        return {"asset_id": token, "price": price, "size": size, "side": side}

    def best(self, token, side):
        levels = self.resting[token][side]
        if not levels:
            return None
        return max(levels, key=float) if side == "BUY" else min(levels, key=float)

    def book_of(self, token, market, ts):
        """The token's whole book as the venue sends it after a trade."""
        r = self.resting[token]
        return {"event_type": "book", "asset_id": token, "market": market,
                "bids": [{"price": p, "size": s} for p, s in sorted(r["BUY"].items(), key=lambda x: float(x[0]))],
                "asks": [{"price": p, "size": s} for p, s in sorted(r["SELL"].items(), key=lambda x: float(x[0]))],
                "timestamp": str(ts), "hash": "0x%040x" % self.rng.getrandbits(160)}


# ---- The month ----

class Writer:
    def __init__(self, out):
        self.out = out
        self.timeline = []
        self.files = 0
        self.bytes = 0

    def file(self, at, name, value):
        day = at.strftime("%Y-%m-%d")
        folder = os.path.join(self.out, "data", day)
        os.makedirs(folder, exist_ok=True)
        text = ENCODE(value) + "\n"
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)
        self.files += 1
        self.bytes += len(text.encode("utf-8"))
        return f"data/{day}/{name}"

    def add(self, at, kind, **fields):
        self.timeline.append((at, len(self.timeline), dict(at=iso(at), type=kind, **fields)))

    def finish(self):
        self.timeline.sort(key=lambda entry: (entry[0], entry[1]))
        path = os.path.join(self.out, "timeline.jsonl")
        with open(path, "w", encoding="utf-8") as f:
            for _, _, line in self.timeline:
                f.write(ENCODE(line) + "\n")
        return os.path.getsize(path)


def main():
    args = parse_args()
    began = time.monotonic()
    rng = random.Random(args.seed)
    example.rng = rng  # the example's helpers draw from this month's generator
    series_count = min(len(SERIES), args.events)
    open_days = max(1, args.events // series_count)
    series = SERIES[:series_count]
    end = START + dt.timedelta(days=args.days)

    if os.path.isdir(args.out):
        shutil.rmtree(args.out)
    os.makedirs(args.out)
    w = Writer(args.out)

    first_day = START.date() - dt.timedelta(days=5)
    last_day = end.date() + dt.timedelta(days=max(open_days, 5) + 2)
    weather = Weather(rng, first_day, last_day)
    ids = Ids()
    books = Books(rng)

    # Events: every day whose listing overlaps the month, in listing order.
    events = []
    day = START.date() - dt.timedelta(days=1)
    while True:
        made = [make_event(rng, ids, weather, code, kind, day, open_days) for code, kind in series]
        if made[0]["listed"] >= end:
            break
        events += [e for e in made if e["dropped"] > START]
        day += dt.timedelta(days=1)

    # Observations and the winners they decide.
    reports = {code: all_reports(rng, weather, code, START - dt.timedelta(days=3), end + dt.timedelta(days=3))
               for code in CLIMATE}
    obs_times = {code: [r["obsTime"] for r in rs] for code, rs in reports.items()}
    winners = {}
    for event in events:
        x = observed_extreme(reports[event["code"]], event["code"], event["day"], event["kind"])
        t = example.settle_round(example.to_unit(x, event["unit"]))
        winners[event["slug"]] = next(m["label"] for m in event["markets"] if example.in_bucket(t, m["lo"], m["hi"]))

    # Fees once a day: the Fahrenheit markets pay the taker fee, the others none.
    t = START
    while t < end:
        fees = {"default": {"rate": 0.0, "exponent": 1, "taker_only": True}}
        for event in events:
            if event["unit"] == "F" and event["listed"] < t + dt.timedelta(days=1):
                for m in event["markets"]:
                    fees[m["conditionId"]] = {"rate": 0.05, "exponent": 1, "taker_only": True}
        w.add(t, "fees", file=w.file(t, "fees.json", fees))
        t += dt.timedelta(days=1)

    # Forecasts: the run before the month at its start, then four runs a day.
    codes = sorted({code for code, _ in series})
    runs = [(START - dt.timedelta(hours=6), START)]
    run = START
    while run + dt.timedelta(hours=5, minutes=30) < end:
        runs.append((run, run + dt.timedelta(hours=5, minutes=30)))
        run += dt.timedelta(hours=6)
    for run, available in runs:
        for code in codes:
            response = forecast_response(rng, weather, code, run, available)
            name = f"forecast-{code}-{available.strftime('%H%M')}.json"
            w.add(available, "forecast", station=code, file=w.file(available, name, response))

    # Observations every hour at :55 with the last 48 hours, newest first.
    t = START.replace(minute=55)
    while t < end:
        for code in codes:
            times = obs_times[code]
            lo = bisect.bisect_right(times, int((t - dt.timedelta(hours=48)).timestamp()))
            hi = bisect.bisect_right(times, int(t.timestamp()))
            body = list(reversed(reports[code][lo:hi]))
            w.add(t, "observations", station=code,
                  file=w.file(t, f"observations-{code}-{t.strftime('%H')}.json", body))
        t += dt.timedelta(hours=1)

    # Settle every 30 minutes, calibrate once a day.
    t = START + dt.timedelta(minutes=5)
    while t < end:
        w.add(t, "settle")
        if t.hour == 6 and t.minute == 5:
            w.add(t + dt.timedelta(minutes=5), "calibrate")
        t += dt.timedelta(minutes=30)

    # Scans with their listing, and the book messages between them.
    counts = dict(books=0, changes=0, resizes=0, trades=0)
    noise_p = args.noise_per_hour * SCAN_MIN / 60.0
    trade_p = args.trades_per_hour * SCAN_MIN / 60.0
    shown = {}  # market id -> the YES quotes its books show
    t = START
    previous = None
    quotes_now = {}  # slug -> the YES quotes each bucket shows now
    shapes = {}  # market id -> its listing object
    while t < end:
        listed = [e for e in events if e["listed"] <= t < e["dropped"]]
        # Each market requotes now and then rather than at every scan; a decided day at once.
        for e in listed:
            fresh = quotes(e, t)
            held = quotes_now.setdefault(e["slug"], fresh)
            for b, q in enumerate(fresh):
                if t >= e["ends"] or rng.random() < REQUOTE:
                    held[b] = q
        w.add(t, "listing", file=w.file(t, f"listing-{t.strftime('%H%M')}.json",
                                        listing_json(listed, t, quotes_now, winners, shapes)))
        interval = (previous or t - dt.timedelta(minutes=SCAN_MIN), t)
        span = (interval[1] - interval[0]).total_seconds() - 60.0

        def within():
            return interval[0] + dt.timedelta(seconds=rng.uniform(0.0, span))

        for event in listed:
            if t >= event["closes"]:
                continue
            for m, (bid, ask) in zip(event["markets"], quotes_now[event["slug"]]):
                tops = books.tops(bid, ask)
                before = shown.get(m["id"])
                shown[m["id"]] = (bid, ask)
                fresh_market = before is None
                if fresh_market:
                    # A new market: both tokens' whole books just before its first scan.
                    at = t - dt.timedelta(seconds=30)
                    for side in ("yes", "no"):
                        w.add(at, "book", message=books.whole(m[side], m["conditionId"], *tops[side], ms(at)))
                        counts["books"] += 1
                    continue
                # The move to this scan's quotes: one message with both tokens' changes.
                changes = []
                if before != (bid, ask):
                    changes = books.moves(m["yes"], *tops["yes"]) + books.moves(m["no"], *tops["no"])
                if changes:
                    at = within()
                    w.add(at, "book", message=example.change_message(m["conditionId"], changes, ms(at)))
                    counts["changes"] += 1
                if rng.random() < noise_p:
                    change = books.resize(m[rng.choice(("yes", "no"))])
                    if change:
                        at = within()
                        w.add(at, "book", message=example.change_message(m["conditionId"], [change], ms(at)))
                        counts["resizes"] += 1
                if rng.random() < trade_p:
                    # Mostly sellers hitting the NO bids, where the maker quotes rest.
                    side = "SELL" if rng.random() < 0.7 else "BUY"
                    token = m["no"] if side == "SELL" or rng.random() < 0.5 else m["yes"]
                    price = books.best(token, "BUY" if side == "SELL" else "SELL")
                    if price is None:
                        continue
                    at = within()
                    w.add(at, "book", message={
                        "event_type": "last_trade_price", "asset_id": token, "market": m["conditionId"],
                        "price": price, "side": side, "size": str(rng.choice(range(20, 420, 10))),
                        "fee_rate_bps": "0", "timestamp": str(ms(at))})
                    at += dt.timedelta(milliseconds=rng.randint(50, 900))
                    w.add(at, "book", message=books.book_of(token, m["conditionId"], ms(at)))
                    counts["trades"] += 1
        w.add(t, "scan")
        previous = t
        t += dt.timedelta(minutes=SCAN_MIN)

    timeline_bytes = w.finish()
    steps = len(w.timeline)
    print(f"wrote {args.out}: {steps} timeline lines ({timeline_bytes / 1e6:.1f} MB), "
          f"{w.files} data files ({w.bytes / 1e6:.1f} MB), {len(events)} events, "
          f"{args.days} days from {iso(START)}")
    print(f"book messages: {counts['books']} whole books, {counts['changes']} quote moves, "
          f"{counts['resizes']} size changes, {counts['trades']} trades (each with a whole book); "
          f"{time.monotonic() - began:.1f} s")


if __name__ == "__main__":
    main()
