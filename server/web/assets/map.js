'use strict';
// The map page: the latest position of each device the account may see,
// the chosen device's track of a chosen UTC day with its list of reports,
// export links for that day, and live updates by Server-Sent Events.
// Every text that came from a device is put in the page as text, never
// as markup.
(function () {
  // Leaflet is served from the server's system (Debian's libjs-leaflet);
  // when it is not there, the page says so where the map would be instead
  // of staying blank.
  if (typeof window.L === 'undefined') {
    const note = document.createElement('p');
    note.id = 'map-missing';
    note.setAttribute('role', 'alert');
    note.style.margin = '2rem auto';
    note.style.maxWidth = '36rem';
    note.style.padding = '1rem';
    note.style.background = '#fff';
    note.style.border = '1px solid #b00020';
    note.textContent = 'The map cannot be shown: its drawing library, Leaflet, did not load from this server ' +
      '(/leaflet/leaflet.js). The server\'s administrator can install the libjs-leaflet package, or start ' +
      'vestrel-server with --leaflet DIR naming a folder that holds leaflet.js and leaflet.css.';
    document.getElementById('map').appendChild(note);
    document.getElementById('status').textContent = 'No map: Leaflet is missing on the server.';
    return;
  }
  const DAY_MS = 24 * 60 * 60 * 1000;
  const page = {
    session: null,
    map: null,
    markers: {},      // login -> circle marker at its latest position
    latest: {},       // login -> latest position
    track: null,      // the chosen day's line
    points: null,     // the chosen day's points
    day: [],          // the chosen day's positions, oldest first
    selected: '',
    dayText: '',
    fitted: false,
    loading: null,    // the day's fetch in flight
    live: null
  };
  // Kept reachable for the browser's console and for scripted checks.
  window.vestrelPage = page;

  function byId(id) { return document.getElementById(id); }

  function cell(text) {
    const td = document.createElement('td');
    td.textContent = text;
    return td;
  }

  function setStatus(text) { byId('status').textContent = text; }

  function timeText(iso) { return iso.replace('T', ' ').replace(/\.\d+Z$/, '').replace(/Z$/, ''); }

  function speedText(speed) { return (Math.round(speed * 10) / 10).toFixed(1); }

  function dayBounds(dayText) {
    const from = Date.parse(dayText + 'T00:00:00Z');
    return {fromMs: from, toMs: from + DAY_MS,
            from: new Date(from).toISOString(), to: new Date(from + DAY_MS).toISOString()};
  }

  function api(path) {
    return fetch(path, {credentials: 'same-origin', headers: {Accept: 'application/json'}})
      .then(function (response) {
        if (response.status === 401) {
          window.location.assign('/login');
          throw new Error('logged out');
        }
        return response.json().then(function (reply) {
          if (!response.ok) throw new Error(reply.error || ('status ' + response.status));
          return reply;
        });
      });
  }

  // ---- Map ----

  // A plain grid drawn in the browser, for --tiles none: nothing is fetched.
  const GridLayer = L.GridLayer.extend({
    createTile: function () {
      const tile = document.createElement('canvas');
      const size = this.getTileSize();
      tile.width = size.x;
      tile.height = size.y;
      const context = tile.getContext('2d');
      context.fillStyle = '#eef0ec';
      context.fillRect(0, 0, size.x, size.y);
      context.strokeStyle = '#d6dad2';
      context.beginPath();
      context.moveTo(size.x / 2, 0); context.lineTo(size.x / 2, size.y);
      context.moveTo(0, size.y / 2); context.lineTo(size.x, size.y / 2);
      context.stroke();
      context.strokeStyle = '#b8bdb3';
      context.strokeRect(0.5, 0.5, size.x, size.y);
      return tile;
    }
  });

  function buildMap(session) {
    page.map = L.map('map', {center: [20, 0], zoom: 2, worldCopyJump: true});
    if (session.tiles === 'none') {
      new GridLayer({attribution: 'Grid only: no map tiles'}).addTo(page.map);
    } else {
      L.tileLayer(session.tiles, {attribution: session.attribution, maxZoom: 19}).addTo(page.map);
    }
    page.track = L.polyline([], {color: '#c0392b', weight: 3, opacity: 0.8}).addTo(page.map);
    page.points = L.layerGroup().addTo(page.map);
  }

  function tooltipFor(position) {
    const box = document.createElement('div');
    box.className = 'device-tip';
    const name = document.createElement('strong');
    name.textContent = position.login;
    box.appendChild(name);
    box.appendChild(document.createTextNode('Received ' + timeText(position.time) + ' UTC'));
    box.appendChild(document.createElement('br'));
    box.appendChild(document.createTextNode('Speed ' + speedText(position.speed) + ' kn'));
    return box;
  }

  function centreOn(lat, lon) {
    page.map.setView([lat, lon], Math.max(page.map.getZoom(), 13));
  }

  // A row that the keyboard reaches and that centres the map.
  function focusableRow(cells, lat, lon) {
    const row = document.createElement('tr');
    row.tabIndex = 0;
    cells.forEach(function (text) { row.appendChild(cell(text)); });
    row.addEventListener('click', function () { centreOn(lat, lon); });
    row.addEventListener('keydown', function (event) {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        centreOn(lat, lon);
      }
    });
    return row;
  }

  // ---- Devices ----

  function showLatest(position) {
    const known = page.latest[position.login];
    if (known && (known.receivedMs > position.receivedMs ||
                  (known.receivedMs === position.receivedMs && known.id >= position.id))) {
      return;
    }
    page.latest[position.login] = position;
    let marker = page.markers[position.login];
    if (!marker) {
      marker = L.circleMarker([position.lat, position.lon],
                              {radius: 9, color: '#1b3f7a', weight: 2, fillColor: '#3b7dd8', fillOpacity: 0.9});
      marker.bindTooltip(tooltipFor(position));
      marker.addTo(page.map);
      page.markers[position.login] = marker;
    } else {
      marker.setLatLng([position.lat, position.lon]);
      marker.setTooltipContent(tooltipFor(position));
    }
  }

  function renderDevices() {
    const logins = Object.keys(page.latest);
    if (page.session && logins.indexOf(page.session.login) < 0) logins.push(page.session.login);
    logins.sort();
    const select = byId('device');
    const chosen = page.selected;
    while (select.firstChild) select.removeChild(select.firstChild);
    logins.forEach(function (login) {
      const option = document.createElement('option');
      option.value = login;
      option.textContent = login;
      select.appendChild(option);
    });
    select.value = chosen;
    const rows = byId('device-rows');
    while (rows.firstChild) rows.removeChild(rows.firstChild);
    Object.keys(page.latest).sort().forEach(function (login) {
      const p = page.latest[login];
      rows.appendChild(focusableRow([login, timeText(p.time), speedText(p.speed)], p.lat, p.lon));
    });
  }

  function loadDevices() {
    return api('/api/devices').then(function (reply) {
      reply.devices.forEach(showLatest);
      renderDevices();
      if (!page.fitted && reply.devices.length) {
        page.fitted = true;
        const bounds = L.latLngBounds(reply.devices.map(function (p) { return [p.lat, p.lon]; }));
        page.map.fitBounds(bounds.pad(0.2), {maxZoom: 14});
      }
    });
  }

  // ---- The chosen day ----

  function updateExports(bounds) {
    ['gpx', 'geojson', 'csv'].forEach(function (format) {
      const query = new URLSearchParams({login: page.selected, from: bounds.from, to: bounds.to, format: format});
      byId('export-' + format).href = '/api/export?' + query.toString();
    });
  }

  function dayStatus() {
    setStatus(page.day.length + ' reports of ' + page.selected + ' on ' + page.dayText + ' (UTC)');
  }

  function addDayPoint(position) {
    page.day.push(position);
    page.track.addLatLng([position.lat, position.lon]);
    L.circleMarker([position.lat, position.lon], {radius: 3, color: '#c0392b', weight: 1, fillOpacity: 1})
      .addTo(page.points);
    byId('report-rows').appendChild(focusableRow(
      [timeText(position.time), position.lat.toFixed(6), position.lon.toFixed(6), speedText(position.speed)],
      position.lat, position.lon));
  }

  // A day is fetched while live positions may arrive: those that come
  // meanwhile are kept and merged into the reply, and a reply that a
  // newer fetch has overtaken is dropped.
  function loadDay() {
    const bounds = dayBounds(page.dayText);
    updateExports(bounds);
    const loading = {arrived: []};
    page.loading = loading;
    const query = new URLSearchParams({login: page.selected, from: bounds.from, to: bounds.to});
    return api('/api/positions?' + query.toString()).then(function (reply) {
      if (page.loading !== loading) return;
      page.loading = null;
      const positions = reply.positions.slice();
      loading.arrived.forEach(function (position) {
        if (!positions.some(function (known) { return known.id === position.id; })) positions.push(position);
      });
      positions.sort(function (a, b) { return a.receivedMs - b.receivedMs || a.id - b.id; });
      page.day = [];
      page.track.setLatLngs([]);
      page.points.clearLayers();
      const rows = byId('report-rows');
      while (rows.firstChild) rows.removeChild(rows.firstChild);
      positions.forEach(addDayPoint);
      if (positions.length) page.map.fitBounds(page.track.getBounds().pad(0.2), {maxZoom: 16});
      dayStatus();
    }).catch(function (error) {
      if (page.loading === loading) page.loading = null;
      setStatus('The day could not be loaded: ' + error.message);
    });
  }

  function refresh() {
    return loadDevices().then(loadDay).catch(function (error) {
      setStatus('The positions could not be loaded: ' + error.message);
    });
  }

  // ---- Live ----

  function onPosition(position) {
    showLatest(position);
    renderDevices();
    const bounds = dayBounds(page.dayText);
    if (position.login !== page.selected || position.receivedMs < bounds.fromMs ||
        position.receivedMs >= bounds.toMs) {
      return;
    }
    if (page.loading) page.loading.arrived.push(position);
    if (!page.day.some(function (known) { return known.id === position.id; })) {
      addDayPoint(position);
      dayStatus();
    }
  }

  const liveHandlers = {};   // kind -> functions of other panels (zones.js)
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
    source.addEventListener('open', function () { refresh(); });
    source.addEventListener('position', function (event) { onPosition(JSON.parse(event.data)); });
    source.addEventListener('resync', function () { refresh(); });
    source.addEventListener('error', function () {
      if (source.readyState === EventSource.CLOSED) {
        // Refused (the session ended, or the server said no): see why,
        // and start again a little later.
        setStatus('Live updates stopped; trying again');
        api('/api/session').then(function () {
          window.setTimeout(startLive, 5000);
        }, function () {
          window.setTimeout(startLive, 5000);
        });
      } else {
        setStatus('Live updates interrupted; reconnecting');
      }
    });
  }

  // ---- Start ----

  function start() {
    api('/api/session').then(function (session) {
      page.session = session;
      page.selected = session.login;
      page.dayText = new Date().toISOString().slice(0, 10);
      byId('who').textContent = session.login + (session.admin ? ' (admin)' : '');
      byId('day').value = page.dayText;
      buildMap(session);
      renderDevices();
      byId('device').addEventListener('change', function (event) {
        page.selected = event.target.value;
        loadDay();
      });
      byId('day').addEventListener('change', function (event) {
        if (!event.target.value) return;
        page.dayText = event.target.value;
        loadDay();
      });
      byId('logout').addEventListener('click', function () {
        if (page.live) page.live.close();
        fetch('/api/logout', {method: 'POST', credentials: 'same-origin'}).then(function () {
          window.location.assign('/login');
        });
      });
      refresh();
      startLive();
    }).catch(function (error) {
      setStatus('The page could not start: ' + error.message);
    });
  }

  // For other panels of the page (zones and events): the map, choosing a
  // device, and the live events as they come.
  window.vestrel = {
    get map() { return page.map; },
    selectDevice: function (login) {
      if (page.selected === login) return;
      page.selected = login;
      byId('device').value = login;
      loadDay();
    },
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
