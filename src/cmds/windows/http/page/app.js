// The live view: polls the control API about once a second and shows what the proxy carries.
// Every text from an answer goes into the page through textContent, never as markup.
'use strict';
(() => {
  const POLL_MS = 1000;
  const MAX_ROWS = 200;
  const $ = (id) => document.getElementById(id);

  let sortKey = 'total';
  let sortAsc = false;
  let lastConnections = null;
  let lastNow = 0;
  let unreachableSince = null;
  let running = false;

  async function post(path, body) {
    const init = { method: 'POST', cache: 'no-store' };
    if (body !== undefined) {
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(body);
    }
    const res = await fetch(path, init);
    let answer;
    try {
      answer = await res.json();
    } catch (e) {
      throw new Error(`${path}: HTTP ${res.status}`);
    }
    return answer;
  }

  function bytes(n) {
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    let i = 0;
    let v = Number(n) || 0;
    while (v >= 1024 && i < units.length - 1) {
      v /= 1024;
      i++;
    }
    return i === 0 ? `${v} B` : `${v.toFixed(v < 10 ? 2 : v < 100 ? 1 : 0)} ${units[i]}`;
  }
  const rate = (n) => `${bytes(n)}/s`;

  function age(ms) {
    const s = Math.max(0, Math.floor(ms / 1000));
    if (s < 60) return `${s} s`;
    const m = Math.floor(s / 60);
    if (m < 60) return `${m} min ${s % 60} s`;
    const h = Math.floor(m / 60);
    return `${h} h ${m % 60} min`;
  }

  function setText(id, text) {
    const el = $(id);
    if (el.textContent !== text) el.textContent = text;
  }

  function showNotice(text) {
    const n = $('notice');
    n.textContent = text;
    n.hidden = !text;
  }

  // ---- state and run ----
  function showTraffic(t) {
    running = !!t.running;
    const state = $('state');
    state.dataset.state = running ? 'running' : 'stopped';
    state.textContent = running ? 'running' : 'stopped';
    $('stop').disabled = !running;
    const run = t.run;
    setText('socks', run ? run.socks : '–');
    setText('server', run ? run.server : '–');
    setText('method', run ? run.method : '–');
    setText('since', run ? new Date(run.started_ms).toLocaleString() : '–');

    $('rate-up').dataset.value = String(t.rate.up);
    $('rate-down').dataset.value = String(t.rate.down);
    setText('rate-up', rate(t.rate.up));
    setText('rate-down', rate(t.rate.down));
    setText('avg-up', rate(t.rate.up_avg_10s));
    setText('avg-down', rate(t.rate.down_avg_10s));

    fillTotals('totals-run', run);
    fillTotals('totals-process', t.process);
    setText('tcp-count', String(t.tcp_connections));
    setText('udp-count', String(t.udp_associations));
    drawGraph(t.history);
  }

  function fillTotals(rowId, part) {
    const cells = $(rowId).querySelectorAll('td');
    const values = part
      ? [part.tcp.up, part.tcp.down, part.udp.up, part.udp.down, part.total.up, part.total.down]
      : [null, null, null, null, null, null];
    values.forEach((v, i) => {
      const text = v === null ? '–' : bytes(v);
      if (cells[i].textContent !== text) cells[i].textContent = text;
      cells[i].dataset.bytes = v === null ? '' : String(v);
    });
  }

  // ---- graph ----
  function drawGraph(history) {
    const canvas = $('graph');
    const ratio = window.devicePixelRatio || 1;
    const w = canvas.clientWidth || canvas.width;
    const h = canvas.clientHeight || canvas.height;
    if (canvas.width !== Math.round(w * ratio)) canvas.width = Math.round(w * ratio);
    if (canvas.height !== Math.round(h * ratio)) canvas.height = Math.round(h * ratio);
    const ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, h);

    const style = getComputedStyle(document.documentElement);
    const muted = style.getPropertyValue('--muted').trim() || '#888';
    const line = style.getPropertyValue('--line').trim() || '#ddd';
    const up = (history && history.up) || [];
    const down = (history && history.down) || [];
    const slots = 60;
    let max = 1024;
    for (const v of up.concat(down)) max = Math.max(max, v);
    // Grid steps that read well in the unit the labels use (KiB/s, MiB/s, ...).
    const unit = Math.pow(1024, Math.floor(Math.log(max) / Math.log(1024)));
    const step = niceStep(max / unit / 3) * unit;
    max = Math.ceil(max / step) * step;

    const left = 78;
    const top = 8;
    const bottom = h - 20;
    const width = w - left - 8;
    ctx.font = '11px system-ui, sans-serif';
    ctx.fillStyle = muted;
    ctx.strokeStyle = line;
    ctx.lineWidth = 1;
    for (let v = 0; v <= max + 0.5; v += step) {
      const y = bottom - (v / max) * (bottom - top);
      ctx.beginPath();
      ctx.moveTo(left, Math.round(y) + 0.5);
      ctx.lineTo(left + width, Math.round(y) + 0.5);
      ctx.stroke();
      ctx.textAlign = 'right';
      ctx.textBaseline = 'middle';
      ctx.fillText(axisLabel(v, unit), left - 6, y);
    }
    ctx.textAlign = 'left';
    ctx.textBaseline = 'alphabetic';
    ctx.fillText('60 s ago', left, h - 4);
    ctx.textAlign = 'right';
    ctx.fillText('now', left + width, h - 4);

    const plot = (values, color) => {
      if (values.length === 0) return;
      ctx.strokeStyle = color;
      ctx.lineWidth = 2;
      ctx.beginPath();
      values.forEach((v, i) => {
        const x = left + ((slots - values.length + i + 1) / slots) * width;
        const y = bottom - (v / max) * (bottom - top);
        if (i === 0) ctx.moveTo(x, y);
        else ctx.lineTo(x, y);
      });
      ctx.stroke();
    };
    plot(up, style.getPropertyValue('--up').trim() || '#d9731a');
    plot(down, style.getPropertyValue('--down').trim() || '#2f6fdb');
  }

  function axisLabel(v, unit) {
    if (v === 0) return '0';
    const names = { 1024: 'KiB/s', 1048576: 'MiB/s', 1073741824: 'GiB/s', 1099511627776: 'TiB/s' };
    return `${Number((v / unit).toFixed(2))} ${names[unit] || 'B/s'}`;
  }

  function niceStep(raw) {
    const p = Math.pow(10, Math.floor(Math.log10(raw)));
    for (const m of [1, 2, 2.5, 5, 10]) if (m * p >= raw) return m * p;
    return 10 * p;
  }

  // ---- connections ----
  const sortValue = {
    target: (c) => c.target,
    client: (c) => c.client,
    age: (c) => -c.started_ms,
    up: (c) => c.up,
    down: (c) => c.down,
    total: (c) => c.up + c.down,
  };

  function showConnections(answer) {
    lastConnections = answer.connections;
    lastNow = answer.now_ms;
    renderConnections();
  }

  function renderConnections() {
    const list = (lastConnections || []).slice();
    const key = sortValue[sortKey];
    list.sort((a, b) => {
      const x = key(a);
      const y = key(b);
      const order = x < y ? -1 : x > y ? 1 : a.id - b.id;
      return sortAsc ? order : -order;
    });
    const shown = list.slice(0, MAX_ROWS);
    const body = document.createElement('tbody');
    for (const c of shown) {
      const tr = document.createElement('tr');
      tr.dataset.id = String(c.id);
      const cell = (cls, text, raw) => {
        const td = document.createElement('td');
        td.className = cls;
        td.textContent = text;
        if (raw !== undefined) td.dataset.bytes = String(raw);
        tr.appendChild(td);
        return td;
      };
      cell('target', c.target).title = c.target;
      cell('client', c.client);
      cell('age', age(lastNow - c.started_ms));
      cell('up', bytes(c.up), c.up);
      cell('down', bytes(c.down), c.down);
      cell('total', bytes(c.up + c.down), c.up + c.down);
      const td = document.createElement('td');
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'close';
      button.textContent = 'close';
      button.addEventListener('click', () => closeConnection(c.id, button));
      td.appendChild(button);
      tr.appendChild(td);
      body.appendChild(tr);
    }
    $('conns').replaceChild(body, $('conns').tBodies[0]);
    $('conns-empty').hidden = list.length > 0;
    setText('conn-shown', list.length > MAX_ROWS ? `(${MAX_ROWS} of ${list.length} shown)` : '');
    for (const th of document.querySelectorAll('th[data-sort]')) {
      th.classList.toggle('sorted', th.dataset.sort === sortKey);
      th.classList.toggle('asc', th.dataset.sort === sortKey && sortAsc);
    }
  }

  async function closeConnection(id, button) {
    button.disabled = true;
    try {
      const a = await post('/connections/close', { id });
      showNotice(a.status === 'success' ? '' : a.message || 'the connection could not be closed');
    } catch (e) {
      showNotice(`closing failed: ${e.message}`);
    }
    poll(true);
  }

  for (const th of document.querySelectorAll('th[data-sort]')) {
    th.addEventListener('click', () => {
      const key = th.dataset.sort;
      if (sortKey === key) sortAsc = !sortAsc;
      else {
        sortKey = key;
        sortAsc = key === 'target' || key === 'client';
      }
      renderConnections();
    });
  }

  // ---- stop ----
  $('stop').addEventListener('click', async () => {
    $('stop').disabled = true;
    try {
      const a = await post('/stop');
      showNotice(a.status === 'success' ? '' : a.message || 'stop failed');
    } catch (e) {
      showNotice(`stop failed: ${e.message}`);
    }
    poll(true);
  });

  // ---- probe ----
  $('probe-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const out = $('probe-result');
    const go = $('probe-go');
    go.disabled = true;
    out.className = 'probe-result';
    out.textContent = 'measuring…';
    const body = { url: $('probe-url').value.trim() };
    const timeout = Number($('probe-timeout').value);
    if (timeout) body.timeout_ms = timeout;
    try {
      const a = await post('/probe', body);
      if (a.status === 'success' && a.data) {
        out.className = 'probe-result ok';
        out.textContent = `connect ${a.data.connect_ms.toFixed(2)} ms · first byte ` +
          `${a.data.first_byte_ms.toFixed(2)} ms · ${a.data.status_line}`;
      } else {
        out.className = 'probe-result bad';
        out.textContent = a.message || a.status || 'the probe failed';
      }
    } catch (e) {
      out.className = 'probe-result bad';
      out.textContent = `the probe failed: ${e.message}`;
    }
    go.disabled = false;
  });

  // ---- polling ----
  let timer = null;
  let inFlight = false;

  async function poll(now) {
    if (now) {
      clearTimeout(timer);
      timer = null;
    }
    if (inFlight) return;
    inFlight = true;
    try {
      const [t, c] = await Promise.all([post('/traffic'), post('/connections')]);
      if (t.status !== 'success' || c.status !== 'success') throw new Error(t.message || c.message);
      unreachableSince = null;
      $('banner').hidden = true;
      $('main').classList.remove('stale');
      showTraffic(t.data);
      showConnections(c.data);
    } catch (e) {
      if (!unreachableSince) unreachableSince = new Date();
      const state = $('state');
      state.dataset.state = 'unreachable';
      state.textContent = 'unreachable';
      $('stop').disabled = true;
      $('main').classList.add('stale');
      const banner = $('banner');
      banner.textContent = `localproxy does not answer since ${unreachableSince.toLocaleTimeString()}` +
        ' — the figures below are the last ones seen. Retrying every second…';
      banner.hidden = false;
    } finally {
      inFlight = false;
      clearTimeout(timer);
      timer = setTimeout(() => poll(false), POLL_MS);
    }
  }

  poll(true);
})();
