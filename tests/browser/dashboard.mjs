// The dashboard as a person sees it: `korrin serve` over a ledger built by the example
// replay, loaded in Debian's Chromium. Checks that every section renders, that the browser
// reports no error and requests nothing beyond the server, that the figures shown are those
// of the ledger (the verification section's those of `korrin verify --format json`), that its
// charts render, and that a market label and a source's failure carrying markup are shown as
// text and run nothing.
// Saves a screenshot of the page.
//
// Usage: node dashboard.mjs --korrin PATH --out DIR
// Exit status: 0 when every check passed, 1 when one failed, 2 on a usage error.

import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const SOURCE_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const CHROMIUM = process.env.KORRIN_CHROMIUM || '/usr/bin/chromium';
const SECTIONS = ['results', 'quality', 'verification', 'strategies', 'funnel', 'sources',
  'activity', 'positions', 'maker'];

// What a person would never want to run: it would set window.__pwned if it ever did.
const MARKUP_LABEL =
  '<img src=x onerror="window.__pwned=1"><script>window.__pwned=1</script> 99°F';
const MARKUP_MARKET = 'browser-test-markup';

// Time limits, milliseconds. The whole run normally takes a few seconds.
const REPLAY_TIMEOUT = 120_000;
const SERVER_START_TIMEOUT = 20_000;
const PAGE_TIMEOUT = 30_000;
const SERVER_STOP_TIMEOUT = 5_000;
const WHOLE_RUN_TIMEOUT = 170_000;

// ---- Command line ----

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (!['--korrin', '--out'].includes(key) || value === undefined) {
      console.error('usage: node dashboard.mjs --korrin PATH --out DIR');
      process.exit(2);
    }
    args[key.slice(2)] = resolve(value);
  }
  if (!args.korrin || !args.out) {
    console.error('usage: node dashboard.mjs --korrin PATH --out DIR');
    process.exit(2);
  }
  return args;
}

// ---- The server, stopped on every way out ----

let server = null;
let serverLog = '';

function killServerNow() {
  if (server && server.exitCode === null && server.signalCode === null) server.kill('SIGKILL');
}
process.on('exit', killServerNow);
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    console.error(`browser test: interrupted by ${signal}`);
    killServerNow();
    process.exit(1);
  });
}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Starts `korrin serve` on an ephemeral loopback port; resolves to the URL it prints.
function startServer(korrin, config, ledger) {
  server = spawn(korrin, ['--config', config, 'serve', '--db', ledger, '--host', '127.0.0.1',
    '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  const started = new Promise((resolveUrl, reject) => {
    let pending = '';
    server.stdout.setEncoding('utf8');
    server.stdout.on('data', (chunk) => {
      serverLog += chunk;
      pending += chunk;
      let newline;
      while ((newline = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, newline);
        pending = pending.slice(newline + 1);
        const match = /^korrin: serving (http:\/\/127\.0\.0\.1:(\d+)\/)$/.exec(line);
        if (match) resolveUrl(match[1]);
      }
    });
    server.stderr.setEncoding('utf8');
    server.stderr.on('data', (chunk) => { serverLog += chunk; });
    server.on('error', (error) => reject(new Error(`cannot start ${korrin}: ${error.message}`)));
    server.on('exit', (code, signal) =>
      reject(new Error(`korrin serve ended before serving (exit ${code}, signal ${signal})`)));
  });
  return withTimeout(started, SERVER_START_TIMEOUT, 'korrin serve printing "korrin: serving URL"');
}

// SIGTERM, as a service manager would stop it; resolves to a failure text or null.
async function stopServer() {
  if (!server || server.exitCode !== null || server.signalCode !== null) {
    return server && server.exitCode !== 0 ? `korrin serve had ended (exit ${server.exitCode})` : null;
  }
  const ended = new Promise((done) => server.once('exit', (code, signal) => done({ code, signal })));
  server.kill('SIGTERM');
  try {
    const { code, signal } = await withTimeout(ended, SERVER_STOP_TIMEOUT, 'korrin serve stopping on SIGTERM');
    return code === 0 ? null : `korrin serve stopped on SIGTERM with exit ${code} (signal ${signal})`;
  } catch (error) {
    killServerNow();
    return error.message;
  }
}

// ---- The ledger ----

function sqlite(ledger, sql) {
  return execFileSync('sqlite3', ['-bail', ledger], { input: sql, encoding: 'utf8', timeout: 30_000 });
}

function sqlText(text) {
  return `'${text.replaceAll("'", "''")}'`;
}

// One open HOLD position whose market label is markup, entered now and resolving tomorrow,
// and a snapshot of its bucket taken now: the position's latest quote.
const MARKUP_QUOTE = { bid: 0.35, ask: 0.37, source: 'clob' };

function insertMarkupOrder(ledger) {
  const label = sqlText(MARKUP_LABEL);
  sqlite(ledger, `
INSERT INTO paper_orders (ts, event_slug, market_id, city, kind, target_date, bucket, side,
                          price, shares, usd, model_prob, edge, status, entry_fee)
VALUES (strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now'), 'browser-test-event', ${sqlText(MARKUP_MARKET)},
        'New York City', 'highest', date('now', '+1 day'), ${label}, 'NO',
        0.625, 8, 5, 0.71, 0.085, 'open', 0.0375);
INSERT INTO snapshots (ts, event_slug, city, kind, target_date, bucket, best_bid, best_ask,
                       model_prob, edge, quote_source)
VALUES (strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now'), 'browser-test-event', 'New York City',
        'highest', date('now', '+1 day'), ${label}, ${MARKUP_QUOTE.bid}, ${MARKUP_QUOTE.ask},
        0.29, 0.085, '${MARKUP_QUOTE.source}');
`);
}

// A source that never answered, whose failure's reason carries markup; the replay wrote the
// health of the sources its jobs read.
const MARKUP_REASON = '<img src=x onerror="window.__pwned=1"> 1 of 2 book requests failed: HTTP status 502';

function insertSourceFailure(ledger) {
  sqlite(ledger, `
INSERT INTO source_health (source, last_success_ts, last_failure_ts, last_failure_reason)
VALUES ('books', NULL, strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now'), ${sqlText(MARKUP_REASON)});
`);
}

// Every figure the page must show, read from the ledger by what the figure means.
function expectedFigures(ledger) {
  const markers = `
WITH marker(key, start) AS (
  SELECT k, COALESCE((SELECT value FROM bot_meta WHERE key = k), '')
  FROM (SELECT 'fee_accounting_v1_start' AS k UNION ALL SELECT 'shadow_c_start'
        UNION ALL SELECT 'shadow_c4_start' UNION ALL SELECT 'prob_score_v1_start'))`;
  const since = (key) => `(SELECT start FROM marker WHERE key = '${key}')`;
  const realised = `status IN ('settled', 'closed')`;
  const inDay = (column) => `julianday(${column}) >= julianday('now', '-1 day')`;
  const won = `CASE WHEN pnl > 0 THEN 1.0 ELSE 0.0 END`;
  const row = JSON.parse(sqlite(ledger, `.mode json
${markers}
SELECT
  (SELECT COUNT(*) FROM paper_orders WHERE status = 'open') AS open_orders,
  (SELECT TOTAL(usd) + TOTAL(entry_fee) FROM paper_orders WHERE status = 'open') AS open_stake,
  (SELECT COUNT(*) FROM paper_orders WHERE status = 'open' AND target_date < date('now')) AS pending_orders,
  (SELECT TOTAL(usd) + TOTAL(entry_fee) FROM paper_orders
     WHERE status = 'open' AND target_date < date('now')) AS pending_stake,
  (SELECT COUNT(*) FROM paper_orders WHERE status = 'settled') AS settled_orders,
  (SELECT COUNT(*) FROM paper_orders WHERE status = 'settled' AND pnl > 0) AS settled_wins,
  (SELECT TOTAL(pnl) FROM paper_orders WHERE status = 'settled') AS settled_pnl,
  (SELECT COUNT(*) FROM paper_orders WHERE status = 'closed') AS closed_orders,
  (SELECT TOTAL(pnl) FROM paper_orders WHERE status = 'closed') AS closed_pnl,
  (SELECT COUNT(*) FROM paper_orders WHERE ${realised} AND ts >= ${since('fee_accounting_v1_start')}) AS hold_realised,
  (SELECT TOTAL(pnl) - TOTAL(entry_fee) - TOTAL(exit_fee) FROM paper_orders
     WHERE ${realised} AND ts >= ${since('fee_accounting_v1_start')}) AS hold_net,
  (SELECT COUNT(*) FROM paper_orders WHERE ${inDay('ts')}) AS hold_opened_24h,
  (SELECT COUNT(*) FROM shadow_orders WHERE policy = 'shadow_c' AND ${realised}
     AND ts >= ${since('shadow_c_start')}) AS c3_realised,
  (SELECT COUNT(*) FROM shadow_orders WHERE policy = 'shadow_c' AND status = 'open') AS c3_open,
  (SELECT TOTAL(usd) + TOTAL(entry_fee) FROM shadow_orders
     WHERE policy = 'shadow_c' AND status = 'open') AS c3_open_stake,
  (SELECT COUNT(*) FROM shadow_orders WHERE policy = 'shadow_c' AND ${inDay('ts')}) AS c3_opened_24h,
  (SELECT COUNT(*) FROM experiment_orders WHERE experiment = 'shadow_c4' AND ${realised}
     AND ts >= ${since('shadow_c4_start')}) AS c4_realised,
  (SELECT COUNT(*) FROM experiment_orders WHERE experiment = 'shadow_c4' AND status = 'open') AS c4_open,
  (SELECT TOTAL(usd) + TOTAL(entry_fee) FROM experiment_orders
     WHERE experiment = 'shadow_c4' AND status = 'open') AS c4_open_stake,
  (SELECT COUNT(*) FROM experiment_orders WHERE experiment = 'shadow_c4' AND ${inDay('ts')}) AS c4_opened_24h,
  (SELECT COUNT(*) FROM paper_orders WHERE status = 'settled' AND market_prob IS NOT NULL
     AND ts >= ${since('prob_score_v1_start')}) AS scored_orders,
  (SELECT AVG((model_prob - ${won}) * (model_prob - ${won})) FROM paper_orders
     WHERE status = 'settled' AND market_prob IS NOT NULL AND ts >= ${since('prob_score_v1_start')}) AS raw_brier,
  (SELECT AVG((market_prob - ${won}) * (market_prob - ${won})) FROM paper_orders
     WHERE status = 'settled' AND market_prob IS NOT NULL AND ts >= ${since('prob_score_v1_start')}) AS market_brier,
  (SELECT COUNT(*) FROM snapshots WHERE ${inDay('ts')}) AS snapshots_24h,
  (SELECT COUNT(*) FROM (SELECT DISTINCT event_slug FROM snapshots WHERE ${inDay('ts')})) AS events_24h,
  (SELECT COUNT(*) FROM (SELECT DISTINCT city FROM snapshots WHERE ${inDay('ts')})) AS cities_24h,
  (SELECT COUNT(*) FROM maker_sim_orders WHERE status = 'open') AS maker_open,
  (SELECT COUNT(*) FROM maker_sim_orders WHERE status = 'filled') AS maker_filled,
  (SELECT COUNT(*) FROM maker_sim_orders WHERE status = 'expired') AS maker_expired;
`))[0];

  // The latest scan cycle's funnel: the row written last.
  const cycles = JSON.parse(sqlite(ledger, `.mode json
SELECT ts, candidate_count, priority_candidate_count,
       fee_gate_skipped + fee_lookup_failed AS after_fees,
       event_cap_skipped + exposure_cap_skipped + duplicate_skipped AS capacity, new_orders
FROM paper_cycles ORDER BY id DESC LIMIT 1;
`) || '[]');
  row.cycle = cycles[0] ?? null;

  // Realised net result per target date, the 14 latest, oldest first as the chart draws them.
  row.daily = JSON.parse(sqlite(ledger, `.mode json
SELECT target_date, net FROM (
  SELECT target_date, TOTAL(pnl) - TOTAL(entry_fee) - TOTAL(exit_fee) AS net
  FROM paper_orders WHERE ${realised} GROUP BY target_date ORDER BY target_date DESC LIMIT 14)
ORDER BY target_date;
`) || '[]');

  // The latest settlements, newest first.
  row.recent = JSON.parse(sqlite(ledger, `.mode json
SELECT city, bucket, side, usd, pnl - entry_fee - exit_fee AS net
FROM paper_orders WHERE status = 'settled' ORDER BY id DESC LIMIT 20;
`) || '[]');

  // Each source's health, by name; failing when its last failure came after its last success.
  row.sources = JSON.parse(sqlite(ledger, `.mode json
SELECT source, last_success_ts, last_failure_ts, last_failure_reason,
       last_failure_ts IS NOT NULL AND (last_success_ts IS NULL OR last_failure_ts > last_success_ts)
         AS failing
FROM source_health ORDER BY source;
`) || '[]');
  return row;
}

// ---- Reading numbers off the page ----

// A shown number in the given form: `decimals` places, a sign when `signed`, a "$" when
// `dollar`. Matches `expected` when it is the value rounded to those places.
function numberCheck(shown, expected, { decimals = 0, signed = false, dollar = false, percent = false } = {}) {
  if (shown === null || shown === undefined) return `not found on the page (the ledger gives ${expected})`;
  const text = shown.trim();
  const pattern = new RegExp(`^${signed ? '[+-]' : '-?'}${dollar ? '\\$' : ''}\\d+` +
    `${decimals > 0 ? `\\.\\d{${decimals}}` : ''}${percent ? '%' : ''}$`);
  if (!pattern.test(text)) return `"${text}" is not in the form expected for ${expected}`;
  const value = Number(text.replace(/[$%+]/g, ''));
  const tolerance = 0.5 * 10 ** -decimals + 1e-9;
  return Math.abs(value - expected) <= tolerance ? null : `shows ${text}, the ledger gives ${expected}`;
}

const money = { decimals: 2, dollar: true };
const signedMoney = { decimals: 2, signed: true };

// ---- The checks ----

class Checks {
  constructor() { this.passed = 0; this.failures = []; }
  // `problem` is null when the check passed, else a text saying what is wrong.
  record(name, problem) {
    if (problem) {
      this.failures.push(`${name}: ${problem}`);
      console.log(`FAIL ${name}: ${problem}`);
    } else {
      this.passed += 1;
      console.log(`ok   ${name}`);
    }
  }
}

// The text of the <b> beside the label `label` inside `root` (a tile's figure), or null.
async function tile(page, root, label) {
  return page.evaluate(({ root, label }) => {
    for (const span of document.querySelectorAll(`${root} span`)) {
      if (span.textContent.trim() !== label) continue;
      const figure = span.parentElement.querySelector(':scope > b');
      if (figure) return figure.textContent;
    }
    return null;
  }, { root, label });
}

// Every table row inside `root` as the texts of its cells.
async function tableRows(page, root) {
  return page.$$eval(`${root} tbody tr`, (rows) =>
    rows.map((row) => [...row.cells].map((cell) => cell.textContent)));
}

async function checkSections(page, checks) {
  for (const id of SECTIONS) {
    const problem = await page.evaluate((id) => {
      const section = document.getElementById(id);
      if (!section) return 'missing';
      if (section.tagName !== 'SECTION') return `is a <${section.tagName.toLowerCase()}>`;
      const box = section.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) return 'not visible';
      const heading = section.querySelector('h2');
      if (!heading || heading.textContent.trim() === '') return 'has no heading';
      if (section.querySelector('.error-banner')) return `shows an error: ${section.querySelector('.error-banner').textContent}`;
      return section.children.length > 1 ? null : 'is empty';
    }, id);
    checks.record(`section #${id} renders`, problem);
  }
  const bodyText = await page.evaluate(() => document.body.innerText);
  const bad = /\b(NaN|nan|inf|undefined|null)\b/.exec(bodyText);
  checks.record('no NaN, inf or undefined in the text', bad ? `the page reads "${bad[0]}"` : null);
}

async function checkResults(page, e, checks) {
  const root = '#results';
  checks.record('results: open positions', numberCheck(await tile(page, root, '当前持仓'), e.open_orders));
  checks.record('results: open stake',
    numberCheck((await page.$eval(root, (s) => /\$\d+\.\d+(?= 在险)/.exec(s.textContent)?.[0] ?? '')), e.open_stake, money));
  checks.record('results: waiting for resolution', numberCheck(await tile(page, root, '待结算'), e.pending_orders));
  checks.record('results: settled orders', numberCheck(await tile(page, root, '已结算'), e.settled_orders));
  checks.record('results: settled gross P&L', numberCheck(await tile(page, root, '结算毛收益'), e.settled_pnl, signedMoney));
  checks.record('results: closed early', numberCheck(await tile(page, root, '提前平仓'), e.closed_orders));

  const bars = await page.$$eval(`${root} .bar-row`, (rows) =>
    rows.map((row) => [row.querySelector('time')?.textContent, row.querySelector('strong')?.textContent]));
  let problem = bars.length === e.daily.length ? null : `${bars.length} bars, the ledger has ${e.daily.length} days`;
  for (let i = 0; !problem && i < bars.length; ++i) {
    if (bars[i][0] !== e.daily[i].target_date) problem = `bar ${i + 1} is dated ${bars[i][0]}, expected ${e.daily[i].target_date}`;
    else problem = numberCheck(bars[i][1], e.daily[i].net, signedMoney);
  }
  checks.record('results: daily net P&L chart', problem);

  // The latest settlements, in order, among the section's table rows.
  const rows = await tableRows(page, root);
  let at = 0;
  problem = null;
  for (const want of e.recent) {
    while (at < rows.length && !(rows[at][0] === want.city && rows[at][1] === want.bucket && rows[at][2] === want.side)) ++at;
    if (at === rows.length) { problem = `no row for ${want.city} ${want.bucket} ${want.side} in order`; break; }
    problem = numberCheck(rows[at][3], want.usd, money) ?? numberCheck(rows[at][4], want.net, signedMoney);
    if (problem) break;
    ++at;
  }
  checks.record(`results: ${e.recent.length} latest settlements listed`, problem);
}

async function checkQuality(page, e, checks) {
  const text = await page.$eval('#quality', (s) => s.textContent);
  if (e.scored_orders === 0) {
    checks.record('quality: no score without a sample',
      text.includes('等待首个已结算样本') && !text.includes('0.000') ? null : 'the empty state is not shown');
    return;
  }
  const figures = await page.$$eval('#quality .activity b', (bs) => bs.map((b) => b.textContent));
  checks.record('quality: raw Brier score', numberCheck(figures[0], e.raw_brier, { decimals: 3 }));
  checks.record('quality: market Brier score', numberCheck(figures[1], e.market_brier, { decimals: 3 }));
}

async function checkStrategies(page, e, checks) {
  const cards = await page.$$eval('#strategies details.experiment', (details) => details.map((d) => ({
    code: d.querySelector('.exp-code')?.textContent,
    metrics: [...d.querySelectorAll('.exp-metrics b')].map((b) => b.textContent),
    opened: d.querySelector('.runline b')?.textContent,
  })));
  const wanted = [
    ['HOLD', e.hold_realised, e.open_orders, e.open_stake, e.hold_opened_24h],
    ['C3', e.c3_realised, e.c3_open, e.c3_open_stake, e.c3_opened_24h],
    ['C4', e.c4_realised, e.c4_open, e.c4_open_stake, e.c4_opened_24h],
  ];
  for (const [code, realised, open, stake, opened] of wanted) {
    const card = cards.find((c) => c.code === code);
    checks.record(`strategies: ${code} card`, !card ? `no card with code ${code}` :
      numberCheck(card.metrics[0], realised) ?? numberCheck(card.metrics[2], open) ??
      numberCheck(card.metrics[3], stake, money) ?? numberCheck(card.opened, opened));
  }
}

async function checkFunnel(page, e, checks) {
  if (!e.cycle) {
    const text = await page.$eval('#funnel', (s) => s.textContent);
    checks.record('funnel: waiting for the first cycle', text.includes('等待新版本首轮扫描') ? null : 'the waiting block is not shown');
    return;
  }
  const figures = await page.$$eval('#funnel .funnel b', (bs) => bs.map((b) => b.textContent));
  const c = e.cycle;
  const want = [c.candidate_count, c.priority_candidate_count, c.after_fees, c.capacity, c.new_orders];
  let problem = figures.length === want.length ? null : `${figures.length} stages shown, expected ${want.length}`;
  for (let i = 0; !problem && i < want.length; ++i) problem = numberCheck(figures[i], want[i]);
  const stamp = await page.$eval('#funnel', (s) => s.querySelector('.decision-note small')?.textContent ?? '');
  checks.record(`funnel: latest cycle (${c.ts})`, problem ?? (stamp === c.ts ? null : `stamped "${stamp}", expected ${c.ts}`));
}

async function checkActivity(page, e, checks) {
  const root = '#activity';
  checks.record('activity: snapshots in 24 h', numberCheck(await tile(page, root, '快照'), e.snapshots_24h));
  checks.record('activity: events in 24 h', numberCheck(await tile(page, root, '事件'), e.events_24h));
  checks.record('activity: cities in 24 h', numberCheck(await tile(page, root, '城市'), e.cities_24h));
  checks.record('activity: HOLD opened in 24 h', numberCheck(await tile(page, root, 'HOLD 开仓'), e.hold_opened_24h));
  checks.record('activity: C3 opened in 24 h', numberCheck(await tile(page, root, 'C3 开仓'), e.c3_opened_24h));
  checks.record('activity: C4 opened in 24 h', numberCheck(await tile(page, root, 'C4 开仓'), e.c4_opened_24h));
}

// Whether a cell of `cells` shows `number` on its own (a cell may hold "bid / ask").
function shows(cells, number) {
  return cells.some((cell) => cell.split(/[\s/]+/).includes(number));
}

async function checkPositions(page, e, checks) {
  const rows = await tableRows(page, '#positions');
  const open = e.open_orders + e.c3_open + e.c4_open;
  checks.record('positions: one row per open position',
    rows.length === open ? null : `${rows.length} rows, the ledger has ${open} open positions`);

  const markupRow = rows.find((cells) => cells.includes(MARKUP_LABEL));
  checks.record('positions: the markup label reads as text',
    !markupRow ? 'no cell shows the label as written' :
      markupRow[0] === 'Hold' && markupRow.includes('$5.00') ? null : `row reads ${JSON.stringify(markupRow)}`);
  checks.record('positions: the latest quote of the bucket',
    markupRow && shows(markupRow, MARKUP_QUOTE.bid.toFixed(3)) && shows(markupRow, MARKUP_QUOTE.ask.toFixed(3)) &&
      markupRow.includes(MARKUP_QUOTE.source) ? null : `row reads ${JSON.stringify(markupRow)}`);
  const injected = await page.evaluate(() => ({
    pwned: window.__pwned,
    images: document.querySelectorAll('img').length,
    scripts: document.querySelectorAll('body script').length,
  }));
  checks.record('positions and sources: the markup runs nothing',
    injected.pwned === undefined && injected.images === 0 && injected.scripts === 0 ? null :
      `window.__pwned=${injected.pwned}, ${injected.images} <img>, ${injected.scripts} <script> in the body`);
}

async function checkSources(page, e, checks) {
  const rows = await page.$$eval('#sources tbody tr', (trs) => trs.map((tr) => ({
    source: tr.dataset.source,
    code: tr.cells[0].querySelector('code')?.textContent,
    state: tr.cells[1].textContent,
    success: tr.cells[2].querySelector('time')?.getAttribute('datetime') ?? null,
    failure: tr.cells[3].querySelector('time')?.getAttribute('datetime') ?? null,
    reason: tr.cells[4].textContent,
  })));
  let problem = rows.length === e.sources.length ? null
    : `${rows.length} rows, the ledger has ${e.sources.length} sources`;
  for (let i = 0; !problem && i < rows.length; ++i) {
    const [got, want] = [rows[i], e.sources[i]];
    const reason = want.last_failure_ts === null ? '—' : want.last_failure_reason;
    const state = want.failing ? '失败中' : '正常';
    if (got.source !== want.source || got.code !== want.source) problem = `row ${i + 1} is ${got.source}, expected ${want.source}`;
    else if (got.success !== want.last_success_ts) problem = `${want.source}: last success ${got.success}, the ledger has ${want.last_success_ts}`;
    else if (got.failure !== want.last_failure_ts) problem = `${want.source}: last failure ${got.failure}, the ledger has ${want.last_failure_ts}`;
    else if (got.reason !== reason) problem = `${want.source}: reason "${got.reason}", the ledger has "${reason}"`;
    else if (got.state !== state) problem = `${want.source}: shown ${got.state}, expected ${state}`;
  }
  checks.record(`sources: ${e.sources.length} sources with their last success and failure`, problem);
  const books = rows.find((r) => r.source === 'books');
  checks.record('sources: a failure carrying markup reads as text',
    books && books.reason === MARKUP_REASON && books.state === '失败中' ? null : `row reads ${JSON.stringify(books)}`);
}

async function checkMaker(page, e, checks) {
  const root = '#maker';
  checks.record('maker: quotes open', numberCheck(await tile(page, root, '挂单中'), e.maker_open));
  checks.record('maker: quotes filled', numberCheck(await tile(page, root, '已成交'), e.maker_filled));
  checks.record('maker: quotes expired', numberCheck(await tile(page, root, '已过期'), e.maker_expired));
}

// The verification section against `korrin verify --format json` (grouped by lead) on the
// same ledger: every figure element carries its exact value in data-value, absent when the
// report has none.
async function checkVerification(page, report, checks) {
  const shown = await page.evaluate(() => {
    const out = {};
    for (const el of document.querySelectorAll('#verification [data-verify]')) {
      out[el.dataset.verify] = { value: el.dataset.value ?? null, sample: el.dataset.sample ?? null };
    }
    return out;
  });
  const compare = (name, expected) => {
    const got = shown[name];
    if (!got) return `no element data-verify="${name}"`;
    if (expected === null || expected === undefined) {
      return got.value === null ? null : `shows ${got.value}, the report has none`;
    }
    if (got.value === null) return `shows nothing, the report has ${expected}`;
    return Number(got.value) === expected ? null : `shows ${got.value}, the report has ${expected}`;
  };
  checks.record('verification: event cases', compare('cases', report.cases));
  checks.record('verification: ensemble cases', compare('ensemble-cases', report.ensemble_cases));
  for (const column of ['family_corrected', 'market']) {
    const r = report.reliability[column];
    const problems = [compare(`reliability-${column}-pairs`, r.pairs)];
    r.bins.forEach((bin, i) => {
      const at = `reliability-${column}-bin-${i}`;
      problems.push(compare(`${at}-count`, bin.count), compare(`${at}-mean-forecast`, bin.mean_forecast),
        compare(`${at}-observed-frequency`, bin.observed_frequency),
        compare(`${at}-band-lo`, bin.band ? bin.band[0] : null),
        compare(`${at}-band-hi`, bin.band ? bin.band[1] : null));
    });
    if (r.decomposition) {
      for (const part of ['brier', 'reliability', 'resolution', 'uncertainty']) {
        problems.push(compare(`reliability-${column}-${part}`, r.decomposition[part]));
      }
    }
    checks.record(`verification: reliability of ${column}`, problems.filter(Boolean).join('; ') || null);
  }
  // The headline's row: lead 1, else the row with the most cases.
  const row = report.rows.find((r) => r.key === '1') ??
    report.rows.reduce((a, b) => (b.n > (a?.n ?? -1) ? b : a), null);
  if (row) {
    const skill = row.columns.family_corrected.vs_market;
    const sample = shown['headline-sample']?.sample;
    checks.record('verification: the headline\'s sample', sample === skill.sample ? null
      : `shows ${sample}, the report has ${skill.sample}`);
    checks.record('verification: the headline\'s skill', skill.sample === 'too_few_cases'
      ? compare('headline-min-cases', report.options.min_cases)
      : compare('headline-skill', skill.brier.skill));
  }
  const charts = await page.evaluate(() => [...document.querySelectorAll('#verification svg')]
    .map((svg) => {
      const box = svg.getBoundingClientRect();
      return { width: box.width, height: box.height, marks: svg.querySelectorAll('circle, rect, path, line, polyline').length };
    }));
  checks.record('verification: its charts render', charts.length > 0 &&
    charts.every((c) => c.width > 0 && c.height > 0 && c.marks > 0)
    ? null : `charts ${JSON.stringify(charts)}`);
}

// ---- The run ----

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const checks = new Checks();
  mkdirSync(args.out, { recursive: true });
  const work = mkdtempSync(join(tmpdir(), 'korrin-browser-'));
  const ledger = join(work, 'ledger.db');
  const config = join(SOURCE_DIR, 'examples', 'korrin.toml');
  const screenshot = join(args.out, 'dashboard.png');
  rmSync(screenshot, { force: true });
  let context = null;
  let keepWork = false;
  let expected = null;
  const notes = [];

  try {
    execFileSync(args.korrin, ['--config', config, 'replay', join(SOURCE_DIR, 'examples', 'period'),
      '--db', ledger], { stdio: ['ignore', 'ignore', 'pipe'], timeout: REPLAY_TIMEOUT, maxBuffer: 64 << 20 });
    insertMarkupOrder(ledger);
    insertSourceFailure(ledger);
    expected = expectedFigures(ledger);
    const report = JSON.parse(execFileSync(args.korrin, ['--config', config, 'verify', '--db', ledger,
      '--format', 'json'], { stdio: ['ignore', 'pipe', 'pipe'], timeout: REPLAY_TIMEOUT, maxBuffer: 64 << 20 }));

    const url = await startServer(args.korrin, config, ledger);
    console.log(`korrin serve at ${url}`);
    const health = await withTimeout(fetch(new URL('healthz', url)), PAGE_TIMEOUT, 'GET /healthz');
    const healthBody = await health.text();
    checks.record('GET /healthz answers ok', health.status === 200 && healthBody.trim() === 'ok' ? null : `${health.status} ${healthBody}`);
    const missing = await withTimeout(fetch(new URL('no-such-page', url)), PAGE_TIMEOUT, 'GET /no-such-page');
    checks.record('an unknown path is 404', missing.status === 404 ? null : `status ${missing.status}`);

    // A new empty profile; no background traffic, which this machine's closed network refuses.
    context = await chromium.launchPersistentContext(join(work, 'profile'), {
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      viewport: { width: 1280, height: 900 },
      timeout: PAGE_TIMEOUT,
    });
    const page = context.pages()[0] ?? await context.newPage();
    page.setDefaultTimeout(PAGE_TIMEOUT);
    const browserErrors = [];
    page.on('console', (message) => {
      if (message.type() !== 'error') return;
      const where = message.location()?.url;
      browserErrors.push(`console: ${message.text()}${where ? ` (${where})` : ''}`);
    });
    page.on('pageerror', (error) => browserErrors.push(`page error: ${error.message}`));
    page.on('requestfailed', (request) =>
      browserErrors.push(`request failed: ${request.url()} (${request.failure()?.errorText})`));
    const outside = [];
    page.on('request', (request) => {
      if (!request.url().startsWith(url)) outside.push(request.url());
    });
    page.on('response', (response) => {
      if (response.status() >= 400) browserErrors.push(`HTTP ${response.status()}: ${response.url()}`);
    });
    page.on('dialog', (dialog) => {
      browserErrors.push(`dialog opened: ${dialog.message()}`);
      dialog.dismiss().catch(() => {});
    });

    const response = await page.goto(url, { waitUntil: 'load' });
    checks.record('GET / is an HTML page',
      response && response.status() === 200 && (response.headers()['content-type'] ?? '').startsWith('text/html')
        ? null : `status ${response?.status()}, type ${response?.headers()['content-type']}`);
    await page.waitForLoadState('networkidle', { timeout: PAGE_TIMEOUT }).catch(() => {});
    await page.screenshot({ path: screenshot, fullPage: true });
    console.log(`screenshot: ${screenshot}`);

    await checkSections(page, checks);
    await checkResults(page, expected, checks);
    await checkQuality(page, expected, checks);
    await checkStrategies(page, expected, checks);
    await checkFunnel(page, expected, checks);
    await checkSources(page, expected, checks);
    await checkActivity(page, expected, checks);
    await checkPositions(page, expected, checks);
    await checkMaker(page, expected, checks);
    await checkVerification(page, report, checks);
    checks.record('no request leaves the server', outside.length ? outside.join(', ') : null);
    checks.record('the browser reported no error', browserErrors.length ? browserErrors.join('; ') : null);
  } catch (error) {
    keepWork = true;
    const stderr = error.stderr ? String(error.stderr).trimEnd().slice(-2000) : '';
    checks.record('the run', stderr ? `${error.message.split('\n')[0]}\n${stderr}` : error.message);
  } finally {
    if (context) await context.close().catch(() => {});
    const stopped = await stopServer();
    if (server) checks.record('korrin serve stops on SIGTERM', stopped);
  }

  for (const note of notes) console.log(`note: ${note}`);
  if (checks.failures.length > 0) {
    keepWork = true;
    if (expected) console.log(`--- figures read from the ledger ---\n${JSON.stringify(expected)}`);
    if (serverLog) console.log(`--- korrin serve output ---\n${serverLog.trimEnd()}`);
  }
  if (keepWork) console.log(`kept for inspection: ${work}`);
  else rmSync(work, { recursive: true, force: true });
  console.log(`dashboard in the browser: ${checks.passed} checks passed, ${checks.failures.length} failed`);
  return checks.failures.length === 0 ? 0 : 1;
}

const watchdog = setTimeout(() => {
  console.error(`browser test: timed out after ${WHOLE_RUN_TIMEOUT} ms`);
  if (serverLog) console.error(`--- korrin serve output ---\n${serverLog.trimEnd()}`);
  killServerNow();
  process.exit(1);
}, WHOLE_RUN_TIMEOUT);

main().then((code) => {
  clearTimeout(watchdog);
  process.exit(code);
}, (error) => {
  console.error(`browser test: ${error.stack ?? error}`);
  killServerNow();
  process.exit(1);
});
