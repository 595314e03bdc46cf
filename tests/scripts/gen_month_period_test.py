#!/usr/bin/env python3
"""The month generator (scripts/gen_month_period.py) writes what the venue sends as
recorded: run on two days of a few events, every message and listing is checked.

    python3 tests/scripts/gen_month_period_test.py
"""

import datetime as dt
import json
import os
import subprocess
import sys
import tempfile
import unittest
from decimal import Decimal
from zoneinfo import ZoneInfo

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
GENERATOR = os.path.join(ROOT, "scripts", "gen_month_period.py")
ZONES = {"New York City": "America/New_York", "Chicago": "America/Chicago", "London": "Europe/London",
         "Istanbul": "Europe/Istanbul", "Shanghai": "Asia/Shanghai"}
RECORDED_SCHEDULE = {"exponent": 1, "rate": 0.04, "takerOnly": True, "rebateRate": 0.25}


def generate(out, *options, hash_seed="0"):
    env = dict(os.environ, PYTHONHASHSEED=hash_seed)
    subprocess.run([sys.executable, GENERATOR, out, *options], check=True, env=env,
                   stdout=subprocess.DEVNULL)


def read_period(folder):
    with open(os.path.join(folder, "timeline.jsonl"), encoding="utf-8") as f:
        lines = [json.loads(line) for line in f]
    data = {}
    for line in lines:
        if "file" in line and line["type"] in ("listing", "fees"):
            with open(os.path.join(folder, line["file"]), encoding="utf-8") as f:
                data[line["file"]] = json.load(f)
    return lines, data


def on_tick(text, tick):
    return Decimal(text) % Decimal(tick) == 0


class MonthShapes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.folder = os.path.join(cls.tmp.name, "month")
        generate(cls.folder, "--days", "1", "--events", "10")
        cls.lines, cls.data = read_period(cls.folder)
        cls.messages = [line["message"] for line in cls.lines if line["type"] == "book"]
        cls.listings = [(line["at"], cls.data[line["file"]]) for line in cls.lines if line["type"] == "listing"]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def of_type(self, kind):
        return [m for m in self.messages if m["event_type"] == kind]

    def tokens_of(self, listing_line):
        return {token for event in self.data[listing_line["file"]] for m in event["markets"]
                for token in json.loads(m["clobTokenIds"])}

    def test_timeline_never_goes_back(self):
        times = [dt.datetime.fromisoformat(line["at"].replace("Z", "+00:00")) for line in self.lines]
        self.assertEqual(times, sorted(times))

    def test_books_list_asks_descending_and_every_number_as_text(self):
        books = self.of_type("book")
        self.assertTrue(books)
        for book in books:
            for key in ("timestamp", "tick_size", "last_trade_price", "hash"):
                self.assertIsInstance(book[key], str, key)
            self.assertTrue(book["timestamp"].isdigit())
            self.assertIn(book["tick_size"], ("0.01", "0.001"))
            self.assertRegex(book["last_trade_price"], r"^0\.\d{3}$")
            for side, descending in (("bids", False), ("asks", True)):
                prices = [Decimal(level["price"]) for level in book[side]]
                self.assertEqual(prices, sorted(prices, reverse=descending), side)
                for level in book[side]:
                    self.assertIsInstance(level["size"], str)
                    Decimal(level["size"])
                    self.assertTrue(on_tick(level["price"], book["tick_size"]), (level, book["tick_size"]))
                    # The shortest form, as the venue writes levels: "0.5", never "0.50".
                    self.assertFalse(level["price"].endswith("0"), level["price"])

    def test_changes_and_trades_carry_the_recorded_fields(self):
        shapes = [
            ("price_change", ("market", "timestamp"), ("asset_id", "price", "side", "size", "hash", "best_bid", "best_ask")),
            ("last_trade_price", ("asset_id", "market", "price", "side", "size", "fee_rate_bps", "timestamp"), ()),
            ("tick_size_change", ("asset_id", "market", "old_tick_size", "new_tick_size", "timestamp"), ()),
        ]
        for kind, fields, change_fields in shapes:
            with self.subTest(kind):
                messages = self.of_type(kind)
                self.assertTrue(messages)
                for m in messages:
                    for key in fields:
                        self.assertIsInstance(m[key], str, key)
                    for change in m.get("price_changes", []):
                        self.assertEqual(sorted(change), sorted(change_fields))
                        self.assertTrue(all(isinstance(v, str) for v in change.values()), change)
        self.assertEqual({m["fee_rate_bps"] for m in self.of_type("last_trade_price")}, {"0"})

    def test_every_price_lies_on_its_tokens_tick(self):
        tick = {}  # token -> tick its books are on
        moves = set()
        for m in self.messages:
            kind = m["event_type"]
            if kind == "book":
                tick[m["asset_id"]] = m["tick_size"]
            elif kind == "tick_size_change":
                if m["asset_id"] in tick:
                    self.assertEqual(m["old_tick_size"], tick[m["asset_id"]])
                tick[m["asset_id"]] = m["new_tick_size"]
                moves.add((m["old_tick_size"], m["new_tick_size"]))
            elif kind == "price_change":
                for change in m["price_changes"]:
                    # A level of the old tick may still be removed after a change.
                    if change["asset_id"] in tick and change["size"] != "0":
                        self.assertTrue(on_tick(change["price"], tick[change["asset_id"]]), change)
            elif kind == "last_trade_price":
                self.assertTrue(on_tick(m["price"], tick[m["asset_id"]]), m)
        self.assertEqual(moves, {("0.01", "0.001"), ("0.001", "0.01")})
        self.assertEqual(set(tick.values()), {"0.01", "0.001"})
        # A 0.001 book quotes on its tick, three thousandths wide.
        fine = [b for b in self.of_type("book") if b["tick_size"] == "0.001" and b["bids"] and b["asks"]]
        self.assertTrue(any(Decimal(b["asks"][-1]["price"]) - Decimal(b["bids"][-1]["price"]) == Decimal("0.003")
                            for b in fine))

    def test_listing_fees_agree_with_the_fees_file(self):
        fees = {}
        for line in self.lines:
            if line["type"] == "fees":
                fees = self.data[line["file"]]
            if line["type"] != "listing":
                continue
            for event in self.data[line["file"]]:
                for market in event["markets"]:
                    entry = fees[market["conditionId"]]
                    if market["feesEnabled"]:
                        self.assertEqual(market["feeSchedule"], RECORDED_SCHEDULE)
                        self.assertIsInstance(market["feeType"], str)
                        self.assertEqual(entry, {"rate": 0.04, "exponent": 1, "taker_only": True})
                    else:
                        self.assertIsNone(market["feeType"])
                        self.assertNotIn("feeSchedule", market)
                        self.assertEqual(entry["rate"], 0.0)
        enabled = {m["feesEnabled"] for _, listing in self.listings for e in listing for m in e["markets"]}
        self.assertEqual(enabled, {True, False})

    def test_listing_markets_as_recorded(self):
        for at, listing in self.listings:
            for event in listing:
                for m in event["markets"]:
                    self.assertIn(m["orderPriceMinTickSize"], (0.01, 0.001))
                    self.assertIsInstance(m["liquidity"], str)
                    self.assertIsInstance(m["volume"], str)
                    prices = json.loads(m["outcomePrices"])
                    self.assertTrue(all(isinstance(p, str) for p in prices), prices)
                    if not m["closed"]:
                        for key in ("bestBid", "bestAsk"):
                            self.assertTrue(on_tick(repr(m[key]), repr(m["orderPriceMinTickSize"])), (at, m))
                    if event["closed"]:
                        self.assertIn(prices, (["1", "0"], ["0", "1"]))

    def test_markets_stop_trading_while_their_event_is_listed(self):
        closed_at = {}  # YES and NO token -> when the listing first showed its market closed
        not_accepting = 0
        for at, listing in self.listings:
            for event in listing:
                if event["closed"]:
                    continue
                for m in event["markets"]:
                    if m["closed"]:
                        self.assertFalse(m["acceptingOrders"])
                        self.assertEqual(json.loads(m["outcomePrices"]), ["0", "1"])
                        for token in json.loads(m["clobTokenIds"]):
                            closed_at.setdefault(token, at)
                    elif not m["acceptingOrders"]:
                        not_accepting += 1
        self.assertTrue(closed_at)
        self.assertGreater(not_accepting, 0)
        # A closed market's books go quiet.
        for line in self.lines:
            if line["type"] != "book":
                continue
            m = line["message"]
            tokens = [c["asset_id"] for c in m.get("price_changes", [])] or [m["asset_id"]]
            for token in tokens:
                if token in closed_at:
                    self.assertLess(line["at"], closed_at[token], m)

    def test_feed_starts_mid_stream_repeats_and_reorders(self):
        # A feed follows the tokens the listing names: no message for a token before the
        # listing that lists it, and a level change before its first whole book now and then.
        listed = set()
        booked = set()
        early = 0
        for line in self.lines:
            if line["type"] == "listing":
                listed |= self.tokens_of(line)
                continue
            if line["type"] != "book":
                continue
            m = line["message"]
            tokens = [c["asset_id"] for c in m.get("price_changes", [])] or [m["asset_id"]]
            self.assertTrue(listed.issuperset(tokens), m)
            if m["event_type"] == "book":
                booked.add(m["asset_id"])
            elif m["event_type"] == "price_change":
                early += any(c["asset_id"] not in booked for c in m["price_changes"])
        self.assertGreater(early, 0)
        repeated = sum(a["type"] == "book" and a == b for a, b in zip(self.lines, self.lines[1:]))
        self.assertGreater(repeated, 0)
        newest = {}  # market -> newest timestamp received
        late = 0
        for m in self.messages:
            ts = int(m["timestamp"])
            late += ts < newest.get(m["market"], 0)
            newest[m["market"]] = max(ts, newest.get(m["market"], 0))
        self.assertGreater(late, 0)

    def test_events_are_first_listed_three_days_ahead(self):
        first_seen = {}
        for at, listing in self.listings[1:]:  # events already open at the start are older
            for event in listing:
                first_seen.setdefault(event["slug"], (at, event))
        already = {e["slug"] for e in self.listings[0][1]}
        leads = set()
        for slug, (at, event) in first_seen.items():
            if slug in already:
                continue
            city = event["title"].split(" temperature in ")[1].split(" on ")[0]
            local = dt.datetime.fromisoformat(at.replace("Z", "+00:00")).astimezone(ZoneInfo(ZONES[city]))
            leads.add((dt.date.fromisoformat(event["endDate"][:10]) - local.date()).days)
        self.assertEqual(leads, {3})


class MonthRuns(unittest.TestCase):
    def test_many_events_and_the_same_bytes_again(self):
        with tempfile.TemporaryDirectory() as tmp:
            # More events open at a time than the default keep their days observed.
            generate(os.path.join(tmp, "many"), "--days", "1", "--events", "50", "--noise-per-hour", "0", "--trades-per-hour", "0")
            for hash_seed in ("1", "2"):
                generate(os.path.join(tmp, hash_seed), "--days", "1", "--events", "3", hash_seed=hash_seed)
            texts = []
            for hash_seed in ("1", "2"):
                with open(os.path.join(tmp, hash_seed, "timeline.jsonl"), "rb") as f:
                    texts.append(f.read())
            self.assertEqual(texts[0], texts[1])


if __name__ == "__main__":
    unittest.main()
