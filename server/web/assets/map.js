'use strict';
// The map page: every device the account may see (its status and latest
// position, in a virtual list and as canvas markers), the chosen device's
// track of a range of days with its summary, stops and replay, export links
// for that range, and live updates by Server-Sent Events applied once per
// frame. Every text that came from a device is put in the page as text,
// never as markup, and inside <bdi> so a login cannot turn the line around.
(function () {
  // Leaflet is served from the server's system (Debian's libjs-leaflet);
  // when it is not there, the page says so where the map would be instead
  // of staying blank.
  if (typeof window.L === 'undefined') {
    const note = document.createElement('p');
    note.id = 'map-missing';
    note.setAttribute('role', 'alert');
    note.textContent = 'The map cannot be shown: its drawing library, Leaflet, did not load from this server ' +
      '(/leaflet/leaflet.js). The server\'s administrator can install the libjs-leaflet package, or start ' +
      'vestrel-server with --leaflet DIR naming a folder that holds leaflet.js and leaflet.css.';
    document.getElementById('map').appendChild(note);
    document.getElementById('status').textContent = 'No map: Leaflet is missing on the server.';
    return;
  }

  const DAY_MS = 24 * 60 * 60 * 1000;
  const MAX_DAYS = 31;
  const PAGE_LIMIT = 10000;
  // Past this many positions a range is drawn thinned by the server, to
  // the most positions one of its replies holds.
  const MAX_TRACK = 50000;
  const THIN_POINTS = 10000;
  const ROW_HEIGHT = 28;
  // Names are written on the map when no more markers than this are in view.
  const MAX_LABELS = 60;
  const UNITS = {
    kn: {speed: 'kn', factor: 1, distance: 'NM', metres: 1852},
    kmh: {speed: 'km/h', factor: 1.852, distance: 'km', metres: 1000},
    mph: {speed: 'mph', factor: 1.150779, distance: 'mi', metres: 1609.344}
  };

  const page = {
    session: null,
    map: null,
    devices: {},      // login -> {login, intervalS, last (position or null)}
    order: [],        // the logins the device list shows, in its order
    orderDirty: false,
    markers: {},      // login -> circle marker at its latest position
    labelled: {},     // login -> true while its name is written on the map
    selected: '',
    range: null,      // {from, to} as dates of the shown zone
    followToday: false,
    track: null,      // the shown range's line
    arrows: null,     // direction of travel along it
    ends: null,       // start, end and stops
    day: [],          // the shown range's positions, oldest first
    dayIds: {},
    thinned: null,    // {shown, total} when the server thinned the range
    loading: null,    // the range's fetch in flight
    pending: new Map(),  // live positions waiting for the next frame
    frame: 0,
    frameTimer: 0,
    lastBatch: -1e9,
    applied: 0,       // live positions applied so far, for scripted checks
    onApplied: null,  // called with each batch applied, for a benchmark's clock
    live: null,
    clockSkewMs: 0,   // the server's clock minus the browser's
    prefs: {units: 'kn', zone: 'utc'},
    unreachable: false,
    replay: {index: 0, timer: 0, marker: null},
    // The page's clock: a test sets it to see midnight come.
    now: function () { return Date.now(); }
  };
  // Kept reachable for the browser's console and for scripted checks.
  window.vestrelPage = page;

  function byId(id) { return document.getElementById(id); }
  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }
  function loginNode(login) { return el('bdi', 'login', login); }
  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }
  function setStatus(text) { byId('status').textContent = text; }
  function setNotice(text) {
    const notice = byId('notice');
    notice.hidden = !text;
    notice.textContent = text || '';
  }

  // ---- Preferences, kept in the browser ----

  function loadPrefs() {
    try {
      const saved = JSON.parse(window.localStorage.getItem('vestrel.prefs') || '{}');
      if (UNITS[saved.units]) page.prefs.units = saved.units;
      if (saved.zone === 'utc' || saved.zone === 'local') page.prefs.zone = saved.zone;
    } catch (error) { /* a damaged entry: the defaults */ }
  }
  function savePrefs() {
    try { window.localStorage.setItem('vestrel.prefs', JSON.stringify(page.prefs)); } catch (error) { /* private mode */ }
  }
  function unit() { return UNITS[page.prefs.units]; }
  function zoneName() {
    if (page.prefs.zone === 'utc') return 'UTC';
    const name = Intl.DateTimeFormat().resolvedOptions().timeZone;
    return 'local time' + (name ? ' (' + name + ')' : '');
  }

  // ---- Times and numbers ----

  function pad(n) { return (n < 10 ? '0' : '') + n; }
  // A date (YYYY-MM-DD) and a time of day in the shown zone.
  function parts(ms) {
    const d = new Date(ms);
    if (page.prefs.zone === 'utc') {
      return [d.getUTCFullYear(), d.getUTCMonth() + 1, d.getUTCDate(), d.getUTCHours(), d.getUTCMinutes(), d.getUTCSeconds()];
    }
    return [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds()];
  }
  function dateText(ms) { const p = parts(ms); return p[0] + '-' + pad(p[1]) + '-' + pad(p[2]); }
  function timeText(ms) {
    const p = parts(ms);
    return p[0] + '-' + pad(p[1]) + '-' + pad(p[2]) + ' ' + pad(p[3]) + ':' + pad(p[4]) + ':' + pad(p[5]);
  }
  function shortTime(ms) { return timeText(ms).slice(0, 16); }
  // The start of a date of the shown zone, in ms; NaN when it is no date.
  function dateStart(text) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text || '');
    if (!m) return NaN;
    const y = +m[1], mo = +m[2], d = +m[3];
    const ms = page.prefs.zone === 'utc' ? Date.UTC(y, mo - 1, d) : new Date(y, mo - 1, d).getTime();
    // 2026-02-30 rolls over to March: not a date.
    return dateText(ms) === text ? ms : NaN;
  }
  function nextDate(text) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
    const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3] + 1));
    return d.getUTCFullYear() + '-' + pad(d.getUTCMonth() + 1) + '-' + pad(d.getUTCDate());
  }
  function rangeBounds(range) {
    const fromMs = dateStart(range.from);
    const toMs = dateStart(nextDate(range.to));
    return {fromMs: fromMs, toMs: toMs, from: new Date(fromMs).toISOString(), to: new Date(toMs).toISOString()};
  }
  function today() { return dateText(page.now()); }
  function speedText(knots) { return (Math.round(knots * unit().factor * 10) / 10).toFixed(1); }
  function distanceText(metres) { return (metres / unit().metres).toFixed(metres / unit().metres < 10 ? 2 : 1) + ' ' + unit().distance; }
  function durationText(seconds) {
    seconds = Math.round(seconds);
    const h = Math.floor(seconds / 3600), m = Math.floor(seconds % 3600 / 60);
    if (h) return h + ' h ' + pad(m) + ' min';
    if (m) return m + ' min';
    return plural(seconds, 'second', 'seconds');
  }
  function agoText(ms) {
    const s = Math.max(0, Math.round((page.now() + page.clockSkewMs - ms) / 1000));
    if (s < 60) return 'last seen ' + s + ' s ago';
    const m = Math.floor(s / 60);
    if (m < 60) return 'last seen ' + m + ' min ago';
    const h = Math.floor(m / 60);
    if (h < 48) return 'last seen ' + plural(h, 'hour', 'hours') + ' ago';
    return 'last seen ' + plural(Math.floor(h / 24), 'day', 'days') + ' ago';
  }
  function deviceStatus(device) {
    if (!device.last) return 'never';
    const silentAfter = 2 * (device.intervalS || 30) * 1000;
    return page.now() + page.clockSkewMs - device.last.receivedMs <= silentAfter ? 'reporting' : 'silent';
  }
  function statusText(device) {
    const status = deviceStatus(device);
    if (status === 'never') return 'never reported';
    if (status === 'silent') return 'silent since ' + shortTime(device.last.receivedMs);
    return 'reporting';
  }

  // ---- The URL and the saved view ----
  // #device=LOGIN&from=DATE&to=DATE: a link a colleague can open. It is
  // also kept in the browser, for the next login after a forced log-out.

  function viewText() {
    const query = new URLSearchParams();
    if (page.selected) query.set('device', page.selected);
    if (page.range && !page.followToday) {
      query.set('from', page.range.from);
      query.set('to', page.range.to);
    }
    return query.toString();
  }
  function saveView() {
    const text = viewText();
    window.history.replaceState(null, '', text ? '#' + text : window.location.pathname);
    try { window.localStorage.setItem('vestrel.view', text); } catch (error) { /* private mode */ }
  }
  function readView() {
    let text = window.location.hash.replace(/^#/, '');
    if (!text) {
      try { text = window.localStorage.getItem('vestrel.view') || ''; } catch (error) { text = ''; }
    }
    const query = new URLSearchParams(text);
    return {device: query.get('device') || '', from: query.get('from') || '', to: query.get('to') || ''};
  }

  // ---- The API ----

  // A refused session (expired, locked, logged out elsewhere) goes to the
  // login page with its reason; the view stays in the URL and the browser.
  function loggedOut(reason) {
    saveView();
    try { window.localStorage.setItem('vestrel.logout', reason); } catch (error) { /* private mode */ }
    if (page.live) page.live.close();
    window.location.assign('/login' + window.location.hash);
  }
  function reachable(yes) {
    if (page.unreachable === !yes) return;
    page.unreachable = !yes;
    setNotice(yes ? '' : 'The server cannot be reached. What the page shows may be out of date; it tries again.');
  }
  function api(path) {
    return fetch(path, {credentials: 'same-origin', headers: {Accept: 'application/json'}})
      .then(function (response) {
        reachable(true);
        return response.json().catch(function () { return {}; }).then(function (reply) {
          if (response.status === 401 || response.status === 403) {
            loggedOut(reply.error || 'the session ended');
            throw new Error('logged out');
          }
          if (!response.ok) throw new Error(reply.error || ('status ' + response.status));
          return reply;
        });
      }, function (error) {
        reachable(false);
        throw new Error('the server cannot be reached');
      });
  }

  // ---- A list that keeps only its visible rows in the page ----
  // Rows are kept by key while visible, so a row's update changes that
  // row alone, and a row that has the keyboard's focus is never replaced.

  function VirtualList(box, keyOf, fill, onChoose) {
    this.box = box;
    this.keyOf = keyOf;
    this.fill = fill;
    this.onChoose = onChoose;
    this.items = [];
    this.rows = new Map();   // key -> row element
    this.spacer = el('div', 'vlist-spacer');
    box.appendChild(this.spacer);
    const list = this;
    box.addEventListener('scroll', function () { list.render(); }, {passive: true});
    box.addEventListener('click', function (event) {
      const row = event.target.closest('.vrow');
      if (row) list.onChoose(row.vkey);
    });
    box.addEventListener('keydown', function (event) {
      const row = event.target.closest('.vrow');
      if (!row) return;
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        list.onChoose(row.vkey);
      } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault();
        list.focusIndex(row.vindex + (event.key === 'ArrowDown' ? 1 : -1));
      }
    });
  }
  VirtualList.prototype.setItems = function (items) {
    this.items = items;
    this.spacer.style.height = (items.length * ROW_HEIGHT) + 'px';
    this.render();
  };
  VirtualList.prototype.render = function () {
    const height = this.box.clientHeight || 400;
    const first = Math.max(0, Math.floor(this.box.scrollTop / ROW_HEIGHT) - 5);
    const last = Math.min(this.items.length, Math.ceil((this.box.scrollTop + height) / ROW_HEIGHT) + 5);
    const wanted = new Map();
    for (let i = first; i < last; ++i) wanted.set(this.keyOf(this.items[i]), i);
    const focused = document.activeElement;
    const list = this;
    this.rows.forEach(function (row, key) {
      if (!wanted.has(key) && row !== focused) {
        row.remove();
        list.rows.delete(key);
      }
    });
    wanted.forEach(function (index, key) {
      let row = list.rows.get(key);
      if (!row) {
        row = el('div', 'vrow');
        row.setAttribute('role', 'listitem');
        row.tabIndex = 0;
        row.vkey = key;
        list.rows.set(key, row);
        list.box.appendChild(row);
        list.fill(row, list.items[index], true);
      }
      if (row.vindex !== index) {
        row.vindex = index;
        row.style.top = (index * ROW_HEIGHT) + 'px';
      }
    });
  };
  // One item changed: its row, if it is in the page, is filled again.
  VirtualList.prototype.update = function (key, item) {
    const row = this.rows.get(key);
    if (row) this.fill(row, item, false);
  };
  VirtualList.prototype.refill = function () {
    const list = this;
    this.rows.forEach(function (row) { if (row.vindex < list.items.length) list.fill(row, list.items[row.vindex], false); });
  };
  VirtualList.prototype.clear = function () {
    this.rows.forEach(function (row) { row.remove(); });
    this.rows.clear();
    this.setItems([]);
  };
  VirtualList.prototype.focusIndex = function (index) {
    if (index < 0 || index >= this.items.length) return;
    const top = index * ROW_HEIGHT;
    if (top < this.box.scrollTop) this.box.scrollTop = top;
    else if (top + ROW_HEIGHT > this.box.scrollTop + this.box.clientHeight) this.box.scrollTop = top + ROW_HEIGHT - this.box.clientHeight;
    this.render();
    const row = this.rows.get(this.keyOf(this.items[index]));
    if (row) row.focus();
  };

  // Text of a row's cell, touched only when it changed.
  function setCell(row, index, className, text) {
    let node = row.children[index];
    if (!node) {
      node = el(index === 0 && className === 'name' ? 'bdi' : 'span', className);
      row.appendChild(node);
    }
    if (node.textContent !== text) node.textContent = text;
  }

  function fillDeviceRow(row, login, fresh) {
    const device = page.devices[login];
    const status = deviceStatus(device);
    setCell(row, 0, 'name', login);
    setCell(row, 1, 'state', statusText(device));
    setCell(row, 2, 'seen', device.last ? agoText(device.last.receivedMs) : '');
    setCell(row, 3, 'speed', device.last ? speedText(device.last.speed) + ' ' + unit().speed : '');
    const className = 'vrow device ' + status + (login === page.selected ? ' chosen' : '');
    if (row.className !== className) row.className = className;
    if (fresh) row.setAttribute('aria-current', login === page.selected ? 'true' : 'false');
  }

  function fillReportRow(row, position) {
    setCell(row, 0, 'time', timeText(position.receivedMs));
    setCell(row, 1, 'lat', position.lat.toFixed(6));
    setCell(row, 2, 'lon', position.lon.toFixed(6));
    setCell(row, 3, 'speed', speedText(position.speed));
  }

  // ---- Map ----

  // A plain grid drawn in the browser, for --tiles none: nothing is fetched.
  const GridLayer = L.GridLayer.extend({
    createTile: function () {
      const tile = document.createElement('canvas');
      const size = this.getTileSize();
      tile.width = size.x;
      tile.height = size.y;
      const dark = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
      const context = tile.getContext('2d');
      context.fillStyle = dark ? '#1e2329' : '#eef0ec';
      context.fillRect(0, 0, size.x, size.y);
      context.strokeStyle = dark ? '#2f363e' : '#d6dad2';
      context.beginPath();
      context.moveTo(size.x / 2, 0); context.lineTo(size.x / 2, size.y);
      context.moveTo(0, size.y / 2); context.lineTo(size.x, size.y / 2);
      context.stroke();
      context.strokeStyle = dark ? '#3c444d' : '#b8bdb3';
      context.strokeRect(0.5, 0.5, size.x, size.y);
      return tile;
    }
  });

  const MARKER = {radius: 7, color: '#1b3f7a', weight: 2, fillColor: '#3b7dd8', fillOpacity: 0.9};
  const CHOSEN = {radius: 11, color: '#7a1b1b', weight: 3, fillColor: '#e8590c', fillOpacity: 1};

  function buildMap(session) {
    // One canvas draws every marker and line: thousands of paths are not
    // thousands of elements.
    page.map = L.map('map', {center: [20, 0], zoom: 2, worldCopyJump: true, preferCanvas: true,
                             renderer: L.canvas({padding: 0.3})});
    if (session.tiles === 'none') {
      new GridLayer({attribution: 'Grid only: no map tiles'}).addTo(page.map);
    } else {
      L.tileLayer(session.tiles, {attribution: session.attribution, maxZoom: 19}).addTo(page.map);
    }
    page.track = L.polyline([], {color: '#c0392b', weight: 3, opacity: 0.85, interactive: false}).addTo(page.map);
    page.arrows = L.polyline([], {color: '#7b241c', weight: 2, opacity: 0.9, interactive: false}).addTo(page.map);
    page.ends = L.layerGroup().addTo(page.map);
    page.map.on('zoomend', drawArrows);
    page.map.on('moveend', updateLabels);
  }

  function nameTip(login) {
    const box = el('div', 'device-tip');
    box.appendChild(loginNode(login));
    return box;
  }

  // Names are written beside the markers in view when they are few enough
  // to read; the chosen device is always named.
  function updateLabels() {
    if (!page.map) return;
    const bounds = page.map.getBounds();
    const inView = [];
    for (const login in page.markers) {
      if (bounds.contains(page.markers[login].getLatLng())) {
        inView.push(login);
        if (inView.length > MAX_LABELS) break;
      }
    }
    const wanted = {};
    if (inView.length <= MAX_LABELS) inView.forEach(function (login) { wanted[login] = true; });
    if (page.markers[page.selected]) wanted[page.selected] = true;
    for (const login in page.labelled) {
      if (!wanted[login] && page.markers[login]) {
        page.markers[login].unbindTooltip();
        delete page.labelled[login];
      }
    }
    for (const login in wanted) {
      if (!page.labelled[login]) {
        page.markers[login].bindTooltip(nameTip(login), {permanent: true, direction: 'right', offset: [8, 0],
                                                         className: 'name-tip'});
        page.labelled[login] = true;
      }
    }
  }

  function placeMarker(login) {
    const position = page.devices[login].last;
    let marker = page.markers[login];
    if (!marker) {
      marker = L.circleMarker([position.lat, position.lon], login === page.selected ? CHOSEN : MARKER);
      marker.on('click', function () { chooseDevice(login); });
      marker.addTo(page.map);
      page.markers[login] = marker;
    } else {
      marker.setLatLng([position.lat, position.lon]);
    }
  }

  function fitAll() {
    const points = [];
    for (const login in page.markers) {
      const p = page.markers[login].getLatLng();
      points.push([p.lat, p.lng]);
    }
    if (points.length) page.map.fitBounds(L.latLngBounds(points).pad(0.2), {maxZoom: 14});
  }

  // ---- Devices ----

  function compareDevices(a, b) {
    if (page.sort === 'seen') {
      const la = page.devices[a].last, lb = page.devices[b].last;
      const ma = la ? la.receivedMs : -1, mb = lb ? lb.receivedMs : -1;
      if (ma !== mb) return mb - ma;
    }
    return a < b ? -1 : a > b ? 1 : 0;
  }

  function rebuildOrder() {
    const needle = byId('search').value.trim().toLowerCase();
    const logins = Object.keys(page.devices).filter(function (login) {
      return !needle || login.toLowerCase().indexOf(needle) >= 0;
    });
    logins.sort(compareDevices);
    page.order = logins;
    page.orderDirty = false;
    page.deviceList.setItems(logins);
  }

  function updateCounts() {
    const counts = {reporting: 0, silent: 0, never: 0};
    for (const login in page.devices) counts[deviceStatus(page.devices[login])] += 1;
    const total = Object.keys(page.devices).length;
    const text = plural(total, 'device', 'devices') + ': ' + counts.reporting + ' reporting, ' + counts.silent +
      ' silent, ' + counts.never + ' never reported' +
      (page.order.length !== total ? '; ' + page.order.length + ' match the search' : '');
    const node = byId('device-counts');
    if (node.textContent !== text) node.textContent = text;
  }

  // A device of /api/devices, or a live position: kept when newer than
  // what the page has.
  function takePosition(position) {
    let device = page.devices[position.login];
    let added = false;
    if (!device) {
      device = page.devices[position.login] = {login: position.login, intervalS: 30, last: null};
      added = true;
    }
    const known = device.last;
    if (known && (known.receivedMs > position.receivedMs ||
                  (known.receivedMs === position.receivedMs && known.id >= position.id))) {
      return added;
    }
    device.last = position;
    placeMarker(position.login);
    if (position.login === page.selected && byId('follow').checked) {
      page.map.panTo([position.lat, position.lon], {animate: false});
    }
    return added;
  }

  function loadDevices() {
    return api('/api/devices').then(function (reply) {
      if (typeof reply.serverMs === 'number') page.clockSkewMs = reply.serverMs - Date.now();
      reply.devices.forEach(function (d) {
        // Each entry is an account with its latest position ("last").
        const position = 'last' in d ? d.last : d;
        if (!page.devices[d.login]) page.devices[d.login] = {login: d.login, intervalS: d.intervalS || 30, last: null};
        else if (d.intervalS) page.devices[d.login].intervalS = d.intervalS;
        if (position) takePosition(Object.assign({login: d.login}, position));
      });
      if (page.session && !page.session.admin && !page.devices[page.session.login]) {
        page.devices[page.session.login] = {login: page.session.login, intervalS: 30, last: null};
      }
      rebuildOrder();
      updateCounts();
      updateLabels();
      if (!page.fitted) {
        page.fitted = true;
        const own = page.selected && page.markers[page.selected];
        if (own && !page.session.admin) page.map.setView(own.getLatLng(), 13);
        else fitAll();
      }
    });
  }

  function chooseDevice(login) {
    if (!page.devices[login] || login === page.selected) return;
    const before = page.selected;
    page.selected = login;
    [before, login].forEach(function (key) {
      if (page.markers[key]) {
        page.markers[key].setStyle(key === login ? CHOSEN : MARKER);
        if (key === login) page.markers[key].bringToFront();
      }
      if (page.devices[key]) page.deviceList.update(key, key);
      const row = page.deviceList.rows.get(key);
      if (row) row.setAttribute('aria-current', key === login ? 'true' : 'false');
    });
    byId('chosen').textContent = login;
    if (page.markers[login]) page.map.panTo(page.markers[login].getLatLng());
    updateLabels();
    saveView();
    loadRange();
  }

  // ---- The shown range ----

  function updateExports(bounds) {
    ['gpx', 'geojson', 'csv'].forEach(function (format) {
      const link = byId('export-' + format);
      if (!page.selected) {
        link.removeAttribute('href');
        return;
      }
      const query = new URLSearchParams({login: page.selected, from: bounds.from, to: bounds.to, format: format});
      link.href = '/api/export?' + query.toString();
    });
  }

  function rangeLabel() {
    const r = page.range;
    return (r.from === r.to ? r.from : r.from + ' to ' + r.to) + ' (' + zoneName() + ')';
  }

  function rangeStatus() {
    const chosen = byId('status');
    while (chosen.firstChild) chosen.removeChild(chosen.firstChild);
    if (!page.selected) {
      chosen.textContent = 'No device chosen: choose one in the list or on the map to see its track.';
      return;
    }
    const past = dateStart(page.range.to) < dateStart(today());
    const count = page.thinned ? page.thinned.total : page.day.length;
    chosen.appendChild(document.createTextNode(plural(count, 'report', 'reports') + ' of '));
    chosen.appendChild(loginNode(page.selected));
    chosen.appendChild(document.createTextNode(' on ' + rangeLabel() +
      (past ? ': a past ' + (page.range.from === page.range.to ? 'day' : 'range') : '') +
      (count === 0 ? '. Nothing was reported in this range.' : '')));
  }

  function clearTrack() {
    stopReplay();
    page.day = [];
    page.dayIds = {};
    page.thinned = null;
    page.track.setLatLngs([]);
    page.arrows.setLatLngs([]);
    page.ends.clearLayers();
    page.replay.marker = null;
    page.reportList.clear();
    byId('summary').textContent = '';
    byId('summary-note').textContent = '';
    const stops = byId('stops');
    while (stops.firstChild) stops.removeChild(stops.firstChild);
    byId('track-note').textContent = '';
    setReplayRange();
  }

  // Fetches the range page by page, each page merged into one array, and
  // draws the line once at the end; past MAX_TRACK positions the server's
  // thinned track of the whole range is drawn instead.
  function fetchRange(loading, bounds) {
    const positions = [];
    function query(extra) {
      return '/api/positions?' + new URLSearchParams(Object.assign(
        {login: page.selected, from: bounds.from, to: bounds.to}, extra)).toString();
    }
    function step(after) {
      const extra = {limit: String(PAGE_LIMIT)};
      if (after) extra.after = after;
      return api(query(extra)).then(function (reply) {
        if (page.loading !== loading) return null;
        for (const p of reply.positions) positions.push(p);
        if (!reply.next) return {positions: positions, thinned: null};
        if (positions.length >= MAX_TRACK) {
          return api(query({maxPoints: String(THIN_POINTS)})).then(function (thin) {
            return {positions: thin.positions, thinned: thin.thinned ? {shown: thin.positions.length, total: thin.total} : null};
          });
        }
        setStatus('Loading: ' + positions.length + ' reports so far');
        return step(reply.next);
      });
    }
    return step('');
  }

  function loadRange() {
    const bounds = rangeBounds(page.range);
    updateExports(bounds);
    // The old track goes at once: it never stands under the new range.
    clearTrack();
    if (!page.selected) {
      rangeStatus();
      return Promise.resolve();
    }
    const loading = {arrived: [], login: page.selected};
    page.loading = loading;
    setStatus('Loading ' + rangeLabel());
    return fetchRange(loading, bounds).then(function (result) {
      if (!result || page.loading !== loading) return;
      page.loading = null;
      const positions = result.positions;
      loading.arrived.forEach(function (position) {
        if (!positions.some(function (known) { return known.id === position.id; })) positions.push(position);
      });
      positions.sort(function (a, b) { return a.receivedMs - b.receivedMs || a.id - b.id; });
      page.thinned = result.thinned;
      page.day = positions;
      positions.forEach(function (p) { page.dayIds[p.id] = true; });
      page.track.setLatLngs(positions.map(function (p) { return [p.lat, p.lon]; }));
      page.reportList.setItems(positions);
      drawEnds();
      drawArrows();
      setReplayRange();
      if (positions.length) page.map.fitBounds(page.track.getBounds().pad(0.2), {maxZoom: 16});
      byId('track-note').textContent = page.thinned
        ? 'The track is thinned: ' + page.thinned.shown + ' of ' + page.thinned.total + ' reports are drawn, evenly over the range.'
        : '';
      rangeStatus();
      loadSummary(bounds, loading);
    }).catch(function (error) {
      if (page.loading !== loading) return;
      page.loading = null;
      setStatus('The range ' + rangeLabel() + ' could not be loaded: ' + error.message);
    });
  }

  function drawEnds() {
    page.ends.clearLayers();
    const n = page.day.length;
    if (!n) return;
    const first = page.day[0], last = page.day[n - 1];
    L.circleMarker([first.lat, first.lon], {radius: 8, color: '#14532d', weight: 2, fillColor: '#22c55e', fillOpacity: 1})
      .bindTooltip('Start ' + timeText(first.receivedMs)).addTo(page.ends);
    L.circleMarker([last.lat, last.lon], {radius: 8, color: '#450a0a', weight: 2, fillColor: '#dc2626', fillOpacity: 1})
      .bindTooltip('End ' + timeText(last.receivedMs)).addTo(page.ends);
  }

  // Arrow heads along the line, at most 40, as one path in screen units:
  // drawn again when the zoom changes.
  function drawArrows() {
    const n = page.day.length;
    if (n < 2) {
      page.arrows.setLatLngs([]);
      return;
    }
    const map = page.map;
    const every = Math.max(1, Math.floor(n / 40));
    const heads = [];
    for (let i = every; i < n; i += every) {
      const a = map.latLngToLayerPoint([page.day[i - 1].lat, page.day[i - 1].lon]);
      const b = map.latLngToLayerPoint([page.day[i].lat, page.day[i].lon]);
      const dx = b.x - a.x, dy = b.y - a.y, length = Math.sqrt(dx * dx + dy * dy);
      if (length < 1) continue;
      const ux = dx / length, uy = dy / length;
      const tip = L.point((a.x + b.x) / 2 + ux * 5, (a.y + b.y) / 2 + uy * 5);
      const left = L.point(tip.x - ux * 9 - uy * 6, tip.y - uy * 9 + ux * 6);
      const right = L.point(tip.x - ux * 9 + uy * 6, tip.y - uy * 9 - ux * 6);
      heads.push([map.layerPointToLatLng(left), map.layerPointToLatLng(tip), map.layerPointToLatLng(right)]);
    }
    page.arrows.setLatLngs(heads);
  }

  // ---- Summary ----

  function loadSummary(bounds, loading) {
    const query = new URLSearchParams({login: page.selected, from: bounds.from, to: bounds.to});
    api('/api/summary?' + query.toString()).then(function (summary) {
      if (page.loading !== null || loading.login !== page.selected) return;
      page.summary = summary;
      showSummary();
    }).catch(function (error) {
      byId('summary-note').textContent = 'The summary could not be loaded: ' + error.message;
    });
  }

  function showSummary() {
    const summary = page.summary;
    if (!summary) return;
    const list = byId('summary');
    while (list.firstChild) list.removeChild(list.firstChild);
    const rows = [
      ['Distance', distanceText(summary.distanceM)],
      ['Moving', durationText(summary.movingS)],
      ['Stopped', durationText(summary.stoppedS)],
      ['Maximum speed', speedText(summary.maxSpeedKn) + ' ' + unit().speed],
      ['Average speed (moving)', speedText(summary.avgSpeedKn) + ' ' + unit().speed],
      ['Stops', plural(summary.stops.length, 'stop', 'stops') + ' (at least ' + summary.stopMinutes + ' min within ' +
        summary.stopMetres + ' m)']
    ];
    rows.forEach(function (row) {
      list.appendChild(el('dt', '', row[0]));
      list.appendChild(el('dd', '', row[1]));
    });
    const stops = byId('stops');
    while (stops.firstChild) stops.removeChild(stops.firstChild);
    summary.stops.forEach(function (stop, index) {
      const text = 'arrived ' + timeText(stop.arrivalMs) + ', left ' + timeText(stop.departureMs) + ', ' +
        durationText(stop.durationS);
      const item = el('li', 'stop');
      const button = el('button', 'link', text);
      button.type = 'button';
      button.addEventListener('click', function () { page.map.setView([stop.lat, stop.lon], Math.max(page.map.getZoom(), 15)); });
      item.appendChild(button);
      stops.appendChild(item);
      L.circleMarker([stop.lat, stop.lon], {radius: 9, color: '#7c2d12', weight: 2, fillColor: '#f59e0b', fillOpacity: 0.9})
        .bindTooltip('Stop ' + (index + 1) + ': ' + text).addTo(page.ends);
    });
  }

  // ---- Replay ----

  function setReplayRange() {
    const slider = byId('replay-slider');
    const n = page.day.length;
    slider.max = String(Math.max(0, n - 1));
    slider.disabled = n < 2;
    byId('play').disabled = n < 2;
    if (page.replay.index >= n) page.replay.index = 0;
    slider.value = String(page.replay.index);
    byId('replay-time').textContent = n ? timeText(page.day[page.replay.index].receivedMs) : '';
  }

  function showReplay(index) {
    const n = page.day.length;
    if (!n) return;
    index = Math.max(0, Math.min(n - 1, index));
    page.replay.index = index;
    const p = page.day[index];
    if (!page.replay.marker) {
      page.replay.marker = L.circleMarker([p.lat, p.lon], {radius: 10, color: '#000', weight: 3, fillColor: '#facc15',
                                                           fillOpacity: 1}).addTo(page.ends);
    } else {
      page.replay.marker.setLatLng([p.lat, p.lon]);
    }
    byId('replay-slider').value = String(index);
    byId('replay-time').textContent = timeText(p.receivedMs) + ', ' + speedText(p.speed) + ' ' + unit().speed;
  }

  function stopReplay() {
    if (page.replay.timer) window.clearInterval(page.replay.timer);
    page.replay.timer = 0;
    byId('play').textContent = 'Play';
  }

  // The whole range plays in about 30 s.
  function togglePlay() {
    if (page.replay.timer) return stopReplay();
    const n = page.day.length;
    if (n < 2) return;
    if (page.replay.index >= n - 1) page.replay.index = 0;
    const step = Math.max(1, Math.round(n / 600));
    byId('play').textContent = 'Pause';
    page.replay.timer = window.setInterval(function () {
      showReplay(page.replay.index + step);
      if (page.replay.index >= n - 1) stopReplay();
    }, 50);
  }

  // ---- Live ----
  // Positions are gathered as they come and applied once per frame; a
  // device that reports twice before the frame is drawn once.

  // A batch waits for the next frame, at most four times a second: each
  // batch redraws the markers' canvas once, whatever its size.
  const BATCH_MS = 250;

  function onPosition(position) {
    page.pending.set(position.id, position);
    if (!page.frame && !page.frameTimer) {
      const wait = Math.max(0, BATCH_MS - (performance.now() - page.lastBatch));
      page.frameTimer = window.setTimeout(function () {
        page.frame = window.requestAnimationFrame(applyLive);
        // A hidden tab draws no frames: still applied, at a slower pace.
        page.frameTimer = window.setTimeout(applyLive, 1000);
      }, wait);
    }
  }

  function applyLive() {
    window.cancelAnimationFrame(page.frame);
    window.clearTimeout(page.frameTimer);
    page.frame = 0;
    page.frameTimer = 0;
    page.lastBatch = performance.now();
    const batch = page.pending;
    page.pending = new Map();
    page.applied += batch.size;
    let added = false;
    const touched = new Set();
    const bounds = page.range && rangeBounds(page.range);
    const track = [];
    batch.forEach(function (position) {
      if (takePosition(position)) added = true;
      touched.add(position.login);
      if (position.login !== page.selected || position.receivedMs < bounds.fromMs || position.receivedMs >= bounds.toMs) return;
      if (page.loading) page.loading.arrived.push(position);
      else if (!page.dayIds[position.id] && !page.thinned) track.push(position);
    });
    if (added || (page.sort === 'seen' && touched.size)) page.orderDirty = true;
    if (page.orderDirty && (added || !page.lastSortMs || page.now() - page.lastSortMs > 1000)) {
      page.lastSortMs = page.now();
      rebuildOrder();
    }
    touched.forEach(function (login) { page.deviceList.update(login, login); });
    if (track.length) {
      track.sort(function (a, b) { return a.receivedMs - b.receivedMs || a.id - b.id; });
      track.forEach(function (p) {
        page.day.push(p);
        page.dayIds[p.id] = true;
        page.track.addLatLng([p.lat, p.lon]);
      });
      page.reportList.setItems(page.day);
      drawEnds();
      drawArrows();
      setReplayRange();
      rangeStatus();
    }
    updateCounts();
    if (added) updateLabels();
    if (page.onApplied) page.onApplied(batch);
  }

  const liveHandlers = {};   // kind -> functions of other panels
  function listenKind(source, kind) {
    source.addEventListener(kind, function (event) {
      const data = JSON.parse(event.data);
      liveHandlers[kind].forEach(function (fn) { fn(data); });
    });
  }

  function startLive() {
    const source = new EventSource('/api/live');
    page.live = source;
    Object.keys(liveHandlers).forEach(function (kind) { listenKind(source, kind); });
    // On every (re)connection, fetch what may have come meanwhile.
    source.addEventListener('open', function () { reachable(true); refresh(); });
    source.addEventListener('position', function (event) { onPosition(JSON.parse(event.data)); });
    source.addEventListener('resync', function () { refresh(); });
    source.addEventListener('error', function () {
      if (source.readyState === EventSource.CLOSED) {
        // Refused: the session may have ended (api() then logs out), or
        // the server is away; start again a little later.
        setStatus('Live updates stopped; trying again');
        api('/api/session').then(function () {
          window.setTimeout(startLive, 3000);
        }, function () {
          window.setTimeout(startLive, 3000);
        });
      } else {
        reachable(false);
      }
    });
  }

  function refresh() {
    return loadDevices().then(loadRange).catch(function (error) {
      setStatus('The positions could not be loaded: ' + error.message);
    });
  }

  // ---- The clock ----
  // Every few seconds: the "last seen" texts and statuses of the rows in
  // view, and the day: a page showing today moves to the new day at
  // midnight of the shown zone.

  function tick() {
    page.deviceList.refill();
    updateCounts();
    if (!page.range) return;
    const now = today();
    if (page.followToday && page.range.to !== now) {
      setRange({from: now, to: now}, true);
    } else if (!page.followToday) {
      rangeStatus();
    }
  }
  page.tick = tick;

  // ---- The range form ----

  function rangeError(from, to) {
    const fromMs = dateStart(from), toMs = dateStart(to);
    if (isNaN(fromMs) || isNaN(toMs)) return 'Enter the dates as YYYY-MM-DD, for example ' + today() + '.';
    if (toMs < fromMs) return 'The range ends before it starts.';
    if (Math.round((toMs - fromMs) / DAY_MS) + 1 > MAX_DAYS) return 'A range is at most ' + MAX_DAYS + ' days.';
    return '';
  }

  function setRange(range, followToday) {
    page.range = range;
    page.followToday = followToday;
    byId('from').value = range.from;
    byId('to').value = range.to;
    saveView();
    return loadRange();
  }

  function showZone() {
    byId('speed-head').textContent = 'Speed (' + unit().speed + ')';
    byId('reports-note').textContent = 'Times in ' + zoneName() + '. Enter or a click on a row centres the map on it.';
    byId('from').title = 'The first day, in ' + zoneName();
  }

  function bindControls() {
    byId('range-form').addEventListener('submit', function (event) {
      event.preventDefault();
      const from = byId('from').value.trim(), to = byId('to').value.trim() || from;
      const error = rangeError(from, to);
      if (error) return setStatus(error);
      setRange({from: from, to: to}, from === to && to === today());
    });
    byId('today').addEventListener('click', function () { setRange({from: today(), to: today()}, true); });
    byId('units').addEventListener('change', function (event) {
      page.prefs.units = event.target.value;
      savePrefs();
      showZone();
      page.deviceList.refill();
      page.reportList.refill();
      showSummary();
    });
    byId('zone').addEventListener('change', function (event) {
      const was = page.range;
      page.prefs.zone = event.target.value;
      savePrefs();
      showZone();
      page.deviceList.refill();
      // The same dates, now days of the other zone.
      setRange(was, page.followToday);
    });
    byId('search').addEventListener('input', function () { rebuildOrder(); updateCounts(); });
    byId('sort').addEventListener('change', function (event) { page.sort = event.target.value; rebuildOrder(); });
    byId('fit-all').addEventListener('click', fitAll);
    byId('follow').addEventListener('change', function (event) {
      const marker = page.markers[page.selected];
      if (event.target.checked && marker) page.map.panTo(marker.getLatLng());
    });
    byId('play').addEventListener('click', togglePlay);
    byId('replay-slider').addEventListener('input', function (event) {
      stopReplay();
      showReplay(+event.target.value);
    });
    byId('logout').addEventListener('click', function () {
      if (page.live) page.live.close();
      try { window.localStorage.removeItem('vestrel.view'); } catch (error) { /* private mode */ }
      fetch('/api/logout', {method: 'POST', credentials: 'same-origin'}).then(function () {
        window.location.assign('/login');
      });
    });
  }

  // ---- Start ----

  function start() {
    loadPrefs();
    byId('units').value = page.prefs.units;
    byId('zone').value = page.prefs.zone;
    page.sort = byId('sort').value;
    page.deviceList = new VirtualList(byId('device-list'), function (login) { return login; },
                                      function (row, login, fresh) { fillDeviceRow(row, login, fresh); }, chooseDevice);
    page.reportList = new VirtualList(byId('report-list'), function (p) { return p.id; },
                                      function (row, p) { fillReportRow(row, p); }, function (id) {
                                        const p = page.day.find(function (q) { return q.id === id; });
                                        if (p) page.map.setView([p.lat, p.lon], Math.max(page.map.getZoom(), 13));
                                      });
    api('/api/session').then(function (session) {
      page.session = session;
      byId('who').textContent = session.login;
      byId('who-admin').textContent = session.admin ? ' (admin)' : '';
      const view = readView();
      // An admin starts on the whole fleet, the others on their device.
      page.selected = view.device || (session.admin ? '' : session.login);
      byId('chosen').textContent = page.selected || 'none';
      const explicit = view.from && !rangeError(view.from, view.to || view.from);
      page.range = explicit ? {from: view.from, to: view.to || view.from} : {from: today(), to: today()};
      page.followToday = !explicit || (page.range.from === page.range.to && page.range.to === today());
      byId('from').value = page.range.from;
      byId('to').value = page.range.to;
      buildMap(session);
      showZone();
      bindControls();
      saveView();
      startLive();
      window.setInterval(tick, 5000);
    }).catch(function (error) {
      setStatus('The page could not start: ' + error.message);
    });
  }

  // For other panels of the page (zones and events): the map, choosing a
  // device, and the live events as they come.
  window.vestrel = {
    get map() { return page.map; },
    selectDevice: function (login) { chooseDevice(login); },
    onLive: function (kind, fn) {
      if (!liveHandlers[kind]) {
        liveHandlers[kind] = [];
        if (page.live) listenKind(page.live, kind);
      }
      liveHandlers[kind].push(fn);
    }
  };

  document.addEventListener('DOMContentLoaded', start);
})();
