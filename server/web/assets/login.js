'use strict';
// The login form, sent by fetch so that a refusal is shown on the page.
// A session that the server ended (expiry, a lock) left its reason in the
// browser: it is said here once; the map's view (the URL's #...) is kept.
document.addEventListener('DOMContentLoaded', function () {
  const form = document.getElementById('login-form');
  const message = document.getElementById('login-error');
  const why = document.getElementById('logged-out');
  try {
    const reason = window.localStorage.getItem('vestrel.logout');
    if (reason) {
      why.textContent = 'You were logged out: ' + reason + '. Log in again to return to the same view.';
      why.hidden = false;
      window.localStorage.removeItem('vestrel.logout');
    }
  } catch (error) { /* private mode: nothing kept */ }
  form.addEventListener('submit', function (event) {
    event.preventDefault();
    message.textContent = '';
    fetch('/api/login', {
      method: 'POST',
      body: new URLSearchParams(new FormData(form)),
      credentials: 'same-origin',
      headers: {Accept: 'application/json'}
    }).then(function (response) {
      if (response.ok) {
        window.location.assign('/' + window.location.hash);
        return undefined;
      }
      return response.json().then(function (reply) {
        message.textContent = reply.error || 'Login failed.';
      }, function () {
        message.textContent = 'Login failed (' + response.status + ').';
      });
    }).catch(function () {
      message.textContent = 'The server cannot be reached.';
    });
  });
});
