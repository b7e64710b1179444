// The page's zones and events panel: the zones drawn on the map, drawn,
// renamed and deleted there by administrators, and a live list of the
// events (enter, leave, silent, back, overspeed). It uses only what map.js
// gives in window.vestrel: the map, choosing a device, the live stream.
(function () {
  'use strict';

  const MAX_EVENTS = 200;  // rows kept in the list, newest first (of the last day's at load)

  const state = {
    admin: false,
    zones: new Map(),   // id -> {zone, layer}
    events: [],         // newest first
    eventIds: new Set(),
    drawing: null,      // {kind, points, preview}
    layer: null
  };

  function byId(id) { return document.getElementById(id); }

  function element(tag, attributes, text) {
    const node = document.createElement(tag);
    Object.keys(attributes || {}).forEach(function (name) { node.setAttribute(name, attributes[name]); });
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function request(method, path, body) {
    const options = {method: method, credentials: 'same-origin', headers: {Accept: 'application/json'}};
    if (body !== undefined) {
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    return fetch(path, options).then(function (response) {
      return response.text().then(function (text) {
        const reply = text ? JSON.parse(text) : {};
        if (!response.ok) throw new Error(reply.error || ('status ' + response.status));
        return reply;
      });
    });
  }

  function say(text) { byId('zones-status').textContent = text; }

  // ---- Zones on the map ----

  function zoneLayer(zone) {
    const geometry = zone.geometry;
    const style = {color: '#7a3fb0', weight: 2, fillOpacity: 0.08, interactive: false};
    if (zone.shape === 'circle') {
      return L.circle([geometry.coordinates[1], geometry.coordinates[0]],
                      Object.assign({radius: geometry.radius}, style));
    }
    const ring = geometry.coordinates[0].map(function (c) { return [c[1], c[0]]; });
    return L.polygon(ring, style);
  }

  function showZones(list) {
    state.zones.forEach(function (entry) { state.layer.removeLayer(entry.layer); });
    state.zones.clear();
    list.forEach(function (zone) {
      const layer = zoneLayer(zone).bindTooltip(zone.name, {permanent: false});
      layer.addTo(state.layer);
      state.zones.set(zone.id, {zone: zone, layer: layer});
    });
    listZones();
  }

  function loadZones() {
    return request('GET', '/api/zones').then(function (reply) {
      showZones(Array.isArray(reply) ? reply : (reply.zones || []));
    }, function (error) { say('Zones could not be read: ' + error.message); });
  }

  function listZones() {
    const list = byId('zone-list');
    list.textContent = '';
    if (state.zones.size === 0) list.appendChild(element('li', {class: 'note'}, 'No zones.'));
    state.zones.forEach(function (entry) {
      const zone = entry.zone;
      const row = element('li', {'data-zone': String(zone.id)});
      const name = element('button', {type: 'button', class: 'link zone-name'}, zone.name);
      name.addEventListener('click', function () { state.layer._map.fitBounds(entry.layer.getBounds()); });
      row.appendChild(name);
      if (state.admin) {
        const rename = element('button', {type: 'button', class: 'zone-rename'}, 'Rename');
        rename.setAttribute('aria-label', 'Rename ' + zone.name);
        rename.addEventListener('click', function () { askName(zone.name, function (text) { renameZone(zone, text); }); });
        const remove = element('button', {type: 'button', class: 'zone-delete'}, 'Delete');
        remove.setAttribute('aria-label', 'Delete ' + zone.name);
        remove.addEventListener('click', function () { deleteZone(zone); });
        row.appendChild(rename);
        row.appendChild(remove);
      }
      list.appendChild(row);
    });
  }

  // The API has no change of a zone: a rename adds the zone under its new
  // name first, then deletes the old one, so the place is never uncovered.
  function renameZone(zone, name) {
    if (name === zone.name) return;
    const renamed = {name: name, shape: zone.shape, geometry: zone.geometry, logins: zone.logins,
                     speedLimitKn: zone.speedLimitKn};
    request('POST', '/api/zones', renamed).then(function () {
      return request('DELETE', '/api/zones?name=' + encodeURIComponent(zone.name));
    }).then(function () {
      say('Renamed to ' + name + '.');
      return loadZones();
    }, function (error) {
      say('Not renamed: ' + error.message);
      return loadZones();
    });
  }

  function deleteZone(zone) {
    request('DELETE', '/api/zones?name=' + encodeURIComponent(zone.name)).then(function () {
      say('Deleted ' + zone.name + '.');
      return loadZones();
    }, function (error) { say('Not deleted: ' + error.message); });
  }

  // ---- Drawing (administrators) ----

  // A small form in the panel for the zone's name, instead of a prompt.
  function askName(initial, done) {
    const form = byId('zone-name-form');
    const input = byId('zone-name');
    input.value = initial || '';
    form.hidden = false;
    input.focus();
    form.onsubmit = function (event) {
      event.preventDefault();
      const name = input.value.trim();
      if (!name) return;
      form.hidden = true;
      done(name);
    };
    byId('zone-name-cancel').onclick = function () {
      form.hidden = true;
      stopDrawing();
    };
  }

  function startDrawing(kind) {
    stopDrawing();
    const map = state.layer._map;
    state.drawing = {kind: kind, points: [], preview: null};
    map.doubleClickZoom.disable();
    map.getContainer().classList.add('drawing');
    say(kind === 'circle' ? 'Click the centre, then click (or drag to) the edge.'
                          : 'Click each corner; double-click to close the polygon.');
  }

  function stopDrawing() {
    const map = state.layer._map;
    if (state.drawing && state.drawing.preview) state.layer.removeLayer(state.drawing.preview);
    state.drawing = null;
    map.doubleClickZoom.enable();
    map.dragging.enable();
    map.getContainer().classList.remove('drawing');
  }

  function circleRadius(centre, edge) {
    return Math.max(1, Math.round(state.layer._map.distance(centre, edge)));
  }

  function saveDrawn(zone) {
    askName('', function (name) {
      zone.name = name;
      request('POST', '/api/zones', zone).then(function () {
        say('Zone ' + name + ' saved.');
        stopDrawing();
        return loadZones();
      }, function (error) {
        say('Not saved: ' + error.message);
        stopDrawing();
      });
    });
  }

  function finishCircle(edge) {
    const drawing = state.drawing;
    const centre = drawing.points[0];
    saveDrawn({shape: 'circle', logins: null, speedLimitKn: null,
               geometry: {type: 'Point', coordinates: [centre.lng, centre.lat], radius: circleRadius(centre, edge)}});
  }

  function finishPolygon() {
    const points = state.drawing.points;
    if (points.length < 3) {
      say('A polygon needs three corners or more.');
      return;
    }
    const ring = points.map(function (p) { return [p.lng, p.lat]; });
    ring.push(ring[0]);
    saveDrawn({shape: 'polygon', logins: null, speedLimitKn: null,
               geometry: {type: 'Polygon', coordinates: [ring]}});
  }

  function onMapDown(event) {
    const drawing = state.drawing;
    if (!drawing || drawing.kind !== 'circle' || drawing.points.length !== 0) return;
    drawing.points.push(event.latlng);
    drawing.down = true;
    drawing.dragged = false;
    drawing.justStarted = true;  // the click that ends this press is not the edge
    drawing.preview = L.circle(event.latlng, {radius: 1, color: '#7a3fb0', dashArray: '4', interactive: false}).addTo(state.layer);
    state.layer._map.dragging.disable();
  }

  function onMapMove(event) {
    const drawing = state.drawing;
    if (!drawing || !drawing.preview) return;
    if (drawing.kind === 'circle') {
      if (drawing.down) drawing.dragged = true;
      drawing.preview.setRadius(circleRadius(drawing.points[0], event.latlng));
    } else {
      drawing.preview.setLatLngs(drawing.points.concat([event.latlng]));
    }
  }

  function onMapUp(event) {
    const drawing = state.drawing;
    if (!drawing || drawing.kind !== 'circle' || drawing.points.length !== 1) return;
    drawing.down = false;
    if (!drawing.dragged) return;
    if (circleRadius(drawing.points[0], event.latlng) < 2) return;  // a click, not a drag: wait for the edge
    drawing.done = true;
    finishCircle(event.latlng);
  }

  function onMapClick(event) {
    const drawing = state.drawing;
    if (!drawing || drawing.done) return;
    if (drawing.kind === 'circle') {
      // The click after the centre fixes the edge.
      if (drawing.points.length === 1 && !drawing.dragged && !drawing.justStarted) {
        drawing.done = true;
        finishCircle(event.latlng);
      }
      drawing.justStarted = false;
      return;
    }
    drawing.points.push(event.latlng);
    if (!drawing.preview) {
      drawing.preview = L.polyline(drawing.points, {color: '#7a3fb0', dashArray: '4', interactive: false}).addTo(state.layer);
    } else {
      drawing.preview.setLatLngs(drawing.points);
    }
  }

  function onMapDoubleClick() {
    const drawing = state.drawing;
    if (!drawing || drawing.kind !== 'polygon' || drawing.done) return;
    // The double-click's own two clicks added its point twice.
    const points = drawing.points;
    while (points.length > 1 && points[points.length - 1].equals(points[points.length - 2])) points.pop();
    drawing.done = true;
    finishPolygon();
  }

  // ---- Events ----

  function eventRow(item) {
    const row = element('li', {class: 'event-row', 'data-event': String(item.id), tabindex: '0'});
    const time = new Date(item.atMs);
    row.appendChild(element('time', {datetime: item.time}, time.toLocaleString()));
    row.appendChild(element('bdi', {class: 'event-login'}, item.login));
    row.appendChild(element('span', {class: 'event-kind kind-' + item.kind}, item.kind));
    row.appendChild(element('bdi', {class: 'event-zone'}, item.zone ? item.zone.name : ''));
    function centre() {
      if (window.vestrel.selectDevice) window.vestrel.selectDevice(item.login);
      if (typeof item.lat === 'number' && typeof item.lon === 'number') {
        state.layer._map.setView([item.lat, item.lon], Math.max(state.layer._map.getZoom(), 15));
      }
    }
    row.addEventListener('click', centre);
    row.addEventListener('keydown', function (event) { if (event.key === 'Enter') centre(); });
    return row;
  }

  function addEvents(items) {
    let added = false;
    items.forEach(function (item) {
      if (!item || state.eventIds.has(item.id)) return;
      state.eventIds.add(item.id);
      state.events.push(item);
      added = true;
    });
    if (!added) return;
    state.events.sort(function (a, b) { return b.atMs - a.atMs || b.id - a.id; });
    state.events.slice(MAX_EVENTS).forEach(function (item) { state.eventIds.delete(item.id); });
    state.events.length = Math.min(state.events.length, MAX_EVENTS);
    const list = byId('event-list');
    list.textContent = '';
    state.events.forEach(function (item) { list.appendChild(eventRow(item)); });
    byId('events-note').textContent = state.events.length ? 'A click on an event centres the map on it.' : 'No events yet.';
  }

  function loadEvents() {
    const from = new Date(Date.now() - 24 * 3600 * 1000).toISOString();
    return request('GET', '/api/events?from=' + encodeURIComponent(from))
      .then(function (reply) { addEvents(Array.isArray(reply) ? reply : (reply.events || [])); },
            function (error) { say('Events could not be read: ' + error.message); });
  }

  // ---- The panel ----

  function buildPanel() {
    const side = byId('side-extra');
    const zones = element('section', {'aria-labelledby': 'zones-title', id: 'zones-panel'});
    zones.appendChild(element('h2', {id: 'zones-title'}, 'Zones'));
    if (state.admin) {
      const tools = element('div', {class: 'zone-tools'});
      const circle = element('button', {type: 'button', id: 'draw-circle'}, 'Draw circle');
      const polygon = element('button', {type: 'button', id: 'draw-polygon'}, 'Draw polygon');
      circle.addEventListener('click', function () { startDrawing('circle'); });
      polygon.addEventListener('click', function () { startDrawing('polygon'); });
      tools.appendChild(circle);
      tools.appendChild(polygon);
      zones.appendChild(tools);
      const form = element('form', {id: 'zone-name-form'});
      form.hidden = true;
      form.appendChild(element('label', {for: 'zone-name'}, 'Name'));
      form.appendChild(element('input', {id: 'zone-name', type: 'text', maxlength: '100', autocomplete: 'off'}));
      form.appendChild(element('button', {type: 'submit', id: 'zone-name-save'}, 'Save'));
      form.appendChild(element('button', {type: 'button', id: 'zone-name-cancel'}, 'Cancel'));
      zones.appendChild(form);
    }
    zones.appendChild(element('p', {class: 'note', id: 'zones-status', role: 'status'}));
    zones.appendChild(element('ul', {id: 'zone-list', class: 'plain-list'}));
    side.appendChild(zones);

    const events = element('section', {'aria-labelledby': 'events-title', id: 'events-panel'});
    events.appendChild(element('h2', {id: 'events-title'}, 'Events'));
    events.appendChild(element('p', {class: 'note', id: 'events-note'}, 'No events yet.'));
    events.appendChild(element('ul', {id: 'event-list', class: 'plain-list', 'aria-live': 'polite'}));
    side.appendChild(events);
  }

  function startWith(map) {
    state.layer = L.layerGroup().addTo(map);
    buildPanel();
    map.on('mousedown', onMapDown);
    map.on('mousemove', onMapMove);
    map.on('mouseup', onMapUp);
    map.on('click', onMapClick);
    map.on('dblclick', onMapDoubleClick);
    document.addEventListener('keydown', function (event) {
      if (event.key === 'Escape' && state.drawing) {
        stopDrawing();
        say('Drawing cancelled.');
      }
    });
    window.vestrel.onLive('event', function (item) { addEvents([item]); });
    window.vestrel.onLive('zones', function () { loadZones(); });
    loadZones();
    loadEvents();
  }

  // map.js makes the map once the session is known; wait for it (bounded).
  function start() {
    request('GET', '/api/session').then(function (session) {
      state.admin = !!session.admin;
      let tries = 0;
      const wait = window.setInterval(function () {
        const map = window.vestrel && window.vestrel.map;
        if (map || ++tries > 600) {
          window.clearInterval(wait);
          if (map) startWith(map);
        }
      }, 50);
    }, function () {});
  }

  document.addEventListener('DOMContentLoaded', start);
})();
