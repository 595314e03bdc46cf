#!/usr/bin/env python3
"""Generates the example recorded period under examples/period/ (see its README.md).

Everything here is synthetic and reproducible: a fixed seed, no clock, no network, Python 3
standard library only. Run it from anywhere; it rewrites examples/period/ except README.md.

The story: four daily temperature events for 18 July 2026 (New York City highest and lowest
in Fahrenheit, London highest and Shanghai lowest in Celsius). Two scan sessions, on 16 and
17 July from 12:00 to 15:00 UTC every 30 minutes, see the market's prices drift towards the
forecast while the ensemble says warmer (colder) than the market; order-book messages keep
the books of every token and trades fill maker quotes on New York and Shanghai buckets
(London's quotes expire). Station observations of the day arrive on 18 and 19 July, the
final listing marks the winners, then settle and calibrate run.
"""

import datetime as dt
import json
import math
import os
import random
import shutil
from zoneinfo import ZoneInfo

SEED = 20260718
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "period")
TARGET = dt.date(2026, 7, 18)
UTC = dt.timezone.utc

# Model selector -> (response suffix, member count) as the ensemble service names them.
MODELS = [
    ("ecmwf_ifs025", "ecmwf_ifs025_ensemble", 51),
    ("gfs_seamless", "ncep_gefs_seamless", 31),
    ("icon_seamless", "icon_seamless_eps", 40),
]
MODEL_OFFSET = {"ecmwf_ifs025": 0.0, "gfs_seamless": 0.5, "icon_seamless": -0.4}

STATIONS = {
    "KLGA": dict(city="New York City", lat=40.7769, lon=-73.874, elev=6.0,
                 zone="America/New_York", url="https://www.wunderground.com/history/daily/us/ny/new-york-city/KLGA",
                 high=31.4, low=22.6),
    "EGLC": dict(city="London", lat=51.5053, lon=0.0553, elev=5.0, zone="Europe/London",
                 url="https://www.wunderground.com/history/daily/gb/london/EGLC", high=24.3, low=14.8),
    "ZSPD": dict(city="Shanghai", lat=31.1434, lon=121.805, elev=4.0, zone="Asia/Shanghai",
                 url="https://www.wunderground.com/history/daily/cn/shanghai/ZSPD", high=34.6, low=27.3),
}

# (station, kind, unit, buckets as (lo, hi) whole degrees with None for open ends,
#  market centre at the first and the last scan, market spread, in the bucket's unit)
EVENTS = [
    ("KLGA", "highest", "F", [(None, 83), (84, 85), (86, 87), (88, 89), (90, 91), (92, 93), (94, None)],
     86.2, 88.0, 2.0),
    ("KLGA", "lowest", "F", [(None, 69), (70, 71), (72, 73), (74, 75), (76, 77), (78, None)],
     75.0, 74.0, 1.8),
    ("EGLC", "highest", "C", [(None, 20), (21, 21), (22, 22), (23, 23), (24, 24), (25, 25), (26, None)],
     22.4, 23.4, 1.0),
    ("ZSPD", "lowest", "C", [(None, 24), (25, 25), (26, 26), (27, 27), (28, 28), (29, None)],
     25.9, 26.6, 0.9),
]
# Events whose NO quotes meet sellers; the others' maker quotes expire.
TRADED = {("KLGA", "highest"), ("KLGA", "lowest"), ("ZSPD", "lowest")}

rng = random.Random(SEED)


def iso(t):
    return t.astimezone(UTC).strftime("%Y-%m-%dT%H:%M:%SZ")


def label(lo, hi, unit):
    deg = "°" + unit
    if lo is None:
        return f"{hi}{deg} or below"
    if hi is None:
        return f"{lo}{deg} or above"
    if lo == hi:
        return f"{lo}{deg}"
    return f"{lo}-{hi}{deg}"


def to_unit(celsius, unit):
    return celsius * 9.0 / 5.0 + 32.0 if unit == "F" else celsius


def settle_round(value):
    """Whole degrees, halves away from zero, as settlement rounds."""
    return int(math.floor(abs(value) + 0.5)) * (1 if value >= 0 else -1)


def in_bucket(t, lo, hi):
    return (lo is None or t >= lo) and (hi is None or t <= hi)


def norm_cdf(x):
    return 0.5 * (1.0 + math.erf(x / math.sqrt(2.0)))


def market_probs(buckets, centre, spread):
    out = []
    for lo, hi in buckets:
        a = -math.inf if lo is None else (lo - 0.5 - centre) / spread
        b = math.inf if hi is None else (hi + 0.5 - centre) / spread
        out.append(norm_cdf(b) - (norm_cdf(a) if a != -math.inf else 0.0))
    return out


def digits(n):
    return str(rng.randint(1, 9)) + "".join(str(rng.randint(0, 9)) for _ in range(n - 1))


def hexid():
    return "0x" + "".join(rng.choice("0123456789abcdef") for _ in range(64))


def price_text(p):
    return f"{p:.2f}"


# ---- Shapes of a day ----

def shape(local_hour):
    """0 at 05:00 and 1 at 15:00 local time, cosine in between."""
    h = local_hour % 24
    if 5 <= h <= 15:
        return 0.5 - 0.5 * math.cos(math.pi * (h - 5) / 10)
    d = (h - 15) if h > 15 else (h + 9)
    return 0.5 + 0.5 * math.cos(math.pi * d / 14)


def local_day_window(zone):
    """The GMT hours from two hours before the local target day to two hours after it."""
    start = dt.datetime.combine(TARGET, dt.time(0), ZoneInfo(zone)).astimezone(UTC)
    start -= dt.timedelta(hours=2)
    return [start + dt.timedelta(hours=i) for i in range(28)]


# ---- Forecast responses ----

def forecast_response(code, bias, sd):
    st = STATIONS[code]
    zone = ZoneInfo(st["zone"])
    hours = local_day_window(st["zone"])
    hourly = {"time": [h.strftime("%Y-%m-%dT%H:%M") for h in hours]}
    units = {"time": "iso8601"}
    for selector, suffix, count in MODELS:
        for m in range(count):
            high = st["high"] + bias + MODEL_OFFSET[selector] + rng.gauss(0.0, sd)
            low = st["low"] + bias + MODEL_OFFSET[selector] + rng.gauss(0.0, sd * 0.8)
            if low > high - 3.0:
                low = high - 3.0
            values = []
            for h in hours:
                local = h.astimezone(zone)
                hour = local.hour + local.minute / 60.0
                values.append(round(low + (high - low) * shape(hour), 1))
            key = "temperature_2m" + (f"_member{m:02d}" if m else "") + "_" + suffix
            hourly[key] = values
            units[key] = "°C"
    return {
        "latitude": st["lat"], "longitude": st["lon"], "generationtime_ms": 41.7,
        "utc_offset_seconds": 0, "timezone": "GMT", "timezone_abbreviation": "GMT",
        "elevation": st["elev"], "hourly_units": units, "hourly": hourly,
    }


# ---- Observations ----

def observations(code, until):
    st = STATIONS[code]
    zone = ZoneInfo(st["zone"])
    t = dt.datetime(2026, 7, 17, 0, 0, tzinfo=UTC)
    reports = []
    while t <= until:
        local = t.astimezone(zone)
        day_shift = (local.date() - TARGET).days * 0.6
        high, low = st["high"] - day_shift, st["low"] - day_shift
        hour = local.hour + local.minute / 60.0
        temp = round(low + (high - low) * shape(hour) + rng.gauss(0.0, 0.15), 1)
        if local.date() == TARGET:
            temp = min(max(temp, st["low"]), st["high"])
        if local.date() == TARGET and abs(hour - 15) < 0.01:
            temp = st["high"]
        if local.date() == TARGET and abs(hour - 5) < 0.01:
            temp = st["low"]
        reports.append({
            "icaoId": code, "obsTime": int(t.timestamp()),
            "reportTime": t.strftime("%Y-%m-%dT%H:%M:%S.000Z"), "temp": temp,
        })
        t += dt.timedelta(hours=1)
    reports.reverse()  # the service lists the newest first
    return reports


def observed_extreme(reports, code, kind):
    zone = ZoneInfo(STATIONS[code]["zone"])
    temps = [r["temp"] for r in reports
             if dt.datetime.fromtimestamp(r["obsTime"], UTC).astimezone(zone).date() == TARGET]
    return max(temps) if kind == "highest" else min(temps)


# ---- The listing ----

def make_events():
    events = []
    month = TARGET.strftime("%B")
    for code, kind, unit, buckets, c0, c1, spread in EVENTS:
        st = STATIONS[code]
        title = f"{kind.capitalize()} temperature in {st['city']} on {month} {TARGET.day}?"
        slug = f"{kind}-temperature-in-{st['city'].lower().replace(' ', '-')}-on-{month.lower()}-{TARGET.day}-2026"
        markets = []
        for lo, hi in buckets:
            markets.append(dict(id=digits(6), conditionId=hexid(), label=label(lo, hi, unit),
                                lo=lo, hi=hi, yes=digits(30), no=digits(30)))
        events.append(dict(code=code, kind=kind, unit=unit, buckets=buckets, c0=c0, c1=c1,
                           spread=spread, title=title, slug=slug, markets=markets,
                           liquidity=round(rng.uniform(6000, 20000), 2), phase=rng.uniform(0, 6)))
    return events


def quotes(event, step, steps):
    """YES (bid, ask) of every bucket at scan `step` of `steps`."""
    progress = step / (steps - 1)
    centre = event["c0"] + (event["c1"] - event["c0"]) * progress
    centre += 0.45 * event["spread"] * math.sin(1.3 * step + event["phase"])
    out = []
    for p in market_probs(event["buckets"], centre, event["spread"]):
        bid = min(max(round(p - 0.01, 2), 0.01), 0.96)
        out.append((bid, round(bid + 0.02, 2)))
    return out


def market_json(m, bid, ask, description=None, won=None):
    """One bucket market as the listing serves it; `won` (True or False) marks a closed one."""
    market = {
        "id": m["id"], "conditionId": m["conditionId"], "groupItemTitle": m["label"],
        "clobTokenIds": json.dumps([m["yes"], m["no"]]),
        "bestBid": bid, "bestAsk": ask,
    }
    if description is not None:
        market["description"] = description
    if won is not None:
        market["outcomePrices"] = json.dumps(["1" if won else "0", "0" if won else "1"])
        market["closed"] = True
    return market


def description(kind, url):
    return (f"This market resolves to the bucket containing the {kind} temperature "
            f"recorded at the station, as reported by Weather Underground: {url}.")


def event_json(event, markets, end_date, closed):
    return {
        "slug": event["slug"], "title": event["title"],
        "endDate": end_date.isoformat() + "T12:00:00Z",
        "liquidity": event["liquidity"], "volume": round(event["liquidity"] * 2.7, 2),
        "closed": closed, "markets": markets,
    }


def listing_json(events, quotes_by_event, winners=None):
    out = []
    for event, qs in zip(events, quotes_by_event):
        st = STATIONS[event["code"]]
        markets = []
        for i, (m, (bid, ask)) in enumerate(zip(event["markets"], qs)):
            won = None if winners is None else winners[event["slug"]] == m["label"]
            markets.append(market_json(m, bid, ask, description(event["kind"], st["url"]) if i == 0 else None, won))
        out.append(event_json(event, markets, TARGET, winners is not None))
    return out


# ---- Books ----

def levels(best, step, count, descending):
    out = []
    for i in range(count):
        p = round(best - i * step if descending else best + i * step, 2)
        if 0.0 < p < 1.0:
            out.append({"price": price_text(p), "size": str(rng.choice(range(20, 160, 5)))})
    out.sort(key=lambda level: float(level["price"]))  # the venue lists both sides ascending
    return out


def token_tops(bid, ask):
    """(bid, ask) of the YES and the NO token from the YES quotes."""
    return {"yes": (bid, ask), "no": (round(1 - ask, 2), round(1 - bid, 2))}


def book_message(token, market, bid, ask, ts):
    return {"event_type": "book", "asset_id": token, "market": market,
            "bids": levels(bid, 0.01, 2, True), "asks": levels(ask, 0.01, 2, False),
            "timestamp": str(ts), "hash": "0x" + "".join(rng.choice("0123456789abcdef") for _ in range(40))}


def change_message(market, changes, ts):
    return {"event_type": "price_change", "market": market, "timestamp": str(ts),
            "price_changes": changes}


def model_yes_prob(response, code, kind, lo, hi, unit):
    """The share of all members in the bucket, near what the scan will compute."""
    zone = ZoneInfo(STATIONS[code]["zone"])
    times = [dt.datetime.strptime(t, "%Y-%m-%dT%H:%M").replace(tzinfo=UTC).astimezone(zone)
             for t in response["hourly"]["time"]]
    inside = [i for i, t in enumerate(times) if t.date() == TARGET]
    hits = total = 0
    for key, values in response["hourly"].items():
        if key == "time":
            continue
        day = [values[i] for i in inside]
        x = max(day) if kind == "highest" else min(day)
        total += 1
        hits += in_bucket(settle_round(to_unit(x, unit)), lo, hi)
    return hits / total


def main():
    if os.path.isdir(OUT):
        for name in os.listdir(OUT):
            if name != "README.md":
                path = os.path.join(OUT, name)
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    os.makedirs(os.path.join(OUT, "data"), exist_ok=True)
    timeline = []

    def write(name, value):
        with open(os.path.join(OUT, "data", name), "w", encoding="utf-8") as f:
            json.dump(value, f, ensure_ascii=False, separators=(",", ":"))
            f.write("\n")
        return "data/" + name

    def add(at, kind, **fields):
        timeline.append((at, len(timeline), dict(at=iso(at), type=kind, **fields)))

    events = make_events()

    # Fees: New York's markets charge the taker fee, the rest none.
    fees = {"default": {"rate": 0.0, "exponent": 1, "taker_only": True}}
    for event in events:
        if event["code"] == "KLGA":
            for m in event["markets"]:
                fees[m["conditionId"]] = {"rate": 0.05, "exponent": 1, "taker_only": True}
    add(dt.datetime(2026, 7, 16, 11, 0, tzinfo=UTC), "fees", file=write("fees.json", fees))

    # Forecasts: a first run that is too warm and too wide, a second one closer to the day.
    responses = {}
    for version, (at, bias, sd) in enumerate([
            (dt.datetime(2026, 7, 16, 11, 0, tzinfo=UTC), 0.4, 1.3),
            (dt.datetime(2026, 7, 17, 6, 0, tzinfo=UTC), 0.1, 1.0)], start=1):
        for code in STATIONS:
            response = forecast_response(code, bias, sd)
            responses[(code, version)] = response
            add(at, "forecast", station=code, file=write(f"forecast-{code}-{version}.json", response))

    # Two scan sessions, seven scans each, 30 minutes apart.
    sessions = [dt.datetime(2026, 7, 16, 12, 0, tzinfo=UTC), dt.datetime(2026, 7, 17, 12, 0, tzinfo=UTC)]
    steps = 7 * len(sessions)
    last_tops = {}
    resting = {}  # token -> venue side -> price texts resting
    step = 0
    for s, start in enumerate(sessions):
        for k in range(7):
            at = start + dt.timedelta(minutes=30 * k)
            ts_ms = int(at.timestamp() * 1000)
            qs = [quotes(event, step, steps) for event in events]
            add(at - dt.timedelta(minutes=3), "listing",
                file=write(f"listing-{step + 1:02d}.json", listing_json(events, qs)))
            # Books: whole books at the start of a session, level changes afterwards.
            before = at - dt.timedelta(minutes=2)
            for event, event_qs in zip(events, qs):
                for m, (bid, ask) in zip(event["markets"], event_qs):
                    # Only the NO tokens, where the maker quotes rest, have books.
                    for side, (b, a) in [("no", token_tops(bid, ask)["no"])]:
                        token = m[side]
                        if k == 0:
                            message = book_message(token, m["conditionId"], b, a, ts_ms - 120000)
                            resting[token] = {"BUY": [l["price"] for l in message["bids"]],
                                              "SELL": [l["price"] for l in message["asks"]]}
                            add(before, "book", message=message)
                        elif last_tops.get(token) != (b, a):
                            ob, oa = last_tops[token]
                            changes = []
                            for venue_side, old, new, descending in (("BUY", ob, b, True), ("SELL", oa, a, False)):
                                if old == new:
                                    continue
                                fresh = levels(new, 0.01, 2, descending)
                                keep = {l["price"] for l in fresh}
                                changes += [{"asset_id": token, "price": p, "size": "0", "side": venue_side}
                                            for p in resting[token][venue_side] if p not in keep]
                                changes += [dict(asset_id=token, side=venue_side, **l) for l in fresh]
                                resting[token][venue_side] = sorted(keep)
                            add(before, "book", message=change_message(m["conditionId"], changes, ts_ms - 120000))
                        last_tops[token] = (b, a)
            add(at, "scan")
            # Sellers hit the NO bids of the traded events where the model saw a NO edge.
            response_version = 1 if s == 0 else 2
            trade_at = at + dt.timedelta(minutes=10)
            for event, event_qs in zip(events, qs):
                if (event["code"], event["kind"]) not in TRADED:
                    continue
                response = responses[(event["code"], response_version)]
                for m, (bid, ask) in zip(event["markets"], event_qs):
                    p = model_yes_prob(response, event["code"], event["kind"], m["lo"], m["hi"], event["unit"])
                    if bid - p < 0.06 or k % 2 == 1:
                        continue
                    no_bid = round(1 - ask, 2)
                    add(trade_at, "book", message={
                        "event_type": "last_trade_price", "asset_id": m["no"], "market": m["conditionId"],
                        "price": price_text(no_bid), "side": "SELL", "size": "400",
                        "fee_rate_bps": "0", "timestamp": str(ts_ms + 600000)})
            step += 1
        # A tick size change, and a message the feed cannot read, once per session.
        tail = start + dt.timedelta(hours=3, minutes=20)
        if s == 0:
            add(tail, "book", message={"event_type": "tick_size_change", "asset_id": events[0]["markets"][0]["yes"],
                                       "old_tick_size": "0.01", "new_tick_size": "0.001"})
        else:
            add(tail, "book", message={"event_type": "price_change", "market": events[0]["markets"][0]["conditionId"],
                                       "price_changes": [{"asset_id": events[0]["markets"][0]["yes"], "side": "BUY"}]})

    # The day is observed; Shanghai's and London's days are over first.
    early = dt.datetime(2026, 7, 18, 23, 30, tzinfo=UTC)
    for code in ("ZSPD", "EGLC"):
        add(early, "observations", station=code, file=write(f"observations-{code}-1.json", observations(code, early)))
    add(early + dt.timedelta(minutes=10), "settle")
    late = dt.datetime(2026, 7, 19, 8, 0, tzinfo=UTC)
    final_obs = {}
    for code in STATIONS:
        final_obs[code] = observations(code, late)
        add(late, "observations", station=code, file=write(f"observations-{code}-2.json", final_obs[code]))
    winners = {}
    for event in events:
        t = settle_round(to_unit(observed_extreme(final_obs[event["code"]], event["code"], event["kind"]), event["unit"]))
        winners[event["slug"]] = next(m["label"] for m in event["markets"] if in_bucket(t, m["lo"], m["hi"]))
    final_qs = [[(0.99, 0.999) if winners[e["slug"]] == m["label"] else (0.001, 0.01) for m in e["markets"]]
                for e in events]
    add(late + dt.timedelta(minutes=30), "listing", file=write("listing-final.json", listing_json(events, final_qs, winners)))
    add(late + dt.timedelta(minutes=40), "settle")
    add(late + dt.timedelta(minutes=50), "calibrate")

    timeline.sort(key=lambda entry: (entry[0], entry[1]))
    with open(os.path.join(OUT, "timeline.jsonl"), "w", encoding="utf-8") as f:
        for _, _, line in timeline:
            f.write(json.dumps(line, ensure_ascii=False, separators=(",", ":")) + "\n")
    with open(os.path.join(OUT, "data", "winners.json"), "w", encoding="utf-8") as f:
        json.dump(winners, f, ensure_ascii=False, indent=1, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main()
