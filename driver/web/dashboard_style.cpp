// The dashboard's style sheet: one column on a phone, a wider grid on a desktop. Every
// class the web fragments and the page emit has its look here.

#include "web/dashboard_page.h"

namespace korrin::driver {

// Returns one constant style sheet, with no input and no state, so each call gives the same text.
// Shared colours are custom properties on :root that later rules read through var(), so changing
// --pos recolours gains in text, bars and the positive verdict together; tinted backgrounds such
// as #fdecea are literals and must be changed by hand. Layout rests on grids that fit as many
// columns as the width allows, and the chart rules colour SVG shapes through classes meant to be
// combined. Rule order is part of the behaviour, since rules of equal specificity are settled by
// whichever comes last.
web::Fragment dashboard_css() {
  // The raw literal lets CSS quotes and line breaks stand unescaped and ends only at a parenthesis
  // followed by css and a quote, so that sequence must not occur in the rules. Keep .v-line and
  // .v-dot after .v-a and .v-n, or their fill and stroke lose to the series colour; likewise the
  // media block must stay last to override body, section, .strategies and .bar-row. Example:
  // 1214px of room holds three .strategies columns, as 3*320+2*12=984 fits but 4*320+3*12=1316
  // does not. In .verify-grid, min(100%,420px) stops a column from overflowing a container
  // narrower than 420px.
  return R"css(:root{--bg:#f4f5f7;--card:#fff;--ink:#1d2330;--muted:#697386;--line:#e1e4ea;
--pos:#0b7a3b;--neg:#c0352b;--neutral:#6b7280;--accent:#2f5bd3;--warn:#fff4e5}
*{box-sizing:border-box}
html{-webkit-text-size-adjust:100%}
body{margin:0;background:var(--bg);color:var(--ink);line-height:1.5;
font-family:system-ui,-apple-system,"Segoe UI","PingFang SC","Noto Sans CJK SC","Microsoft YaHei",sans-serif;font-size:15px}
header,main,footer{max-width:1280px;margin:0 auto;padding:0 16px}
header{padding-top:20px}
h1{font-size:1.5rem;margin:0 0 4px}
h2{font-size:1.15rem;margin:0 0 10px}
h3{font-size:.95rem;margin:18px 0 8px;color:var(--muted)}
.sub,.note{color:var(--muted);margin:0 0 12px;font-size:.85rem}
section{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:16px;margin:0 0 16px}
footer{color:var(--muted);font-size:.8rem;padding-bottom:24px}
code{font-size:.85em;word-break:break-all}
.pos{color:var(--pos)}.neg{color:var(--neg)}.neutral{color:var(--neutral)}
.error-banner{display:flex;flex-direction:column;gap:2px;background:#fdecea;border:1px solid #f5c2bd;
border-left:4px solid var(--neg);border-radius:8px;padding:10px 14px;margin:8px 0 12px;color:#7d1d16}
.error-banner span{font-family:ui-monospace,Menlo,Consolas,monospace;font-size:.85rem;word-break:break-word}
.metrics,.activity,.exp-metrics{display:grid;grid-template-columns:repeat(auto-fill,minmax(140px,1fr));gap:10px}
.metric,.activity>div,.exp-metrics>div{background:var(--bg);border-radius:8px;padding:10px 12px;
display:flex;flex-direction:column;min-width:0}
.metric>span,.activity span,.exp-metrics span{color:var(--muted);font-size:.8rem;order:2}
.metric>b{font-size:1.35rem;order:1}
.metric>small{color:var(--muted);font-size:.78rem;order:3}
.activity b,.exp-metrics b{font-size:1.2rem;order:1;font-variant-numeric:tabular-nums}
.metric b,.activity b{font-variant-numeric:tabular-nums}
.empty,.metric-empty{border:1px dashed var(--line);border-radius:8px;padding:14px;display:flex;
flex-direction:column;gap:2px;color:var(--muted);background:#fafbfc}
.empty strong,.metric-empty strong{color:var(--ink)}
.metric-empty small{font-size:.8rem}
.chart{display:flex;flex-direction:column;gap:4px}
.bar-row{display:grid;grid-template-columns:6.5em 1fr 5.5em;align-items:center;gap:8px;font-size:.85rem}
.bar-row time{color:var(--muted);font-variant-numeric:tabular-nums;white-space:nowrap}
.bar-row strong{text-align:right;font-variant-numeric:tabular-nums}
.bar-track{background:var(--bg);border-radius:4px;height:14px;overflow:hidden}
.bar-track i{display:block;height:100%;border-radius:4px;min-width:1px}
.bar-track i.pos{background:var(--pos)}.bar-track i.neg{background:var(--neg)}
.bar-track i.neutral{background:var(--neutral)}
.funnel{display:flex;flex-wrap:wrap;align-items:stretch;gap:6px}
.funnel>div{flex:1 1 90px;background:var(--bg);border-radius:8px;padding:10px;display:flex;
flex-direction:column;text-align:center}
.funnel>div b{font-size:1.3rem;font-variant-numeric:tabular-nums}
.funnel>div span{color:var(--muted);font-size:.8rem}
.funnel>i{align-self:center;width:0;height:0;border-top:6px solid transparent;
border-bottom:6px solid transparent;border-left:8px solid var(--line)}
.funnel .funnel-result{background:#e8efff;color:var(--accent)}
.decision-note{margin:10px 0 0;font-size:.9rem}
.decision-note strong{margin-right:6px}
.decision-note small{color:var(--muted);margin-left:4px}
.strategies{display:grid;grid-template-columns:repeat(auto-fill,minmax(320px,1fr));gap:12px}
.strategy{display:flex;flex-direction:column;gap:8px;min-width:0}
.verdict{border-radius:8px;padding:8px 12px;display:flex;flex-direction:column;font-size:.85rem}
.verdict.research{background:#eef2f7;color:#3c4a5e}
.verdict.positive{background:#e6f4ea;color:var(--pos)}
.verdict.negative{background:#fdecea;color:var(--neg)}
details.experiment{border:1px solid var(--line);border-radius:8px;background:var(--card)}
details.experiment.paused{opacity:.75}
details.experiment>summary{cursor:pointer;display:grid;grid-template-columns:auto 1fr auto;
grid-template-areas:"code title pnl" "code state pnl";gap:2px 10px;align-items:center;padding:10px 12px;list-style:none}
details.experiment>summary::-webkit-details-marker{display:none}
.exp-code{grid-area:code;background:var(--ink);color:#fff;border-radius:6px;padding:2px 8px;font-weight:600;font-size:.85rem}
.exp-title{grid-area:title;display:flex;flex-direction:column;min-width:0}
.exp-title small{color:var(--muted);font-size:.78rem}
.exp-state{grid-area:state;color:var(--muted);font-size:.78rem}
.exp-pnl{grid-area:pnl;font-weight:600;font-size:1.1rem;font-variant-numeric:tabular-nums}
.exp-body{padding:0 12px 12px}
.exp-body p{margin:10px 0;font-size:.85rem}
.side-split{display:flex;gap:12px;margin-top:8px;font-size:.85rem}
.side-split span{background:var(--bg);border-radius:6px;padding:2px 8px}
.runline{display:flex;flex-wrap:wrap;gap:6px 14px;color:var(--muted);font-size:.8rem}
.runline b{color:var(--ink)}
.table-wrap{overflow-x:auto;-webkit-overflow-scrolling:touch}
table{border-collapse:collapse;width:100%;font-size:.85rem;white-space:nowrap}
th,td{padding:6px 7px;border-bottom:1px solid var(--line);text-align:left}
th{color:var(--muted);font-weight:600;background:#fafbfc}
td.num,th.num{text-align:right;font-variant-numeric:tabular-nums}
td.reason{white-space:normal;min-width:16em;word-break:break-word}
tbody tr:hover{background:#f8f9fb}
.verify-headline{margin:12px 0 14px;font-size:1rem}
.verify-headline p{margin:0 0 4px}
.verify-headline b{font-variant-numeric:tabular-nums}
.verify-grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(min(100%,420px),1fr));gap:16px}
.verify-figure{margin:0;min-width:0;display:flex;flex-direction:column;gap:8px}
.verify-figure figcaption{font-weight:600}
.verify-figure h3{margin:6px 0 0}
.verify-figure .note{margin:0}
.verify-svg{display:block;width:100%;height:auto;max-width:480px}
.verify-svg text{fill:var(--muted)}
.verify-svg text.v-title{fill:var(--ink)}
.verify-legend{display:flex;flex-wrap:wrap;gap:4px 14px;margin:0;font-size:.85rem;color:var(--muted)}
.v-key{display:inline-block;width:12px;height:12px;border-radius:3px;margin-right:5px;vertical-align:-1px}
.v-key.v-a{background:var(--accent)}.v-key.v-n{background:var(--neutral)}
.v-frame{fill:none;stroke:var(--line)}
.v-grid{stroke:var(--line)}
.v-diag,.v-flat,.v-zero{stroke:var(--ink);stroke-dasharray:5 4;fill:none}
.v-a{fill:var(--accent);stroke:var(--accent)}
.v-n{fill:var(--neutral);stroke:var(--neutral)}
rect.v-a,rect.v-n{stroke:none;fill-opacity:.85}
.v-line{fill:none;stroke-width:2}
.v-band{stroke-width:5;stroke-opacity:.3}
.v-whisker{stroke-width:2}
.v-dot{stroke:#fff;stroke-width:1.5}
@media (max-width:600px){body{font-size:14px}section{padding:12px;border-radius:8px}
header,main,footer{padding:0 10px}.strategies{grid-template-columns:1fr}
.bar-row{grid-template-columns:6.4em 1fr 4.6em}}
)css";
}

}  // namespace korrin::driver
