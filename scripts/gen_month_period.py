#!/usr/bin/env python3
"""Generates a recorded month for timing `korrin replay` (see docs/replay.md).

    python3 scripts/gen_month_period.py OUT_DIR [--days 30] [--events 40] [--seed N]
        [--noise-per-hour 0.5] [--trades-per-hour 0.25]

Everything is synthetic and reproducible: a fixed seed, no clock, no network, Python 3
standard library only. It writes OUT_DIR/timeline.jsonl and OUT_DIR/data/DAY/*.json in the
period format of examples/period/README.md (OUT_DIR is emptied first) and prints what it
wrote. The weather, forecast and market model build on the helpers of gen_example_period.py.

The month starts on 5 October 2026 (both daylight-saving ends fall inside it) and covers
the five stations of examples/stations.toml, each with a highest and a lowest event per day
(Fahrenheit buckets in New York City and Chicago, Celsius elsewhere). An event closes at
noon UTC after its day and is listed four days before that, as the venue lists a day three
to four days ahead, so that it is priced at leads 3, 2, 1 and 0 in its station's zone.
About `--events` events are open at a time: ten series of four open days make 40 (the
default); fewer events take fewer series (--events 10: three series, twelve events), more
events keep ten series open longer (--events 80: eight days). A closed event stays listed
with its winner for twelve hours. Every 15 minutes a listing and a scan; between
scans the books of both tokens of every open market move with the listing's quotes (one
level-change message per market), levels change size at `--noise-per-hour` messages per
market and hour, and trades print at `--trades-per-hour` per market and hour (each followed
by the token's whole book, as the venue sends it). Forecasts of four runs a day (00, 06,
12, 18 UTC, available 5.5 hours later) covering every day an open event can have, hourly
observations with the last 48 hours, fees once a day, a settle every 30 minutes and a
calibration every day at 06:10 UTC.

The shapes are those of the venue's recorded market-channel messages and listing objects:

- Whole books (`book`) list bids in ascending and asks in DESCENDING price (best bid and
  best ask last), with `tick_size` ("0.01" or "0.001"), `last_trade_price` (three
  decimals, "0.920"), `timestamp` (milliseconds) and a `hash`, every number a decimal text
  as the venue writes it: prices in their shortest form ("0.5", "0.51", "0.511") and sizes
  to the cent ("1304.72", "800").
- Level changes (`price_change`) carry `price_changes[]`, each with asset_id, price, side,
  size, hash and the token's best_bid and best_ask after the message; trades
  (`last_trade_price`) carry price, side, size ("85.36") and `fee_rate_bps` "0".
- Ticks: most markets trade on 0.01, one event in five on 0.001 throughout; a 0.01 market
  whose price falls below 0.04 or rises above 0.96 moves to 0.001 and back when it returns,
  each move a `tick_size_change` of both tokens (old_tick_size, new_tick_size as texts)
  before the books move. Quotes and levels always lie on the market's tick (a 0.001 book
  quotes 0.511 / 0.514), and the listing's `orderPriceMinTickSize` (a JSON number) is the
  tick at the time of the listing.
- Fees: the Fahrenheit events' markets charge the taker fee of the recorded schedule
  (`feesEnabled` true, a `feeType`, `feeSchedule` {"exponent": 1, "rate": 0.04, "takerOnly":
  true, "rebateRate": 0.25}), the others none (`feesEnabled` false, `feeType` null, no
  `feeSchedule`); the fees file names every market with that rate (0.04 or 0).
- Market objects carry `closed`, `acceptingOrders`, `bestBid`/`bestAsk` (numbers),
  `liquidity`/`volume` (texts) and `outcomePrices` (texts: the YES mid while open, ["1","0"]
  or ["0","1"] once decided). A bucket the day's observations rule out (a highest already
  above it, a lowest already below it) closes at the next listing, its last quotes kept, and
  its books go quiet; once the local day is over no market of the event accepts orders
  until the event closes (the books move once to the decided prices, then no size changes
  or trades).
- The feed starts mid-stream: a new market's whole books come a few seconds after the listing
  that first lists it, and for one new market in four a level change of one token comes
  between that listing and the token's first whole book.
- One book or level-change message in fifty is sent twice (the same frame repeated; trades
  are never repeated: a repeated trade cannot be told from a second one), and where a
  market's quotes move and a level changes size in the same interval, half the size
  changes arrive just after the move with a timestamp older than the move's.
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
FIRST_BOOK_S = 5  # a new market's whole books come this long after the listing that lists it
OPEN_DAYS = 4  # an event is listed this many days before its close: leads 3 to 0
# Ticks in thousandths of a dollar: every price is handled as whole thousandths, so that a
# level's text is the same in every message.
COARSE, FINE = 10, 1
FINE_EVENTS = 0.2  # the share of events whose markets trade on 0.001 throughout
FINE_BELOW, FINE_ABOVE = 0.04, 0.96  # a 0.01 market moves to 0.001 outside these prices
EARLY_CHANGE = 0.25  # the share of new markets whose feed starts with a level change
REPEAT = 0.02  # the share of book and level-change messages sent twice
LATE = 0.5  # the share of size changes beside a quote move that arrive late
# The fee schedule of the recorded fee-bearing market object, and a fee type name for it.
FEE_SCHEDULE = {"exponent": 1, "rate": 0.04, "takerOnly": True, "rebateRate": 0.25}
FEE_TYPE = "weather_fees"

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
    p.add_argument("--events", type=int, default=40, help="events open at a time (about)")
    p.add_argument("--seed", type=int, default=SEED)
    p.add_argument("--noise-per-hour", type=float, default=0.5,
                   help="level size changes per open market and hour")
    p.add_argument("--trades-per-hour", type=float, default=0.25, help="trades per open market and hour")
    args = p.parse_args()
    if args.days < 1 or args.events < 1:
        p.error("--days and --events must be at least 1")
    return args


def layout(events):
    """(series, open days) for about `events` events open at a time."""
    open_days = max(OPEN_DAYS, math.ceil(events / len(SERIES)))
    return SERIES[:min(len(SERIES), math.ceil(events / open_days))], open_days


def iso(t):
    return example.iso(t)


def ms(t):
    return int(t.timestamp() * 1000)


# ---- Venue numbers: prices in thousandths, sizes in cents, written as the venue does ----

PRICE_TEXTS = [""] + [("0.%03d" % mills).rstrip("0") for mills in range(1, 1000)]


def price_text(mills):
    """A price of 1 to 999 thousandths in its shortest form: "0.5", "0.51", "0.511"."""
    return PRICE_TEXTS[mills]


def tick_text(tick):
    return price_text(tick)


def size_text(cents):
    """A size in its shortest form to the cent: "800", "17512.3", "1304.72"."""
    whole, frac = divmod(cents, 100)
    return str(whole) if frac == 0 else ("%d.%02d" % (whole, frac)).rstrip("0")


def cents(rng, lo, hi):
    """A size from `lo` to `hi` cents (rng.randint, without its cost on the hot path)."""
    return lo + int(rng.random() * (hi - lo + 1))


def hash_text(rng):
    return "%040x" % rng.getrandbits(160)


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

def forecast_response(rng, weather, code, run, available, ahead):
    """The ensemble response of the run at `run` (UTC), hourly in GMT from the UTC day before
    `available` to 06:00 `ahead` days after it: every local day an open event can have."""
    st = STATIONS[code]
    zone = ZoneInfo(st["zone"])
    first = dt.datetime.combine(available.date() - dt.timedelta(days=1), dt.time(0), UTC)
    hours = [first + dt.timedelta(hours=i) for i in range(24 * (ahead + 1) + 6)]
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


def day_reports(reports, times, code, day):
    """(obsTime, temp) of the reports of the station's local `day`, oldest first."""
    lo = bisect.bisect_left(times, int(local_day_start(code, day).timestamp()))
    hi = bisect.bisect_left(times, int(local_day_end(code, day).timestamp()))
    return [(r["obsTime"], r["temp"]) for r in reports[lo:hi]]


def local_day_start(code, day):
    zone = ZoneInfo(STATIONS[code]["zone"])
    return dt.datetime.combine(day, dt.time(0), zone).astimezone(UTC)


def local_day_end(code, day):
    return local_day_start(code, day + dt.timedelta(days=1))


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
    fine = rng.random() < FINE_EVENTS
    fees = unit == "F"
    markets = []
    for lo, hi in buckets_for(rng, weather, code, kind, day):
        markets.append(dict(id=ids.market(), conditionId=example.hexid(), label=example.label(lo, hi, unit),
                            lo=lo, hi=hi, yes=example.digits(30), no=example.digits(30), fine=fine,
                            fees=fees, liquidity="%.5f" % rng.uniform(300, 6000),
                            volume="%.6f" % rng.uniform(1000, 40000),
                            tick=FINE if fine else COARSE, quote=None, closed=False, shown=None, book_tick=None))
    closes = dt.datetime.combine(day + dt.timedelta(days=1), dt.time(12), UTC)
    return dict(code=code, kind=kind, unit=unit, day=day, slug=slug, markets=markets,
                title=f"{kind.capitalize()} temperature in {st['city']} on {month} {day.day}?",
                liquidity=round(rng.uniform(6000, 20000), 2), phase=rng.uniform(0, 2 * math.pi),
                bias=rng.gauss(0.0, 1.2), listed=closes - dt.timedelta(days=open_days), closes=closes,
                dropped=closes + dt.timedelta(hours=12), begins=local_day_start(code, day),
                ends=local_day_end(code, day), truth=example.to_unit(weather.extreme(code, day, kind), unit))


def fair(event, t):
    """The fair YES price of every bucket at `t`: the market's centre nears the truth as the
    day ends and swings with a period of twelve hours, so trends form and reverse."""
    left = (event["closes"] - t).total_seconds() / 86400.0
    scale = 1.8 if event["unit"] == "F" else 1.0
    if t >= event["ends"]:
        centre, spread = event["truth"], 0.35 * scale
    else:
        centre = event["truth"] + event["bias"] * scale * min(1.0, left / 3.0)
        spread = (0.8 + 0.45 * min(left, 4.0)) * scale
        centre += 0.4 * spread * math.sin(2 * math.pi * t.timestamp() / 43200.0 + event["phase"])
    return example.market_probs([(m["lo"], m["hi"]) for m in event["markets"]], centre, spread)


def tick_for(market, p):
    if market["fine"] or p < FINE_BELOW or p > FINE_ABOVE:
        return FINE
    return COARSE


def quote_on(p, tick):
    """The YES (bid, ask) in thousandths for the fair price `p` on `tick`: two ticks wide on
    0.01, three on 0.001 (as the recorded 0.511 / 0.514), inside (0, 1)."""
    if tick == COARSE:
        bid = min(max(round((p - 0.01) * 100), 1), 96) * 10
        return bid, bid + 20
    bid = min(max(round((p - 0.0015) * 1000), 1), 996)
    return bid, bid + 3


def knocked_out(event, m, extreme):
    """Whether the day's extreme so far rules the bucket out."""
    t = example.settle_round(example.to_unit(extreme, event["unit"]))
    if event["kind"] == "highest":
        return m["hi"] is not None and t > m["hi"]
    return m["lo"] is not None and t < m["lo"]


def fee_entry(m):
    return {"rate": FEE_SCHEDULE["rate"] if m["fees"] else 0.0, "exponent": FEE_SCHEDULE["exponent"],
            "taker_only": FEE_SCHEDULE["takerOnly"]}


def market_base(event, m, index):
    """The parts of a market object that stay between listings."""
    base = {"id": m["id"], "conditionId": m["conditionId"], "groupItemTitle": m["label"],
            "clobTokenIds": json.dumps([m["yes"], m["no"]]), "liquidity": m["liquidity"],
            "volume": m["volume"], "feesEnabled": m["fees"], "feeType": FEE_TYPE if m["fees"] else None}
    if m["fees"]:
        base["feeSchedule"] = dict(FEE_SCHEDULE)
    if index == 0:
        # The resolution text, which the venue writes on an event's first market.
        base["description"] = example.description(event["kind"], STATIONS[event["code"]]["url"])
    return base


def mid_texts(bid, ask):
    yes = (bid + ask) / 2000.0
    return '["%s", "%s"]' % tuple(("%.4f" % p).rstrip("0").rstrip(".") for p in (yes, 1.0 - yes))


def listing_json(events, t, winners, bases):
    """The listing at `t`; `bases` keeps each market's unchanging part (market id -> object)."""
    out = []
    for event in events:
        closed = t >= event["closes"]
        accepting = t < event["ends"]
        markets = []
        for i, m in enumerate(event["markets"]):
            base = bases.get(m["id"])
            if base is None:
                base = bases[m["id"]] = market_base(event, m, i)
            market = dict(base)
            if closed:
                won = winners[event["slug"]] == m["label"]
                market.update(bestBid=0.99 if won else 0.001, bestAsk=0.999 if won else 0.01,
                              outcomePrices=json.dumps(["1", "0"] if won else ["0", "1"]),
                              closed=True, acceptingOrders=False, orderPriceMinTickSize=FINE / 1000)
            else:
                bid, ask = m["quote"]
                market.update(bestBid=bid / 1000, bestAsk=ask / 1000,
                              outcomePrices=json.dumps(["0", "1"]) if m["closed"] else mid_texts(bid, ask),
                              closed=m["closed"], acceptingOrders=accepting and not m["closed"],
                              orderPriceMinTickSize=m["tick"] / 1000)
            markets.append(market)
        out.append(example.event_json(event, markets, event["day"], closed))
    return out


# ---- Books ----

class Books:
    """The levels resting on every token (price in thousandths -> size text), and the
    messages that move them, written as the venue writes them."""

    def __init__(self, rng):
        self.rng = rng
        self.resting = {}  # token -> {"BUY": {mills: size}, "SELL": {mills: size}}
        self.last_trade = {}  # token -> price of its last trade, thousandths

    @staticmethod
    def tops(bid, ask):
        """(bid, ask) of the YES and the NO token from the YES quotes."""
        return {"yes": (bid, ask), "no": (1000 - ask, 1000 - bid)}

    @staticmethod
    def prices(best, step):
        return [p for p in (best, best + step) if 0 < p < 1000]

    def fresh(self, best, step):
        return {p: size_text(cents(self.rng, 2000, 16000)) for p in self.prices(best, step)}

    def whole(self, token, market, bid, ask, tick, ts):
        self.resting[token] = {"BUY": self.fresh(bid, -tick), "SELL": self.fresh(ask, tick)}
        self.last_trade.setdefault(token, bid)
        return self.book_of(token, market, tick, ts)

    def book_of(self, token, market, tick, ts):
        """The token's whole book: bids ascending, asks descending, as the venue lists them."""
        r = self.resting[token]
        return {"market": market, "asset_id": token, "timestamp": str(ts), "hash": hash_text(self.rng),
                "bids": [{"price": price_text(p), "size": r["BUY"][p]} for p in sorted(r["BUY"])],
                "asks": [{"price": price_text(p), "size": r["SELL"][p]} for p in sorted(r["SELL"], reverse=True)],
                "tick_size": tick_text(tick), "event_type": "book",
                "last_trade_price": "%.3f" % (self.last_trade[token] / 1000)}

    def best(self, token, side):
        levels = self.resting[token][side]
        if not levels:
            return None
        return max(levels) if side == "BUY" else min(levels)

    def entry(self, token, mills, side, size):
        """One level change of a price_change message; its best_bid and best_ask are filled
        in by message() once every change of the message is applied."""
        return {"asset_id": token, "price": price_text(mills), "side": side, "size": size,
                "hash": hash_text(self.rng)}

    def message(self, market, entries, ts):
        """A price_change message; each change carries its token's best levels after the
        whole message, as the venue's book has them."""
        tops = {}
        for e in entries:
            token = e["asset_id"]
            top = tops.get(token)
            if top is None:
                bid, ask = self.best(token, "BUY"), self.best(token, "SELL")
                top = tops[token] = (price_text(bid) if bid else "0", price_text(ask) if ask else "1")
            e["best_bid"], e["best_ask"] = top
        return {"market": market, "price_changes": entries, "event_type": "price_change",
                "timestamp": str(ts)}

    def moves(self, token, bid, ask, tick):
        """Level changes that move the token's top to (bid, ask) on `tick`; none when its
        prices stay."""
        changes = []
        for side, best, step in (("BUY", bid, -tick), ("SELL", ask, tick)):
            old = self.resting[token][side]
            prices = self.prices(best, step)
            if old.keys() == set(prices):
                continue
            # Only levels that come or go change: a price that stays keeps its size.
            fresh = {p: old[p] if p in old else size_text(cents(self.rng, 2000, 16000)) for p in prices}
            changes += [self.entry(token, p, side, "0") for p in sorted(old) if p not in fresh]
            changes += [self.entry(token, p, side, s) for p, s in fresh.items() if p not in old]
            self.resting[token][side] = fresh
        return changes

    def resize(self, token):
        """One level of the token changes size; absent when it has none."""
        side = self.rng.choice(("BUY", "SELL"))
        levels = self.resting[token][side]
        if not levels:
            return None
        price = self.rng.choice(sorted(levels))
        size = size_text(cents(self.rng, 1000, 30000))
        levels[price] = size
        return self.entry(token, price, side, size)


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
    series, open_days = layout(args.events)
    end = START + dt.timedelta(days=args.days)

    if os.path.isdir(args.out):
        shutil.rmtree(args.out)
    os.makedirs(args.out)
    w = Writer(args.out)

    first_day = START.date() - dt.timedelta(days=5)
    last_day = end.date() + dt.timedelta(days=open_days + 3)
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

    # Observations up to the end of the last event's day, and the winners they decide.
    codes = sorted({code for code, _ in series})
    last = max([end] + [e["ends"] for e in events]) + dt.timedelta(hours=1)
    reports = {code: all_reports(rng, weather, code, START - dt.timedelta(days=3), last) for code in codes}
    obs_times = {code: [r["obsTime"] for r in rs] for code, rs in reports.items()}
    winners = {}
    for event in events:
        event["observed"] = day_reports(reports[event["code"]], obs_times[event["code"]], event["code"], event["day"])
        temps = [temp for _, temp in event["observed"]]
        x = max(temps) if event["kind"] == "highest" else min(temps)
        t = example.settle_round(example.to_unit(x, event["unit"]))
        winners[event["slug"]] = next(m["label"] for m in event["markets"] if example.in_bucket(t, m["lo"], m["hi"]))

    # Fees once a day: every market listed before the next, at its schedule's rate.
    t = START
    while t < end:
        fees = {m["conditionId"]: fee_entry(m) for event in events if event["listed"] < t + dt.timedelta(days=1)
                for m in event["markets"]}
        w.add(t, "fees", file=w.file(t, "fees.json", fees))
        t += dt.timedelta(days=1)

    # Forecasts: the run before the month at its start, then four runs a day.
    runs = [(START - dt.timedelta(hours=6), START)]
    run = START
    while run + dt.timedelta(hours=5, minutes=30) < end:
        runs.append((run, run + dt.timedelta(hours=5, minutes=30)))
        run += dt.timedelta(hours=6)
    for run, available in runs:
        for code in codes:
            response = forecast_response(rng, weather, code, run, available, open_days)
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
    counts = dict(books=0, changes=0, resizes=0, trades=0, ticks=0, early=0, repeats=0, late=0, knocked=0)
    noise_p = args.noise_per_hour * SCAN_MIN / 60.0
    trade_p = args.trades_per_hour * SCAN_MIN / 60.0

    def send(at, message, repeatable=True):
        w.add(at, "book", message=message)
        if repeatable and rng.random() < REPEAT:
            w.add(at, "book", message=message)
            counts["repeats"] += 1

    t = START
    previous = None
    bases = {}  # market id -> the unchanging part of its listing object
    while t < end:
        listed = [e for e in events if e["listed"] <= t < e["dropped"]]
        # Each market requotes now and then rather than at every scan; a decided day at once.
        # A bucket the day's reports rule out closes and keeps its last quotes.
        for e in listed:
            if t >= e["closes"]:
                continue
            decided = t >= e["ends"]
            if e["begins"] <= t:
                now = int(t.timestamp())
                seen = [temp for at, temp in e["observed"] if at <= now]
                extreme = (max(seen) if e["kind"] == "highest" else min(seen)) if seen else None
            else:
                extreme = None
            for m, p in zip(e["markets"], fair(e, t)):
                if m["closed"]:
                    continue
                if extreme is not None and m["quote"] is not None and knocked_out(e, m, extreme):
                    m["closed"] = True
                    counts["knocked"] += 1
                    continue
                if m["quote"] is None or decided or rng.random() < REQUOTE:
                    m["tick"] = tick_for(m, p)
                    m["quote"] = quote_on(p, m["tick"])
        w.add(t, "listing", file=w.file(t, f"listing-{t.strftime('%H%M')}.json",
                                        listing_json(listed, t, winners, bases)))
        interval = (previous or t - dt.timedelta(minutes=SCAN_MIN), t)
        span = (interval[1] - interval[0]).total_seconds() - 60.0

        def within(after=None):
            """A time of the interval, after `after` when given: what happens to a book after
            its move comes after it."""
            if after is None:
                # After the whole books of the markets the interval's first listing brought.
                return interval[0] + dt.timedelta(seconds=rng.uniform(2 * FIRST_BOOK_S, span))
            left = (interval[0] + dt.timedelta(seconds=span) - after).total_seconds()
            return after + dt.timedelta(seconds=rng.uniform(0.0, left))

        for event in listed:
            if t >= event["closes"]:
                continue
            accepting = t < event["ends"]
            for m in event["markets"]:
                if m["closed"]:
                    continue  # a closed market's books go quiet
                bid, ask = m["quote"]
                tick = m["tick"]
                tops = books.tops(bid, ask)
                before = m["shown"]
                m["shown"] = (bid, ask)
                if before is None:
                    # A new market: both tokens' whole books a few seconds after the listing
                    # that first lists it (a feed subscribes to what the listing names, and the
                    # venue answers a subscription with the whole book), one in four after a
                    # level change of one token (the feed starts mid-stream).
                    at = t + dt.timedelta(seconds=FIRST_BOOK_S)
                    whole = [books.whole(m[side], m["conditionId"], *tops[side], tick, ms(at)) for side in ("yes", "no")]
                    if rng.random() < EARLY_CHANGE:
                        book = rng.choice(whole)
                        side, level = rng.choice([("BUY", l) for l in book["bids"]] + [("SELL", l) for l in book["asks"]])
                        early_at = t + dt.timedelta(seconds=rng.uniform(1.0, FIRST_BOOK_S - 1.0))
                        entry = {"asset_id": book["asset_id"], "price": level["price"], "side": side,
                                 "size": level["size"], "hash": hash_text(rng)}
                        send(early_at, books.message(m["conditionId"], [entry], ms(early_at)))
                        counts["early"] += 1
                    for book in whole:
                        send(at, book)
                        counts["books"] += 1
                    m["book_tick"] = tick
                    continue
                # The move to this scan's quotes: one message with both tokens' changes, after
                # the tick change when the market's tick moved.
                moved = None
                if before != (bid, ask):
                    changes = books.moves(m["yes"], *tops["yes"], tick) + books.moves(m["no"], *tops["no"], tick)
                    if changes:
                        moved = within()
                        if m["book_tick"] != tick:
                            for side in ("yes", "no"):
                                send(moved, {"asset_id": m[side], "event_type": "tick_size_change",
                                             "market": m["conditionId"], "new_tick_size": tick_text(tick),
                                             "old_tick_size": tick_text(m["book_tick"]),
                                             "timestamp": str(ms(moved))}, repeatable=False)
                            m["book_tick"] = tick
                            counts["ticks"] += 1
                        send(moved, books.message(m["conditionId"], changes, ms(moved)))
                        counts["changes"] += 1
                if not accepting:
                    continue  # the day is over: no more orders, no sizes changing, no trades
                if rng.random() < noise_p:
                    change = books.resize(m[rng.choice(("yes", "no"))])
                    if change:
                        if moved is not None and rng.random() < LATE:
                            # Sent before the move, received after it.
                            at = moved + dt.timedelta(milliseconds=rng.randint(50, 900))
                            sent = ms(moved) - rng.randint(1000, 30000)
                            counts["late"] += 1
                        else:
                            at = within(moved)
                            sent = ms(at)
                        send(at, books.message(m["conditionId"], [change], sent))
                        counts["resizes"] += 1
                if rng.random() < trade_p:
                    # Mostly sellers hitting the NO bids, where the maker quotes rest.
                    side = "SELL" if rng.random() < 0.7 else "BUY"
                    token = m["no"] if side == "SELL" or rng.random() < 0.5 else m["yes"]
                    price = books.best(token, "BUY" if side == "SELL" else "SELL")
                    if price is None:
                        continue
                    at = within(moved)
                    books.last_trade[token] = price
                    send(at, {"asset_id": token, "event_type": "last_trade_price", "fee_rate_bps": "0",
                              "market": m["conditionId"], "price": price_text(price), "side": side,
                              "size": size_text(cents(rng, 2000, 42000)), "timestamp": str(ms(at))},
                         repeatable=False)
                    at += dt.timedelta(milliseconds=rng.randint(50, 900))
                    send(at, books.book_of(token, m["conditionId"], tick, ms(at)))
                    counts["trades"] += 1
        w.add(t, "scan")
        previous = t
        t += dt.timedelta(minutes=SCAN_MIN)

    timeline_bytes = w.finish()
    steps = len(w.timeline)
    print(f"wrote {args.out}: {steps} timeline lines ({timeline_bytes / 1e6:.1f} MB), "
          f"{w.files} data files ({w.bytes / 1e6:.1f} MB), {len(events)} events "
          f"({len(series)} series listed {open_days} days ahead), {args.days} days from {iso(START)}")
    print(f"book messages: {counts['books']} whole books, {counts['changes']} quote moves, "
          f"{counts['resizes']} size changes, {counts['trades']} trades (each with a whole book), "
          f"{counts['ticks']} tick changes (two tokens each), {counts['early']} level changes before a "
          f"first book, {counts['repeats']} repeated, {counts['late']} late; {counts['knocked']} buckets "
          f"closed early; {time.monotonic() - began:.1f} s")


if __name__ == "__main__":
    main()
